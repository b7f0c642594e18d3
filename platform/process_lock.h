// A cross-process mutex: an advisory flock on a file named after the mutex,
// in <prefix>/drive_c/ProgramData/Mutex/ (created, for everyone, on first
// use; the file too). A lock held by a process that died is free again.
// One object is one open of the file: two objects in the same process
// exclude each other like two processes do. An object is not shared between
// threads without outside locking.
#pragma once

#include <chrono>
#include <string>

namespace platform {

class CrossProcessLock {
public:
    // `name` is the Windows mutex name, e.g. "Global\Name"; '\' and '/' in it
    // become '_' in the file name. valid() is false when the file could not be
    // opened or created.
    explicit CrossProcessLock(const std::string& name);
    ~CrossProcessLock();
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    bool valid() const { return fd_ >= 0; }

    // Waits at most `timeout` for the lock; false on time-out or when invalid.
    bool Lock(std::chrono::milliseconds timeout);
    void Unlock();

    // The file's path (for tests and diagnostics).
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace platform
