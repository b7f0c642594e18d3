#include "broker/bridge/page_mailbox.h"

#include <libwebsockets.h>

#include <utility>

void PageMailbox::Open(lws_context* context) {
    std::lock_guard<std::mutex> lock(lock_);
    context_ = context;
}

void PageMailbox::Post(PageEvent event) {
    std::lock_guard<std::mutex> lock(lock_);
    events_.push_back(std::move(event));
    // Under the lock, so the context cannot be withdrawn and destroyed
    // between the test and the call.
    if (context_ != nullptr) lws_cancel_service(context_);
}

void PageMailbox::Wake() {
    std::lock_guard<std::mutex> lock(lock_);
    if (context_ != nullptr) lws_cancel_service(context_);
}

std::vector<PageEvent> PageMailbox::TakeAll() {
    std::lock_guard<std::mutex> lock(lock_);
    return std::exchange(events_, {});
}
