/*
 * Probes a file for both kinds of Linux lock, since a POSIX record lock and a flock lock do not
 * see each other. The first is only queried; the second has no query, so it is tried without
 * waiting and dropped again.
 */
#include "platform/lock_probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace platform {

bool IsLockedByAnotherProcess(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // A file this user may only read can still be probed through a read-only descriptor.
    if (!fd.is_open()) fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.is_open()) return false;
    struct flock probe {};
    // A write lock conflicts with shared and exclusive locks alike, and start 0 with length 0
    // covers the file to its end, however far it grows.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;
    // flock: a lock we can take is nobody else's; it is released at once.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd.get(), LOCK_UN);
    return false;
}

}  // namespace platform
