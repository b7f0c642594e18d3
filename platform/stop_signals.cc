/*
 * Turns SIGTERM and SIGINT into callbacks on a dedicated thread. That thread sleeps in poll on two
 * descriptors, a signalfd that delivers the blocked signals and an eventfd that Stop writes to end
 * the loop. After Stop, Start can be called again.
 */
#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {
namespace {

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

StopSignalWatcher::~StopSignalWatcher() { Stop(); }

bool StopSignalWatcher::Block() {
    sigset_t set = StopSignalSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool StopSignalWatcher::Start(std::function<void(int)> onStop) {
    // A second Start while a watcher thread is still unjoined changes nothing and returns false.
    if (thread_.joinable()) return false;
    sigset_t set = StopSignalSet();
    signalFd_.reset(signalfd(-1, &set, SFD_CLOEXEC));
    wakeFd_.reset(eventfd(0, EFD_CLOEXEC));
    if (!signalFd_.is_open() || !wakeFd_.is_open()) {
        Stop();
        return false;
    }
    thread_ = std::thread([this, onStop = std::move(onStop)] {
        pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) continue;  // EINTR
            // Tested before the signal descriptor, so a stop request wins when both are ready.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info;
                if (read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    onStop(static_cast<int>(info.ssi_signo));
                }
            }
        }
    });
    return true;
}

void StopSignalWatcher::Stop() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        if (write(wakeFd_.get(), &one, sizeof one) < 0) {
            // An eventfd write only fails on overflow, which cannot happen here.
        }
        thread_.join();
    }
    // Reset only after the join, because the thread polls both until it returns; this also drops a
    // lone descriptor when Start fails halfway.
    signalFd_.reset();
    wakeFd_.reset();
}

}  // namespace platform
