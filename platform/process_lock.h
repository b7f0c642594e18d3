// A cross-process mutex: an advisory flock on a file named after the mutex,
// in <prefix>/drive_c/ProgramData/Mutex/. A lock held by a process that died
// is free again. One object is one open of the file: two objects in the same
// process exclude each other like two processes do. An object is not shared
// between threads without outside locking.
//
// The lock is this user's own: the folder is created 0755 and the file 0600,
// so no other user can open the file to hold the lock. A lock file that is
// not safe to use is refused rather than repaired: anything but a regular
// file owned by the effective user with exactly one link, or a folder that
// belongs to another user (root aside) or that others may write to without
// the sticky bit. The mode of a file this object did not create is never
// changed.
#pragma once

#include <chrono>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

class CrossProcessLock {
public:
    // `name` is the Windows mutex name, e.g. "Global\Name"; '\' and '/' in it
    // become '_' in the file name. valid() is false when the file could not
    // be opened or created, or was refused; error() then says why. The
    // constructor never waits (a FIFO planted at the file's name is refused,
    // not opened into a wait).
    explicit CrossProcessLock(const std::string& name);
    ~CrossProcessLock();
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    bool valid() const { return fd_.is_open(); }

    // Why the lock is not valid, as text for a log line ("" when valid).
    const std::string& error() const { return error_; }

    // Waits at most `timeout` for the lock; false on time-out or when invalid.
    bool Lock(std::chrono::milliseconds timeout);
    void Unlock();

    // The file's path (for tests and diagnostics).
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string error_;
    UniqueFd fd_;
    bool locked_ = false;
};

}  // namespace platform
