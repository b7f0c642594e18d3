// MetaHandoff: the local path of the additional metadata file, handed from
// a page's phase2_complete (service thread) to its runtime's meta_wait (a
// pipe client thread).
//
// Each session has a slot of its own, from OpenSession to EndSession: a page
// hands over only to the runtime it owns. A slot holds at most one path: a
// second Publish before anyone took the first replaces it. Each published
// path is delivered to exactly one Take of that session; a Take that starts
// after a delivery waits for the next Publish. When the session ends, its
// waiters return at once. Waiting takes no lock, so a runtime that waits
// minutes never holds up the service thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "broker/bridge/session_id.h"

class MetaHandoff {
public:
    // How long the product's runtime waits for the page's metadata file.
    static constexpr std::chrono::milliseconds kWaitTimeout{300000};

    struct Delivery {
        bool delivered = false;  // false: the time-out passed, or the session is not open
        bool waited = false;     // false: the path was ready when Take began
        bool sessionOpen = true; // false: the session had ended or ended meanwhile
        std::string metaPath;
    };

    MetaHandoff() = default;
    MetaHandoff(const MetaHandoff&) = delete;
    MetaHandoff& operator=(const MetaHandoff&) = delete;

    void OpenSession(SessionId session);
    // Drops the session's slot and wakes its waiters.
    void EndSession(SessionId session);

    // Sets the path of `session` (replacing one not yet taken) and wakes the
    // waiters. Nothing happens when the session is not open.
    void Publish(SessionId session, const std::string& metaPath);

    // Takes the path of `session` that is ready, or waits up to `timeout` (on
    // a monotonic clock) for its next Publish. A delivered path is cleared
    // from the slot; a time-out leaves the slot as it is.
    Delivery Take(SessionId session, std::chrono::milliseconds timeout);

private:
    struct Slot {
        std::string metaPath;
        bool ready = false;
    };

    std::mutex lock_;
    std::condition_variable readyEvent_;
    std::map<SessionId, Slot> slots_;
};
