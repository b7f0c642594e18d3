// The messages of one connection that wait for its writeable turns, oldest
// first: every reply to the page, every request relayed from its runtime and
// every notice of the runtime's end leaves through here, one per turn. Also
// when several arrive before the connection can be written to again, each is
// sent, in order. Bounded, so that a page that floods the connection with
// messages cannot make the broker hold unlimited memory (the Connection holds
// a page's further messages long before these bounds; they stop what the
// runtime bridge posts). Counts its bytes into a ByteTally when given one.
// Service thread only.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "broker/session/bounded_queue.h"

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

// A page's outgoing messages; a text alone pushed is a Reply.
class ReplyQueue : public BoundedQueue<OutgoingMessage, &OutgoingMessage::text, 65536, 16 * 1024 * 1024> {
public:
    static constexpr std::size_t kMaxReplies = kMaxItems;

    using BoundedQueue::Push;
    bool Push(std::string text) { return Push(OutgoingMessage{std::move(text)}); }

    // Removes and returns the oldest message; the queue must not be empty.
    OutgoingMessage PopMessage() { return BoundedQueue::Pop(); }
    // The oldest message's text, removed.
    std::string Pop() { return PopMessage().text; }
};
