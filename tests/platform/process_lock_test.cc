// The cross-process mutex, with a real second process (fork) holding it, and
// what another user could plant at or do to its file and folder.
#include "platform/process_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "Global\\Lock";
constexpr uid_t kOtherUser = 65534;

mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string MutexFolder(const dvtest::TempPrefix& prefix) { return prefix.Path("drive_c/ProgramData/Mutex"); }

void MakeFolder(const std::string& path, mode_t mode, uid_t owner) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The lock of `name`, which the test needs open: without it the test cannot
// go on, so the process ends with the reason.
platform::CrossProcessLock Opened(const std::string& name) {
    platform::Result<platform::CrossProcessLock> lock = platform::CrossProcessLock::Open(name);
    if (!lock) {
        std::fprintf(stderr, "cannot open the lock %s: %s\n", name.c_str(), lock.error().text().c_str());
        std::abort();
    }
    return std::move(*lock);
}

// Builds the lock in a forked child and reports whether it came out valid:
// a constructor that blocks (on a FIFO, say) is ended by the alarm and
// reported as such instead of hanging the test.
enum class Outcome { Valid, Invalid, Hung };
Outcome BuildInChild(const std::string& name) {
    const pid_t child = fork();
    if (child < 0) return Outcome::Hung;
    if (child == 0) {
        alarm(20);
        _exit(platform::CrossProcessLock::Open(name) ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return Outcome::Hung;
    return WEXITSTATUS(status) == 0 ? Outcome::Valid : Outcome::Invalid;
}

TEST(CrossProcessLock, FileForItsOwnerNamedAfterTheMutex) {
    dvtest::TempPrefix prefix;
    const mode_t oldMask = umask(0);  // the modes are the lock's, not the umask's
    const platform::Result<platform::CrossProcessLock> lock = platform::CrossProcessLock::Open("Global\\Dovrane/Zel");
    umask(oldMask);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(lock->path(), prefix.root() + "/drive_c/ProgramData/Mutex/Global_Dovrane_Zel");
    EXPECT_EQ(platform::CrossProcessLock::FilePath("Global\\Dovrane/Zel"), lock->path());
    EXPECT_EQ(ModeOf(lock->path()), 0600u);
    EXPECT_EQ(ModeOf(MutexFolder(prefix)), 0755u);

    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        const platform::Result<platform::CrossProcessLock> invalid = platform::CrossProcessLock::Open(bad);
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error().code(), EINVAL);
        EXPECT_EQ(invalid.error().text(), "the mutex name cannot be a file name");
        EXPECT_EQ(platform::CrossProcessLock::FilePath(bad), "");
    }
}

// The folder is used when only its owner (or root) can rename or remove the
// lock file in it.
TEST(CrossProcessLock, FolderThatOthersCouldChangeIsRefused) {
    struct Case {
        const char* what;
        mode_t mode;
        bool otherOwner;  // owned by another user (needs root to set up)
        bool symlink;     // the folder's name is a link to a folder of that mode
        bool valid;
    };
    const Case cases[] = {
        {"owner only", 0700, false, false, true},
        {"readable by all", 0755, false, false, true},
        {"sticky, writable by all", 01777, false, false, true},
        {"writable by all", 0777, false, false, false},
        {"writable by the group", 0775, false, false, false},
        {"another user's", 0755, true, false, false},
        {"a symbolic link to a good folder", 0755, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && geteuid() != 0) continue;
        dvtest::TempPrefix prefix;
        const std::string real = c.symlink ? prefix.Path("elsewhere") : MutexFolder(prefix);
        MakeFolder(real, c.mode, c.otherOwner ? kOtherUser : geteuid());
        if (c.symlink) {
            std::filesystem::create_directories(prefix.Path("drive_c/ProgramData"));
            ASSERT_EQ(symlink(real.c_str(), MutexFolder(prefix).c_str()), 0);
        }
        const platform::Result<platform::CrossProcessLock> lock = platform::CrossProcessLock::Open(kName);
        EXPECT_EQ(lock.ok(), c.valid) << (lock ? "" : lock.error().text());
        EXPECT_EQ(ModeOf(real), c.mode);  // a folder is refused, never repaired
        if (!c.valid) {
            EXPECT_FALSE(std::filesystem::exists(real + "/Global_Lock"));
        }
    }
}

