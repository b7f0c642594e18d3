/*
 * Finds the session behind a peer process. OwnerOf climbs from the peer through its parents until
 * one is in the runtime table, and otherwise names the active session. Launch and exit calls keep
 * that table, while the active session sits apart under a lock of its own.
 */
#include "broker/bridge/session_router.h"

#include "platform/debug_output.h"
#include "platform/process.h"

SessionRouter::SessionRouter() : brokerPid_(static_cast<pid_t>(platform::CurrentProcessId())) {}

void SessionRouter::RuntimeStarted(pid_t pid, SessionId session) {
    std::lock_guard<std::mutex> lock(runtimesLock_);
    runtimes_[pid] = session;
}

void SessionRouter::RuntimeEnded(pid_t pid) {
    std::lock_guard<std::mutex> lock(runtimesLock_);
    runtimes_.erase(pid);
}

std::size_t SessionRouter::RunningRuntimes() {
    std::lock_guard<std::mutex> lock(runtimesLock_);
    return runtimes_.size();
}

void SessionRouter::SetActiveSession(SessionId session) {
    std::lock_guard<std::mutex> lock(sessionLock_);
    activeSession_ = session;
}

void SessionRouter::ClearActiveSessionIf(SessionId session) {
    std::lock_guard<std::mutex> lock(sessionLock_);
    // Compared and cleared under one lock hold, so a session that closes late cannot wipe out a
    // newer one.
    if (activeSession_ == session) activeSession_ = kNoSession;
}

SessionId SessionRouter::ActiveSession() {
    std::lock_guard<std::mutex> lock(sessionLock_);
    return activeSession_;
}

// With pid 500 recorded for session 3, a peer 520 whose parent is 500 misses at depth 0 and yields
// 3 at depth 1.
SessionId SessionRouter::RuntimeOwnerOf(pid_t pid) {
    // The walk reads /proc outside the lock; only the lookups take it.
    for (int depth = 0; depth <= kMaxAncestors && pid > 1 && pid != brokerPid_; ++depth) {
        {
            std::lock_guard<std::mutex> lock(runtimesLock_);
            auto runtime = runtimes_.find(pid);
            if (runtime != runtimes_.end()) return runtime->second;
        }
        const std::optional<pid_t> parent = platform::ParentProcessOf(pid);
        if (!parent) break;
        pid = *parent;
    }
    return kNoSession;
}

SessionId SessionRouter::OwnerOf(std::optional<pid_t> peer) {
    std::shared_lock<std::shared_mutex> launches(launchLock_);
    if (peer) {
        const SessionId owner = RuntimeOwnerOf(*peer);
        if (owner != kNoSession) return owner;
    }
    return ActiveSession();
}
