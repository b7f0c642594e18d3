// The messages of one page that wait until its unsent replies have drained,
// oldest first: whole text messages (or 50000-byte pieces of longer ones) and
// the binary data of uploads, in the order they arrived. Bounded by
// BacklogLimits; counts its bytes into a ByteTally when given one. Service
// thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "broker/session/backlog_limits.h"

struct PageInput {
    enum class Kind { Text, Binary };
    Kind kind = Kind::Text;
    std::string bytes;
};

class InputBacklog {
public:
    InputBacklog() = default;
    ~InputBacklog() { Clear(); }
    InputBacklog(const InputBacklog&) = delete;
    InputBacklog& operator=(const InputBacklog&) = delete;

    // From now on the bytes held here count into `tally` too.
    void CountInto(ByteTally* tally) { bytes_.CountInto(tally); }

    // Appends `input`; false, leaving the backlog as it was, when that would
    // take it past kWaitingMessages or kWaitingBytes.
    bool Push(PageInput input);
    // Removes and returns the oldest input; the backlog must not be empty.
    PageInput Pop();
    void Clear();

    bool empty() const { return inputs_.empty(); }
    std::size_t size() const { return inputs_.size(); }
    std::size_t bytes() const { return bytes_.value(); }

private:
    std::deque<PageInput> inputs_;
    CountedBytes bytes_;
};
