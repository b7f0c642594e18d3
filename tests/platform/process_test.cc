// Windows command-line splitting, and programs started from an open file:
// arguments, environment, descriptors, signals, exit codes and reaping.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/temp_prefix.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

struct SplitCase {
    std::string line;
    Args args;
};

TEST(SplitCommandLineTest, FollowsTheWindowsRules) {
    const SplitCase cases[] = {
        {"", {}},
        {" \t ", {}},
        {"prog", {"prog"}},
        {R"(prog "abc" d e)", {"prog", "abc", "d", "e"}},
        {R"(prog a\\\b d"e f"g h)", {"prog", R"(a\\\b)", "de fg", "h"}},
        {R"(prog a\\\"b c d)", {"prog", R"(a\"b)", "c", "d"}},
        {R"(prog a\\\\"b c" d e)", {"prog", R"(a\\b c)", "d", "e"}},
        {R"(prog "" x)", {"prog", "", "x"}},
        {"prog  a \t b  ", {"prog", "a", "b"}},
        {R"(prog "a b)", {"prog", "a b"}},
        {R"(prog a"b c"d)", {"prog", "ab cd"}},
        {R"(prog \\server\share\)", {"prog", R"(\\server\share\)"}},
        // The program itself: quotes only at its start, no escapes in it.
        {R"("C:\Program Files\x\run.exe" dvpagorix://?localfile^a|b^cGlwZQ==^host)",
         {R"(C:\Program Files\x\run.exe)", "dvpagorix://?localfile^a|b^cGlwZQ==^host"}},
        {R"("prog name"x y)", {"prog name", "x", "y"}},
        {R"(pro"g a)", {R"(pro"g)", "a"}},
        {R"(C:\dir\prog.exe a\"b)", {R"(C:\dir\prog.exe)", R"(a"b)"}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << c.line;
}

// A prefix with a script that records what it was started with.
class StartProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = prefix_.Path("record.sh");
        output_ = prefix_.Path("out.txt");
        prefix_.WriteFile("record.sh",
                          "#!/bin/sh\n"
                          "out=\"$1\"; shift\n"
                          "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$out\"; done\n"
                          "printf '\\n%s\\n' \"$DVZEL_COMMAND_LINE\" >> \"$out\"\n"
                          "ls /proc/$$/fd >> \"$out\"\n");
        ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
    }

    std::string Output() const { return prefix_.ReadFile("out.txt"); }

    dvtest::TempPrefix prefix_;
    std::string script_;
    std::string output_;
};

TEST_F(StartProcessTest, ScriptGetsSplitArgumentsAndTheWholeLine) {
    platform::ProgramFile program;
    ASSERT_TRUE(program.Open(script_));
    const std::string line = "\"" + script_ + "\" " + output_ + R"( one "two three" a\"b)";
    platform::ChildProcess child;
    ASSERT_EQ(platform::StartProcess(program, line, child), 0);
    EXPECT_EQ(child.Wait(), 0);
    const std::string out = Output();
    EXPECT_EQ(out.substr(0, out.find('\n')), R"([one][two three][a"b])");
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << out;
}

TEST_F(StartProcessTest, TheOpenedFileRunsEvenWhenThePathChangesAfterwards) {
    platform::ProgramFile program;
    ASSERT_TRUE(program.Open(script_));
    prefix_.WriteFile("other.sh", "#!/bin/sh\necho replaced > \"$1\"\n");
    ASSERT_EQ(::chmod(prefix_.Path("other.sh").c_str(), 0755), 0);
    ASSERT_EQ(::rename(prefix_.Path("other.sh").c_str(), script_.c_str()), 0);
    platform::ChildProcess child;
    ASSERT_EQ(platform::StartProcess(program, "x " + output_ + " kept", child), 0);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(Output().substr(0, 6), "[kept]");
}

TEST_F(StartProcessTest, ChildInheritsNoDescriptorBeyondTheStandardOnes) {
    // A descriptor that is not close-on-exec, high enough to stand out.
    const int leaky = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 77);
    ASSERT_GE(leaky, 77);
    platform::ProgramFile program;
    ASSERT_TRUE(program.Open(script_));
    platform::ChildProcess child;
    ASSERT_EQ(platform::StartProcess(program, "x " + output_, child), 0);
    EXPECT_EQ(child.Wait(), 0);
    ::close(leaky);
    const std::string out = Output();
    EXPECT_EQ(out.find("\n77\n"), std::string::npos) << out;
}

