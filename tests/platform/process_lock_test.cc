// The cross-process mutex, with a real second process (fork) holding it.
#include "platform/process_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/temp_prefix.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(CrossProcessLock, FileForEveryoneNamedAfterTheMutex) {
    dvtest::TempPrefix prefix;
    const mode_t oldMask = umask(022);
    platform::CrossProcessLock lock("Global\\Dovrane/Zel");
    umask(oldMask);
    ASSERT_TRUE(lock.valid());
    EXPECT_EQ(lock.path(), prefix.root() + "/drive_c/ProgramData/Mutex/Global_Dovrane_Zel");
    EXPECT_EQ(ModeOf(lock.path()), 0666u);
    EXPECT_EQ(ModeOf(prefix.root() + "/drive_c/ProgramData/Mutex"), 0777u);

    for (const char* bad : {"", ".", ".."}) {
        SCOPED_TRACE(bad);
        platform::CrossProcessLock invalid(bad);
        EXPECT_FALSE(invalid.valid());
        EXPECT_FALSE(invalid.Lock(milliseconds(0)));
    }
    platform::CrossProcessLock withNul(std::string("a\0b", 3));
    EXPECT_FALSE(withNul.valid());
}

TEST(CrossProcessLock, TwoObjectsExcludeEachOtherUntilUnlockOrDestruction) {
    dvtest::TempPrefix prefix;
    platform::CrossProcessLock first("Local\\Same");
    platform::CrossProcessLock second("Local\\Same");
    ASSERT_TRUE(first.Lock(milliseconds(0)));
    EXPECT_TRUE(first.Lock(milliseconds(0)));  // already held by this object

    const auto start = Clock::now();
    EXPECT_FALSE(second.Lock(milliseconds(60)));
    EXPECT_GE(Clock::now() - start, milliseconds(60));

    first.Unlock();
    EXPECT_TRUE(second.Lock(milliseconds(0)));
    second.Unlock();

    {
        platform::CrossProcessLock scoped("Local\\Same");
        ASSERT_TRUE(scoped.Lock(milliseconds(0)));
        EXPECT_FALSE(first.Lock(milliseconds(0)));
    }
    EXPECT_TRUE(first.Lock(milliseconds(0)));
    platform::CrossProcessLock other("Local\\Other");
    EXPECT_TRUE(other.Lock(milliseconds(0)));  // another name, another lock
}

TEST(CrossProcessLock, HeldByAnotherProcessUntilItDies) {
    dvtest::TempPrefix prefix;
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes the lock, says so, and holds it until told to die.
        close(ready[0]);
        close(release[1]);
        platform::CrossProcessLock lock("Global\\Shared");
        const char state = lock.Lock(milliseconds(2000)) ? 'L' : 'F';
        if (write(ready[1], &state, 1) != 1) _exit(2);
        char ignored;
        (void)!read(release[0], &ignored, 1);
        _exit(0);  // dies holding the lock
    }
    close(ready[1]);
    close(release[0]);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'L');

    platform::CrossProcessLock lock("Global\\Shared");
    ASSERT_TRUE(lock.valid());
    EXPECT_FALSE(lock.Lock(milliseconds(100)));

    // Let the child die while Lock polls: the dead holder's lock must be
    // noticed well within the time-out.
    close(release[1]);
    const auto start = Clock::now();
    EXPECT_TRUE(lock.Lock(milliseconds(5000)));
    EXPECT_LT(Clock::now() - start, milliseconds(4000));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
}

}  // namespace
