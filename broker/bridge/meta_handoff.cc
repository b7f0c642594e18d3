#include "broker/bridge/meta_handoff.h"

void MetaHandoff::Publish(const std::string& metaPath) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        metaPath_ = metaPath;
        ready_ = true;
    }
    readyEvent_.notify_all();
}

MetaHandoff::Delivery MetaHandoff::Take(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Delivery delivery;
    std::unique_lock<std::mutex> lock(lock_);
    delivery.waited = !ready_;
    // Several waiters may wake for one Publish; the flag is tested again so
    // that only the first of them takes the path and the others go on waiting.
    if (!readyEvent_.wait_until(lock, deadline, [this] { return ready_; })) return delivery;
    delivery.delivered = true;
    delivery.metaPath = std::move(metaPath_);
    metaPath_.clear();
    ready_ = false;
    return delivery;
}

MetaHandoff& TheMetaHandoff() {
    static MetaHandoff* handoff = new MetaHandoff();
    return *handoff;
}
