/*
 * A locked queue between two threads; waking the service loop and any thread waiting for room
 * happens after the lock is released.
 */
#include "broker/session/handed_connections.h"

#include <utility>

#include "broker/bridge/page_mailbox.h"

bool HandedConnections::Hand(platform::UniqueFd connection) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (waiting_.size() >= kMaxWaiting) return false;
        waiting_.push_back(std::move(connection));
    }
    // Queued before the wake, so the TakeAll it leads to cannot miss this connection.
    mailbox_.Wake();
    return true;
}

bool HandedConnections::WaitForRoom(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    return room_.wait_for(lock, timeout, [this] { return waiting_.size() < kMaxWaiting; });
}

std::vector<platform::UniqueFd> HandedConnections::TakeAll() {
    std::vector<platform::UniqueFd> taken;
    {
        std::lock_guard<std::mutex> lock(lock_);
        taken = std::exchange(waiting_, {});
    }
    room_.notify_all();
    return taken;
}
