/*
 * Keeps the byte count in step with the queued texts: Push adds a text's size and PopMessage
 * removes it again.
 */
#include "broker/session/reply_queue.h"

#include <utility>

bool ReplyQueue::Push(OutgoingMessage message) {
    const std::size_t size = message.text.size();
    // Subtracting from the limit, rather than adding size to bytes(), keeps a huge size from
    // wrapping past the test.
    if (messages_.size() >= kMaxReplies || size > kMaxBytes - bytes()) {
        overflowed_ = true;
        return false;
    }
    bytes_.Add(size);
    messages_.push_back(std::move(message));
    return true;
}

OutgoingMessage ReplyQueue::PopMessage() {
    OutgoingMessage message = std::move(messages_.front());
    messages_.pop_front();
    bytes_.Remove(message.text.size());
    return message;
}

void ReplyQueue::Clear() {
    messages_.clear();
    bytes_.Clear();
    overflowed_ = false;
}
