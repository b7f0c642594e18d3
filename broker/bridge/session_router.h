// SessionRouter: which page's session a peer of the runtime's pipe belongs to.
//
// A runtime that the broker launched belongs to the session that launched
// it, and so does every process descended from it (found by walking the
// peer's parents). Any other peer belongs to the active session: the one
// whose session_init was accepted last, on a connection still open. With
// no active session such a peer belongs to nobody.
//
// Threads: every member may be called from any thread. The runtime table
// and activeSession each have their own lock (activeSession's is
// sessionLock); no member holds both. OwnerOf holds the launch lock (shared)
// around them, and a LaunchScope holds it alone.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "broker/bridge/session_id.h"
#include "platform/process.h"  // pid_t

class SessionRouter {
public:
    // Parents further up than this are not looked at.
    static constexpr int kMaxAncestors = 64;

    SessionRouter();
    SessionRouter(const SessionRouter&) = delete;
    SessionRouter& operator=(const SessionRouter&) = delete;

    // Held by the launching thread from before a runtime is started until
    // RuntimeStarted: OwnerOf waits for it, so that the new runtime's first
    // request, however fast, is never taken for another peer's.
    class LaunchScope {
    public:
        explicit LaunchScope(SessionRouter& router) : lock_(router.launchLock_) {}

    private:
        std::unique_lock<std::shared_mutex> lock_;
    };

    // A runtime was launched for `session` as process `pid`. RuntimeEnded
    // must come before the process is reaped, while its id is still taken.
    void RuntimeStarted(pid_t pid, SessionId session);
    void RuntimeEnded(pid_t pid);
    // How many launched runtimes have not been reported ended.
    std::size_t RunningRuntimes();

    void SetActiveSession(SessionId session);
    // Clears activeSession when it is `session`.
    void ClearActiveSessionIf(SessionId session);
    SessionId ActiveSession();

    // The session that the peer process `peer` belongs to; kNoSession when
    // it belongs to none. A peer whose id is unknown is no launched runtime.
    SessionId OwnerOf(std::optional<pid_t> peer);

private:
    // The session of the launched runtime that `pid` is or descends from.
    SessionId RuntimeOwnerOf(pid_t pid);

    const pid_t brokerPid_;

    std::shared_mutex launchLock_;

    std::mutex runtimesLock_;
    std::map<pid_t, SessionId> runtimes_;

    std::mutex sessionLock_;
    SessionId activeSession_ = kNoSession;
};
