// Cross-process mutex on flock(2). The kernel drops a flock when the last
// descriptor of its open file goes away, so a holder that dies frees the lock
// without anyone cleaning up. The lock file itself is never removed: removing
// it would let two processes lock two different files of the same name.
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

}  // namespace

CrossProcessLock::CrossProcessLock(const std::string& name) {
    const std::string fileName = LockFileName(name);
    if (fileName.empty()) return;
    const std::string programData = DriveC() + "/ProgramData";
    const std::string folder = programData + "/Mutex";
    path_ = folder + "/" + fileName;
    if (!CreateFolders(programData, kDefaultFolder) || !CreateFolder(folder, kEveryoneFolder)) return;
    // Read-only is enough for flock, and lets any user lock a file that
    // another user created.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kEveryoneFile);
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The umask narrowed a new file; widen it for everyone. Failing here (a
    // file of another user) leaves the lock usable, so it is not an error.
    if ((st.st_mode & 07777) != kEveryoneFile) (void)::fchmod(fd_, kEveryoneFile);
}

CrossProcessLock::~CrossProcessLock() {
    if (fd_ >= 0) ::close(fd_);  // also releases a held lock
}

bool CrossProcessLock::Lock(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    if (locked_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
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
    if (fd_ < 0 || !locked_) return;
    ::flock(fd_, LOCK_UN);
    locked_ = false;
}

}  // namespace platform
