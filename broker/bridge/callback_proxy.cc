#include "broker/bridge/callback_proxy.h"

#include "broker/foundation/service_context.h"

void DvCallbackProxy::EnqueueRequest(CallbackRequest request) {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queue_.push_back(std::move(request));
    }
    WakeServiceLoop();
}

bool DvCallbackProxy::HasPendingRequests() {
    std::lock_guard<std::mutex> lock(queueLock_);
    return !queue_.empty();
}

bool DvCallbackProxy::DequeueRequest(CallbackRequest& request) {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (queue_.empty()) return false;
    request = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

DvCallbackProxy& TheCallbackProxy() {
    static DvCallbackProxy* proxy = new DvCallbackProxy();
    return *proxy;
}
