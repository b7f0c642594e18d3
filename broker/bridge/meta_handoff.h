// MetaHandoff: the local path of the additional metadata file, handed from
// the page's phase2_complete (service thread) to the runtime's meta_wait (a
// pipe client thread).
//
// It holds at most one path: a second Publish before anyone took the first
// replaces it. Each published path is delivered to exactly one Take; a Take
// that starts after a delivery waits for the next Publish. Waiting takes no
// lock, so a runtime that waits minutes never holds up the service thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class MetaHandoff {
public:
    // How long the product's runtime waits for the page's metadata file.
    static constexpr std::chrono::milliseconds kWaitTimeout{300000};

    struct Delivery {
        bool delivered = false;  // false: the time-out passed first
        bool waited = false;     // false: the path was ready when Take began
        std::string metaPath;
    };

    // Sets the path (replacing one not yet taken) and wakes the waiters.
    void Publish(const std::string& metaPath);

    // Takes the path that is ready, or waits up to `timeout` (on a monotonic
    // clock) for the next Publish. A delivered path is cleared from the
    // hand-off; a time-out leaves the hand-off as it is.
    Delivery Take(std::chrono::milliseconds timeout);

private:
    std::mutex lock_;
    std::condition_variable readyEvent_;
    std::string metaPath_;
    bool ready_ = false;
};

// The process-wide hand-off; never destroyed, so detached pipe client threads
// can use it until process exit.
MetaHandoff& TheMetaHandoff();
