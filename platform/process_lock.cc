// Cross-process mutex on flock(2). The kernel drops a flock when the last
// descriptor of its open file goes away, so a holder that dies frees the lock
// without anyone cleaning up. The lock file itself is never removed: removing
// it would let two processes lock two different files of the same name.
//
// The folder is checked and then the file is opened relative to the very
// folder that was checked, so a folder swapped in between is not used.
#include "platform/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/files.h"
#include "platform/prefix.h"

namespace platform {
namespace {

constexpr std::chrono::milliseconds kPollInterval{5};

// The file name for a mutex name, or "" when the name cannot be one.
std::string LockFileName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return "";
    std::string out = name;
    for (char& c : out) {
        if (c == '\\' || c == '/') c = '_';
    }
    return out;
}

// Why the open folder `dirFd` is not safe to keep a lock file in, or "".
// Whoever may remove or rename entries in it could swap the lock file: its
// owner, and everyone when it is writable by group or others without the
// sticky bit. root is trusted like the owner.
std::string FolderRefusal(int dirFd) {
    struct stat st;
    if (::fstat(dirFd, &st) != 0) return ErrorText(errno);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "the folder belongs to uid " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return "the folder is writable by other users";
    }
    return "";
}

// Why the open lock file `fd` must not be used, or "". Only a regular file of
// this user with no other name is the lock: a hard link could lead to any
// file, and another user's file could be held or swapped by that user.
std::string FileRefusal(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrorText(errno);
    if (!S_ISREG(st.st_mode)) return "the file is not a regular file";
    if (st.st_uid != ::geteuid()) return "the file belongs to uid " + std::to_string(st.st_uid);
    if (st.st_nlink != 1) return "the file has " + std::to_string(st.st_nlink) + " links";
    return "";
}

// Opens (creating it 0600 when missing) the lock file `name` in the folder
// `dirFd`; none with `error` set when it cannot be had or is refused. Read-only
// is enough for flock. O_NONBLOCK: a FIFO at the name must not block the open.
UniqueFd OpenLockFile(int dirFd, const std::string& name, std::string& error) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Exclusive creation first, so that only a file made here has its mode
    // set; a few rounds cover an entry removed between the two opens.
    for (int round = 0; round < 3; ++round) {
        UniqueFd created(::openat(dirFd, name.c_str(), kFlags | O_CREAT | O_EXCL, kOwnerOnlyFile));
        if (created.is_open()) {
            (void)::fchmod(created.get(), kOwnerOnlyFile);  // the umask may have narrowed it further
            return created;
        }
        if (errno != EEXIST) {
            error = "cannot create the file: " + ErrorText(errno);
            return {};
        }
        UniqueFd file(::openat(dirFd, name.c_str(), kFlags));
        if (!file.is_open()) {
            if (errno == ENOENT) continue;
            error = errno == ELOOP ? "the file is a symbolic link" : "cannot open the file: " + ErrorText(errno);
            return {};
        }
        error = FileRefusal(file.get());
        if (!error.empty()) return {};
        return file;
    }
    error = "the file keeps disappearing";
    return {};
}

}  // namespace

CrossProcessLock::CrossProcessLock(const std::string& name) {
    const std::string fileName = LockFileName(name);
    if (fileName.empty()) {
        error_ = "the mutex name cannot be a file name";
        return;
    }
    const std::string programData = DriveC() + "/ProgramData";
    const std::string folder = programData + "/Mutex";
    path_ = folder + "/" + fileName;
    if (!CreateFolders(programData, kDefaultFolder) || !CreateFolder(folder, kDefaultFolder)) {
        error_ = "cannot create the folder: " + ErrorText(errno);
        return;
    }
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.is_open()) {
        // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR.
        error_ = errno == ELOOP || errno == ENOTDIR ? "the folder is a symbolic link or not a folder"
                                                   : "cannot open the folder: " + ErrorText(errno);
        return;
    }
    error_ = FolderRefusal(dir.get());
    if (!error_.empty()) return;
    fd_ = OpenLockFile(dir.get(), fileName, error_);
}

// Closing the file (fd_) also releases a held lock.
CrossProcessLock::~CrossProcessLock() = default;

bool CrossProcessLock::Lock(std::chrono::milliseconds timeout) {
    if (!fd_.is_open()) return false;
    if (locked_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
}

void CrossProcessLock::Unlock() {
    if (!fd_.is_open() || !locked_) return;
    ::flock(fd_.get(), LOCK_UN);
    locked_ = false;
}

}  // namespace platform
