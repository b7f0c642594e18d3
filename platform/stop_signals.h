// SIGTERM and SIGINT, taken by one thread.
//
// Block() must run in the main thread before any other thread starts, so
// that every thread inherits the blocked mask and only the watcher takes the
// signals. A child process must unblock them again before it executes (the
// process starter does). Start() then runs `onStop` on the watcher thread for
// each signal that arrives; the watcher is stopped and joined by Stop() or
// the destructor.
#pragma once

#include <functional>
#include <thread>

#include "platform/unique_fd.h"

namespace platform {

class StopSignalWatcher {
public:
    StopSignalWatcher() = default;
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // Blocks SIGTERM and SIGINT in the calling thread (and so in every thread
    // started from it afterwards).
    static bool Block();

    bool Start(std::function<void(int signal)> onStop);
    void Stop();

private:
    std::thread thread_;
    UniqueFd signalFd_;
    UniqueFd wakeFd_;
};

}  // namespace platform
