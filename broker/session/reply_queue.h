// The messages of one connection that wait for its writeable turns, oldest
// first: every reply to the page, every request relayed from its runtime and
// every notice of the runtime's end leaves through here, one per turn. Also
// when several arrive before the connection can be written to again, each is
// sent, in order. Bounded, so that a page that floods the connection with
// messages cannot make the broker hold unlimited memory (callback_wss holds
// a page's further messages long before these bounds; they stop what the
// runtime bridge posts). Counts its bytes into a ByteTally when given one.
// Service thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <string>

#include "broker/session/backlog_limits.h"

struct OutgoingMessage {
    enum class Kind {
        Reply,               // an answer to one of the page's messages
        CallbackRequest,     // a request of the runtime; `requestId` names it
        ExeTerminated,       // the runtime's process ended
        ExeClosingNotice,    // the runtime announced its end over the pipe
    };
    std::string text;
    Kind kind = Kind::Reply;
    std::string requestId;
};

class ReplyQueue {
public:
    static constexpr std::size_t kMaxReplies = 65536;
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    ReplyQueue() = default;
    ~ReplyQueue() { Clear(); }
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;

    // From now on the bytes held here count into `tally` too.
    void CountInto(ByteTally* tally) { bytes_.CountInto(tally); }

    // Appends `message` (a text alone is a Reply); false, leaving the queue
    // as it was, when that would take it past either bound. From the first
    // refusal on, `overflowed` holds until Clear.
    bool Push(OutgoingMessage message);
    bool Push(std::string text) { return Push(OutgoingMessage{std::move(text)}); }

    // Removes and returns the oldest message's text; the queue must not be empty.
    std::string Pop() { return PopMessage().text; }
    OutgoingMessage PopMessage();

    void Clear();
    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    std::size_t bytes() const { return bytes_.value(); }
    bool overflowed() const { return overflowed_; }

private:
    std::deque<OutgoingMessage> messages_;
    CountedBytes bytes_;
    bool overflowed_ = false;
};
