/*
 * Bounded first-in, first-out queue whose byte count moves with each push and pop.
 */
#include "broker/session/input_backlog.h"

#include <utility>

bool InputBacklog::Push(PageInput input) {
    const std::size_t size = input.bytes.size();
    // Subtracting cannot wrap, since this check keeps bytes() within kWaitingBytes.
    if (inputs_.size() >= BacklogLimits::kWaitingMessages || size > BacklogLimits::kWaitingBytes - bytes()) {
        return false;
    }
    bytes_.Add(size);
    inputs_.push_back(std::move(input));
    return true;
}

PageInput InputBacklog::Pop() {
    // The queue must not be empty here.
    PageInput input = std::move(inputs_.front());
    inputs_.pop_front();
    bytes_.Remove(input.bytes.size());
    return input;
}

void InputBacklog::Clear() {
    inputs_.clear();
    bytes_.Clear();
}
