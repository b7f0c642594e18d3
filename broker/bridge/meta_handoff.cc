/*
 * Passes a path between threads through one slot per session, guarded by a single mutex and
 * condition variable. A slot exists only while its session is open, so a failed lookup is how
 * Publish and Take recognise a closed one.
 */
#include "broker/bridge/meta_handoff.h"

#include <utility>

void MetaHandoff::OpenSession(SessionId session) {
    std::lock_guard<std::mutex> lock(lock_);
    // Opening a session again keeps its slot and a path still waiting in it.
    slots_.try_emplace(session);
}

void MetaHandoff::EndSession(SessionId session) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        slots_.erase(session);
    }
    readyEvent_.notify_all();
}

void MetaHandoff::Publish(SessionId session, const std::string& metaPath) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto slot = slots_.find(session);
        if (slot == slots_.end()) return;
        slot->second.metaPath = metaPath;
        slot->second.ready = true;
    }
    readyEvent_.notify_all();
}

MetaHandoff::Delivery MetaHandoff::Take(SessionId session, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Delivery delivery;
    std::unique_lock<std::mutex> lock(lock_);
    auto slot = slots_.find(session);
    if (slot == slots_.end()) {
        delivery.sessionOpen = false;
        return delivery;
    }
    delivery.waited = !slot->second.ready;
    // Several waiters may wake for one Publish; the flag is tested again so
    // that only the first of them takes the path and the others go on waiting.
    const bool woke = readyEvent_.wait_until(lock, deadline, [&] {
        // Looked up anew at each test, because EndSession may erase the slot while the wait has
        // released the lock, which would leave the earlier iterator dangling.
        slot = slots_.find(session);
        return slot == slots_.end() || slot->second.ready;
    });
    if (!woke) return delivery;
    if (slot == slots_.end()) {
        delivery.sessionOpen = false;
        return delivery;
    }
    delivery.delivered = true;
    delivery.metaPath = std::exchange(slot->second.metaPath, {});
    slot->second.ready = false;
    return delivery;
}
