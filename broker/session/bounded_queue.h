// A first-in first-out queue of items bounded by their number and by the
// bytes of their payloads (the `Payload` member, a std::string), counted into
// a ByteTally when given one. Push refuses, leaving the queue as it was, what
// would take it past either bound. Service thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "broker/session/backlog_limits.h"

template <typename Item, std::string Item::*Payload, std::size_t MaxItems, std::size_t MaxBytes>
class BoundedQueue {
public:
    static constexpr std::size_t kMaxItems = MaxItems;
    static constexpr std::size_t kMaxBytes = MaxBytes;

    BoundedQueue() = default;
    ~BoundedQueue() { Clear(); }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // From now on the bytes held here count into `tally` too.
    void CountInto(ByteTally* tally) { bytes_.CountInto(tally); }

    // Appends `item`; false, leaving the queue as it was, when that would
    // take it past kMaxItems or kMaxBytes.
    bool Push(Item item) {
        const std::size_t size = (item.*Payload).size();
        if (items_.size() >= kMaxItems || size > kMaxBytes - bytes()) return false;
        bytes_.Add(size);
        items_.push_back(std::move(item));
        return true;
    }

    // Removes and returns the oldest item; the queue must not be empty.
    Item Pop() {
        Item item = std::move(items_.front());
        items_.pop_front();
        bytes_.Remove((item.*Payload).size());
        return item;
    }

    void Clear() {
        items_.clear();
        bytes_.Clear();
    }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    std::size_t bytes() const { return bytes_.value(); }

private:
    std::deque<Item> items_;
    CountedBytes bytes_;
};
