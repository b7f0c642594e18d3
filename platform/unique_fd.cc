/*
 * Closes descriptors, either preserving errno or reporting the failure.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    // Resetting to the descriptor already held leaves it open and owned.
    if (old < 0 || old == fd_) return;
    const int saved = errno;
    ::close(old);
    errno = saved;
}

bool UniqueFd::Close() noexcept {
    const int old = release();
    return old < 0 || ::close(old) == 0;
}

}  // namespace platform
