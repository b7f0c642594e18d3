/*
 * Keeps one context pointer behind a mutex, so a wake-up either completes before the withdrawal or
 * finds null.
 */
#include "broker/foundation/service_context.h"

#include <libwebsockets.h>

#include <mutex>

namespace {

std::mutex& ContextLock() {
    static std::mutex* lock = new std::mutex();  // never destroyed: late wakers may still take it
    return *lock;
}

lws_context* serviceContext = nullptr;

}  // namespace

void PublishServiceContext(lws_context* context) {
    std::lock_guard<std::mutex> lock(ContextLock());
    serviceContext = context;
}

lws_context* WithdrawServiceContext() {
    std::lock_guard<std::mutex> lock(ContextLock());
    lws_context* context = serviceContext;
    serviceContext = nullptr;
    return context;
}

void WakeServiceLoop() {
    std::lock_guard<std::mutex> lock(ContextLock());
    // The lock stays held during the call; released earlier, the context could be withdrawn and
    // destroyed in between.
    if (serviceContext != nullptr) lws_cancel_service(serviceContext);
}
