// The replies of one connection that wait for its writeable turns, oldest
// first: every message a page sends is answered, also when several arrive
// before the connection can be written to again. Bounded, so that a page
// that floods the connection with messages cannot make the broker hold
// unlimited memory. Service thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

class ReplyQueue {
public:
    static constexpr std::size_t kMaxReplies = 65536;
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    // Appends `text`; false, leaving the queue as it was, when that would
    // take it past either bound. From the first refusal on, `overflowed`
    // holds until Clear.
    bool Push(std::string text);

    // Removes and returns the oldest reply; the queue must not be empty.
    std::string Pop();

    void Clear();
    bool empty() const { return replies_.empty(); }
    std::size_t size() const { return replies_.size(); }
    bool overflowed() const { return overflowed_; }

private:
    std::deque<std::string> replies_;
    std::size_t bytes_ = 0;
    bool overflowed_ = false;
};
