#include "broker/session/reply_queue.h"

#include <utility>

bool ReplyQueue::Push(std::string text) {
    if (replies_.size() >= kMaxReplies || text.size() > kMaxBytes - bytes_) {
        overflowed_ = true;
        return false;
    }
    bytes_ += text.size();
    replies_.push_back(std::move(text));
    return true;
}

std::string ReplyQueue::Pop() {
    std::string text = std::move(replies_.front());
    replies_.pop_front();
    bytes_ -= text.size();
    return text;
}

void ReplyQueue::Clear() {
    replies_.clear();
    bytes_ = 0;
    overflowed_ = false;
}