// The child's environment is made for it: the prefix in use, the whole
// command line, and PATH, HOME and LANG as this process has them (absent
// when unset); nothing else of this process's, a secret included.
TEST_F(StartProcessTest, ChildGetsOnlyTheListedEnvironment) {
    const struct {
        const char* what;
        const char* lang;  // null: unset
        const char* home;
    } cases[] = {{"all set", "C.UTF-8", "/tmp/dvz-home-test"}, {"LANG and HOME unset", nullptr, nullptr}};
    prefix_.WriteFile("env.sh", dvtest::EnvironmentRecorder(prefix_.Path("env.bin")));
    ASSERT_EQ(::chmod(prefix_.Path("env.sh").c_str(), 0755), 0);
    platform::ProgramFile program;
    ASSERT_TRUE(program.Open(prefix_.Path("env.sh")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const dvtest::ScopedEnv secret("DVZEL_SECRET_TEST", "x");
        const dvtest::ScopedEnv lang("LANG", c.lang);
        const dvtest::ScopedEnv home("HOME", c.home);
        const dvtest::ScopedEnv overridden("DVZEL_COMMAND_LINE", "not this one");
        const std::string line = R"("C:\x\env.exe" dvpagorix://?localfile^a b)";
        platform::ChildProcess child;
        ASSERT_EQ(platform::StartProcess(program, line, child), 0);
        ASSERT_EQ(child.Wait(), 0);
        const auto environment = dvtest::ParseEnvironment(prefix_.ReadFile("env.bin"));
        std::filesystem::remove(prefix_.Path("env.bin"));

        EXPECT_EQ(dvtest::ValueOf(environment, "DVZEL_PREFIX"), prefix_.root());
        EXPECT_EQ(dvtest::ValueOf(environment, "DVZEL_COMMAND_LINE"), line);
        for (const char* name : {"PATH", "HOME", "LANG", "DVZEL_SECRET_TEST", "ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            EXPECT_EQ(dvtest::ValueOf(environment, name), dvtest::ExpectedInChild(name)) << name;
        }
        for (const auto& [name, value] : environment) {
            EXPECT_EQ(dvtest::ChildVariables().count(name), 1u) << name << "=" << value;
        }
    }
}

// The shell's own file (/bin/sh is usually a link).
std::string Shell() { return std::filesystem::canonical("/bin/sh").string(); }

TEST(StartProcessElfTest, ExitCodesSignalsAndUnblockedStopSignals) {
    platform::ProgramFile shell;
    ASSERT_TRUE(shell.Open(Shell()));
    platform::ChildProcess child;
    ASSERT_EQ(platform::StartProcess(shell, R"(sh -c "exit 7")", child), 0);
    EXPECT_GT(child.pid(), 0);
    EXPECT_EQ(child.Wait(), 7);
    EXPECT_FALSE(child.is_running());
    EXPECT_EQ(child.Wait(), std::nullopt);

    // The broker blocks its stop signals in every thread; its children must not.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous), 0);
    const int started = platform::StartProcess(shell, R"(sh -c "kill -TERM $$; exit 0")", child);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(child.Wait(), 128 + SIGTERM);
}

TEST(StartProcessElfTest, FailuresAreReportedAsErrno) {
    dvtest::TempPrefix prefix;
    platform::ChildProcess child;
    platform::ProgramFile program;
    EXPECT_EQ(platform::StartProcess(program, "x", child), EBADF);

    prefix.WriteFile("plain.txt", "not a program\n");
    ASSERT_TRUE(program.Open(prefix.Path("plain.txt")));
    EXPECT_EQ(platform::StartProcess(program, "x", child), EACCES);
    EXPECT_FALSE(child.is_running());

    prefix.WriteFile("orphan.sh", "#!/nonexistent/interpreter\n");
    ASSERT_EQ(::chmod(prefix.Path("orphan.sh").c_str(), 0755), 0);
    ASSERT_TRUE(program.Open(prefix.Path("orphan.sh")));
    EXPECT_EQ(platform::StartProcess(program, "x", child), ENOENT);
    EXPECT_EQ(platform::StartProcess(program, "   ", child), EINVAL);

    EXPECT_FALSE(program.Open(prefix.root()));
    // A link is followed: the file opened is the one that runs.
    ASSERT_EQ(::symlink(Shell().c_str(), prefix.Path("link").c_str()), 0);
    ASSERT_TRUE(program.Open(prefix.Path("link")));
    EXPECT_EQ(platform::StartProcess(program, R"(sh -c "exit 5")", child), 0);
    EXPECT_EQ(child.Wait(), 5);
    ASSERT_EQ(::symlink(prefix.root().c_str(), prefix.Path("folder-link").c_str()), 0);
    EXPECT_FALSE(program.Open(prefix.Path("folder-link")));
}

bool IsGone(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

TEST(StartProcessElfTest, DetachedAndDroppedChildrenAreReaped) {
    platform::ProgramFile shell;
    ASSERT_TRUE(shell.Open(Shell()));
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        platform::ChildProcess child;
        ASSERT_EQ(platform::StartProcess(shell, "sh -c \"exit 0\"", child), 0);
        pids.push_back(child.pid());
        if (i == 0) child.Detach();  // the other goes with its object
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (pid_t pid : pids) {
        while (!IsGone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(IsGone(pid)) << "child " << pid << " left as a zombie";
    }
}

TEST(StartProcessElfTest, AnEndedChildKeepsItsIdUntilItIsReaped) {
    platform::ProgramFile shell;
    ASSERT_TRUE(shell.Open(Shell()));
    platform::ChildProcess child;
    ASSERT_EQ(platform::StartProcess(shell, "sh -c \"exit 3\"", child), 0);
    const pid_t pid = child.pid();
    EXPECT_EQ(platform::ParentProcessOf(pid), ::getpid());
    child.WaitUntilEnded();
    // Ended, not reaped: the id is still this child's.
    EXPECT_FALSE(IsGone(pid));
    EXPECT_EQ(platform::ParentProcessOf(pid), ::getpid());
    EXPECT_EQ(child.Wait(), 3);
    EXPECT_TRUE(IsGone(pid));
    EXPECT_FALSE(platform::ParentProcessOf(pid));
    EXPECT_FALSE(platform::ParentProcessOf(0));
    EXPECT_FALSE(platform::ParentProcessOf(-5));
}

}  // namespace
