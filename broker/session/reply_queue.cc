#include "broker/session/reply_queue.h"

#include <utility>

bool ReplyQueue::Push(OutgoingMessage message) {
    if (messages_.size() >= kMaxReplies || message.text.size() > kMaxBytes - bytes_) {
        overflowed_ = true;
        return false;
    }
    bytes_ += message.text.size();
    messages_.push_back(std::move(message));
    return true;
}

OutgoingMessage ReplyQueue::PopMessage() {
    OutgoingMessage message = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= message.text.size();
    return message;
}

void ReplyQueue::Clear() {
    messages_.clear();
    bytes_ = 0;
    overflowed_ = false;
}