// Whatever is found at the lock file's name is used only when it is this
// user's own regular file with one name, and is never changed.
TEST(CrossProcessLock, PlantedEntriesAtTheFileNameAreRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        bool needsRoot;
        void (*plant)(const std::string& lockFile, const std::string& target);
        bool valid;
    };
    const Case cases[] = {
        {"a FIFO", false,
         [](const std::string& lockFile, const std::string&) { ASSERT_EQ(mkfifo(lockFile.c_str(), 0666), 0); },
         false},
        {"a symbolic link to a file", false,
         [](const std::string& lockFile, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), lockFile.c_str()), 0);
         },
         false},
        {"a dangling symbolic link", false,
         [](const std::string& lockFile, const std::string& target) {
             ASSERT_EQ(symlink((target + ".new").c_str(), lockFile.c_str()), 0);
         },
         false},
        {"a hard link to a file", false,
         [](const std::string& lockFile, const std::string& target) {
             ASSERT_EQ(link(target.c_str(), lockFile.c_str()), 0);
         },
         false},
        {"a folder", false,
         [](const std::string& lockFile, const std::string&) { ASSERT_EQ(mkdir(lockFile.c_str(), 0755), 0); }, false},
        {"another user's file", true,
         [](const std::string& lockFile, const std::string&) {
             const int fd = open(lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(fchown(fd, kOtherUser, kOtherUser), 0);
             close(fd);
         },
         false},
        {"this user's file of another mode", false,
         [](const std::string& lockFile, const std::string&) {
             const int fd = open(lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(fchmod(fd, 0640), 0);
             close(fd);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        dvtest::TempPrefix prefix;
        MakeFolder(MutexFolder(prefix), 0755, geteuid());
        const std::string lockFile = MutexFolder(prefix) + "/Global_Lock";
        const std::string target = prefix.Path("target");
        prefix.WriteFile("target", "kept");
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        c.plant(lockFile, target);
        const mode_t modeBefore = ModeOf(lockFile);

        EXPECT_EQ(BuildInChild(kName), c.valid ? Outcome::Valid : Outcome::Invalid);
        EXPECT_EQ(ModeOf(lockFile), modeBefore);
        EXPECT_EQ(ModeOf(target), 0640u);
        EXPECT_EQ(prefix.ReadFile("target"), "kept");
        EXPECT_FALSE(std::filesystem::exists(target + ".new"));
    }
}

// Another local user, as a real process: it can reach the folder but can
// neither open the lock file to hold the lock, nor remove it, nor plant an
// entry beside it.
TEST(CrossProcessLock, AnotherUserCanNeitherHoldNorReplaceTheLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    dvtest::TempPrefix prefix;
    platform::Result<platform::CrossProcessLock> opened = platform::CrossProcessLock::Open(kName);
    ASSERT_TRUE(opened) << opened.error().text();
    platform::CrossProcessLock& lock = *opened;
    for (const std::string& level : {prefix.root(), prefix.Path("drive_c"), prefix.Path("drive_c/ProgramData")}) {
        ASSERT_EQ(chmod(level.c_str(), 0755), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(lock.path().c_str(), &before), 0);

    const auto asOtherUser = [](std::vector<std::string> command) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), command.begin(), command.end());
        return dvtest::RunProcess(argv);
    };
    const std::string folder = MutexFolder(prefix);
    ASSERT_EQ(asOtherUser({"/bin/ls", folder}).status, 0);  // the folder is within reach
    const std::vector<std::vector<std::string>> attempts = {
        {"/usr/bin/flock", "--nonblock", lock.path(), "/bin/true"},
        {"/bin/rm", "-f", lock.path()},
        {"/bin/mv", lock.path(), folder + "/moved"},
        {"/usr/bin/mkfifo", folder + "/Global_Other"},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt[0]);
        const dvtest::ProcessResult result = asOtherUser(attempt);
        EXPECT_NE(result.status, 0) << result.out << result.errors;
        EXPECT_NE(result.status, -1) << "did not run";
    }
    struct stat after;
    ASSERT_EQ(stat(lock.path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(std::filesystem::exists(folder + "/Global_Other"));
    EXPECT_TRUE(lock.Lock(milliseconds(0)));
}

TEST(CrossProcessLock, TwoObjectsExcludeEachOtherUntilUnlockOrDestruction) {
    dvtest::TempPrefix prefix;
    platform::CrossProcessLock first = Opened("Local\\Same");
    platform::CrossProcessLock second = Opened("Local\\Same");
    ASSERT_TRUE(first.Lock(milliseconds(0)));
    EXPECT_TRUE(first.Lock(milliseconds(0)));  // already held by this object

    const auto start = Clock::now();
    EXPECT_FALSE(second.Lock(milliseconds(60)));
    EXPECT_GE(Clock::now() - start, milliseconds(60));

    first.Unlock();
    EXPECT_TRUE(second.Lock(milliseconds(0)));
    second.Unlock();

    {
        platform::CrossProcessLock scoped = Opened("Local\\Same");
        ASSERT_TRUE(scoped.Lock(milliseconds(0)));
        EXPECT_FALSE(first.Lock(milliseconds(0)));
    }
    EXPECT_TRUE(first.Lock(milliseconds(0)));
    platform::CrossProcessLock other = Opened("Local\\Other");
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
        platform::Result<platform::CrossProcessLock> lock = platform::CrossProcessLock::Open("Global\\Shared");
        const char state = lock && lock->Lock(milliseconds(2000)) ? 'L' : 'F';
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

    platform::Result<platform::CrossProcessLock> opened = platform::CrossProcessLock::Open("Global\\Shared");
    ASSERT_TRUE(opened) << opened.error().text();
    platform::CrossProcessLock& lock = *opened;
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
