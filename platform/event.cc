/*
 * Builds the event on an eventfd whose counter starts at 0: Set adds to it, which makes the
 * descriptor readable, and WaitFor only polls, so one waiter never uses up the event for another.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

bool ManualResetEvent::Create() {
    if (fd_.is_open()) return true;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd_.is_open();
}

void ManualResetEvent::Set() {
    // Nobody reads the counter, so once non-zero it stays readable.
    const std::uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool ManualResetEvent::WaitFor(std::chrono::milliseconds timeout) const {
    if (!fd_.is_open()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed each round, so a signal does not prolong the wait; once the time is up, poll
        // still checks once with 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace platform
