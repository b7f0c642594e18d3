// Telling a lock held by another process (as a running browser holds its
// profile's .parentlock) from a file nobody locks, without disturbing it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "platform/lock_probe.h"
#include "tests/support/temp_prefix.h"

namespace {

enum class Kind { kFcntl, kFlock };

// A child process that holds a lock of `kind` on `path` until killed.
pid_t HoldLock(const std::string& path, Kind kind) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const bool held = kind == Kind::kFcntl ? ::fcntl(fd, F_SETLK, &lock) == 0 : ::flock(fd, LOCK_EX) == 0;
        const char byte = held ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ::close(ready[1]);
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return byte == '1' ? pid : -1;
}

TEST(LockProbeTest, OnlyALockOfAnotherProcessCounts) {
    dvtest::TempPrefix folder;
    folder.WriteFile(".parentlock", "");
    const std::string path = folder.Path(".parentlock");
    EXPECT_FALSE(platform::IsLockedByAnotherProcess(path));
    EXPECT_FALSE(platform::IsLockedByAnotherProcess(folder.Path("missing")));
    for (const Kind kind : {Kind::kFcntl, Kind::kFlock}) {
        const pid_t holder = HoldLock(path, kind);
        ASSERT_GT(holder, 0);
        EXPECT_TRUE(platform::IsLockedByAnotherProcess(path));
        // Asking twice changes nothing: the probe took no lock of its own.
        EXPECT_TRUE(platform::IsLockedByAnotherProcess(path));
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        EXPECT_FALSE(platform::IsLockedByAnotherProcess(path));
    }
}

}  // namespace
