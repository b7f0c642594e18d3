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
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_prefix.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Checks command-line splitting against a table, then starts real programs and looks at what the
// child received and how it ended. ProgramFile holds the opened file, StartProcess combines it
// with a command line, Started unwraps the result into a ChildProcess, and Wait reaps the child
// and returns its exit code. Recording scripts write into the temporary prefix, and their output
// is read only after Wait. Other tests use the system shell to produce chosen exit codes, signals
// and running times, and look at /proc to tell a child that has merely ended from one that has
// been reaped.
struct SplitCase {
    std::string line;
    // An empty string here is a real argument, as in the row with a pair of quotes, while a blank
    // line gives an empty list.
    Args args;
};

TEST(SplitCommandLineTest, FollowsTheWindowsRules) {
    // After the program name, backslashes count only in front of a quote, where each pair becomes
    // one. In a\\\"b three of them give one backslash and a literal quote. In a\\\\"b c" four give
    // two backslashes, and the quote then opens a quoted part, so the blank stays inside the
    // argument.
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

// The child of a start that must succeed; a test failure (and no child)
// with the reason otherwise.
platform::ChildProcess Started(platform::Result<platform::ChildProcess> started) {
    // EXPECT is used because ASSERT only works in functions that return void. The empty child
    // returned on failure lets the caller's is_running check end the test.
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return started ? std::move(*started) : platform::ChildProcess();
}

// The errno of a start that must fail; 0 when it started.
int StartErrno(const platform::ProgramFile& program, std::string_view line) {
    const platform::Result<platform::ChildProcess> started = platform::StartProcess(program, line);
    return started ? 0 : started.error().code();
}

// A prefix with a script that records what it was started with.
class StartProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = prefix_.Path("record.sh");
        output_ = prefix_.Path("out.txt");
        // The script takes the output path as its first argument and shifts it away. It then
        // appends the other arguments, each in brackets, the command line from its environment,
        // and the numbers of its open descriptors, one per line. Because it appends, a second run
        // in the same prefix would add to the first one's record.
        prefix_.WriteFile("record.sh",
                          "#!/bin/sh\n"
                          "out=\"$1\"; shift\n"
                          "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$out\"; done\n"
                          "printf '\\n%s\\n' \"$DVZEL_COMMAND_LINE\" >> \"$out\"\n"
                          "ls /proc/$$/fd >> \"$out\"\n");
        // Without the execute bit the start would fail with EACCES, as it does for plain.txt
        // further down.
        ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
    }

    // Call it only after Wait has returned, as the script writes its record in several steps.
    std::string Output() const { return prefix_.ReadFile("out.txt"); }

    dvtest::TempPrefix prefix_;
    std::string script_;
    std::string output_;
};

TEST_F(StartProcessTest, ScriptGetsSplitArgumentsAndTheWholeLine) {
    platform::ProgramFile program;
    ASSERT_TRUE(program.Open(script_));
    // Splits into the script path, the output path, one, two three and a"b. The output path is not
    // quoted, so it must not contain blanks.
    const std::string line = "\"" + script_ + "\" " + output_ + R"( one "two three" a\"b)";
    platform::ChildProcess child = Started(platform::StartProcess(program, line));
    ASSERT_TRUE(child.is_running());
    EXPECT_EQ(child.Wait(), 0);
    const std::string out = Output();
    EXPECT_EQ(out.substr(0, out.find('\n')), R"([one][two three][a"b])");
    // The newlines on both sides make this a match of the whole recorded line, with its quotes and
    // backslashes as they were passed.
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << out;
}

TEST_F(StartProcessTest, TheOpenedFileRunsEvenWhenThePathChangesAfterwards) {
    platform::ProgramFile program;
    ASSERT_TRUE(program.Open(script_));
    // The replacement is written under another name and renamed over the script, which leaves the
    // opened file itself untouched. Writing to script_ directly could change the very file that
    // program holds.
    prefix_.WriteFile("other.sh", "#!/bin/sh\necho replaced > \"$1\"\n");
    ASSERT_EQ(::chmod(prefix_.Path("other.sh").c_str(), 0755), 0);
    ASSERT_EQ(::rename(prefix_.Path("other.sh").c_str(), script_.c_str()), 0);
    platform::ChildProcess child = Started(platform::StartProcess(program, "x " + output_ + " kept"));
    ASSERT_TRUE(child.is_running());
    EXPECT_EQ(child.Wait(), 0);
    // The six characters of [kept] can only come from the first script; the second would have
    // written replaced.
    EXPECT_EQ(Output().substr(0, 6), "[kept]");
}

TEST_F(StartProcessTest, ChildInheritsNoDescriptorBeyondTheStandardOnes) {
    // A descriptor that is not close-on-exec, high enough to stand out.
    const int leaky = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 77);
    // If open fails, its -1 makes fcntl fail as well, so this check covers both calls.
    ASSERT_GE(leaky, 77);
    platform::ProgramFile program;
    ASSERT_TRUE(program.Open(script_));
    platform::ChildProcess child = Started(platform::StartProcess(program, "x " + output_));
    ASSERT_TRUE(child.is_running());
    EXPECT_EQ(child.Wait(), 0);
    ::close(leaky);
    const std::string out = Output();
    // The listing has one number per line, so the surrounding newlines keep 77 from matching
    // inside a longer number or a path.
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
        // Gives this process a different value under the same name, so the check below fails if
        // the child inherits it instead of getting its own line.
        const dvtest::ScopedEnv overridden("DVZEL_COMMAND_LINE", "not this one");
        // The program named here does not exist; what runs is the opened env.sh, because the line
        // supplies only the arguments and the recorded text.
        const std::string line = R"("C:\x\env.exe" dvpagorix://?localfile^a b)";
        platform::ChildProcess child = Started(platform::StartProcess(program, line));
        ASSERT_TRUE(child.is_running());
        ASSERT_EQ(child.Wait(), 0);
        const auto environment = dvtest::ParseEnvironment(prefix_.ReadFile("env.bin"));
        // Removed so that the next round cannot pass by reading this round's record.
        std::filesystem::remove(prefix_.Path("env.bin"));

        EXPECT_EQ(dvtest::ValueOf(environment, "DVZEL_PREFIX"), prefix_.root());
        EXPECT_EQ(dvtest::ValueOf(environment, "DVZEL_COMMAND_LINE"), line);
        for (const char* name : {"PATH", "HOME", "LANG", "DVZEL_SECRET_TEST", "ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            EXPECT_EQ(dvtest::ValueOf(environment, name), dvtest::ExpectedInChild(name)) << name;
        }
        // The loop above checks chosen names only. This one goes through everything the child had
        // and fails on any name outside the allowed set.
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
    platform::ChildProcess child = Started(platform::StartProcess(shell, R"(sh -c "exit 7")"));
    ASSERT_TRUE(child.is_running());
    EXPECT_GT(child.pid(), 0);
    EXPECT_EQ(child.Wait(), 7);
    EXPECT_FALSE(child.is_running());
    // The first Wait reaped the child, so a second has nothing to wait for and returns nullopt
    // instead of an exit code.
    EXPECT_EQ(child.Wait(), std::nullopt);

    // The broker blocks its stop signals in every thread; its children must not.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    // A signal mask is inherited through fork and exec. If StartProcess left SIGTERM blocked, the
    // shell's own kill would stay pending and it would exit with 0.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous), 0);
    // The result is kept in started so that the mask is restored before any check can end the test
    // with SIGTERM still blocked.
    platform::Result<platform::ChildProcess> started = platform::StartProcess(shell, R"(sh -c "kill -TERM $$; exit 0")");
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    child = Started(std::move(started));
    ASSERT_TRUE(child.is_running());
    // Death by a signal is reported as 128 plus its number; SIGTERM is 15, so 143.
    EXPECT_EQ(child.Wait(), 128 + SIGTERM);
}

TEST(StartProcessElfTest, FailuresAreReportedAsErrno) {
    dvtest::TempPrefix prefix;
    platform::ChildProcess child;
    platform::ProgramFile program;
    // Nothing has been opened yet, so there is no descriptor to run.
    EXPECT_EQ(StartErrno(program, "x"), EBADF);

    prefix.WriteFile("plain.txt", "not a program\n");
    ASSERT_TRUE(program.Open(prefix.Path("plain.txt")));
    // Open accepts a file without the execute bit; the refusal comes only at the start.
    EXPECT_EQ(StartErrno(program, "x"), EACCES);
    EXPECT_FALSE(child.is_running());

    prefix.WriteFile("orphan.sh", "#!/nonexistent/interpreter\n");
    ASSERT_EQ(::chmod(prefix.Path("orphan.sh").c_str(), 0755), 0);
    ASSERT_TRUE(program.Open(prefix.Path("orphan.sh")));
    // The script itself exists; what cannot be found is the interpreter in its first line.
    EXPECT_EQ(StartErrno(program, "x"), ENOENT);
    // A blank line splits into no arguments. The same program gave ENOENT just above, so the line
    // is refused before the program is tried.
    EXPECT_EQ(StartErrno(program, "   "), EINVAL);

    // A folder is no program; the file opened before stays the one held.
    const platform::Result<void> folder = program.Open(prefix.root());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code(), EACCES);
    EXPECT_EQ(program.path(), prefix.Path("orphan.sh"));
    // A link is followed: the file opened is the one that runs.
    ASSERT_EQ(::symlink(Shell().c_str(), prefix.Path("link").c_str()), 0);
    ASSERT_TRUE(program.Open(prefix.Path("link")));
    child = Started(platform::StartProcess(program, R"(sh -c "exit 5")"));
    EXPECT_EQ(child.Wait(), 5);
    // Following links must not be a way around the refusal of folders.
    ASSERT_EQ(::symlink(prefix.root().c_str(), prefix.Path("folder-link").c_str()), 0);
    EXPECT_FALSE(program.Open(prefix.Path("folder-link")));
}

// An ended child keeps its /proc entry until it is reaped, so a missing entry means more than that
// the program has finished.
bool IsGone(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

TEST(StartProcessElfTest, DetachedAndDroppedChildrenAreReaped) {
    platform::ProgramFile shell;
    ASSERT_TRUE(shell.Open(Shell()));
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        platform::ChildProcess child = Started(platform::StartProcess(shell, "sh -c \"exit 0\""));
        ASSERT_TRUE(child.is_running());
        // The id is noted while the object still holds the child, as both objects are gone by the
        // time it is checked.
        pids.push_back(child.pid());
        if (i == 0) child.Detach();  // the other goes with its object
    }
    // Nothing in this test waits for these children, so their reaping can only be polled for. The
    // 20 seconds are shared by both.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (pid_t pid : pids) {
        while (!IsGone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(IsGone(pid)) << "child " << pid << " left as a zombie";
    }
}

TEST(StartProcessElfTest, AnEndedChildKeepsItsIdUntilItIsReaped) {
    platform::ProgramFile shell;
    ASSERT_TRUE(shell.Open(Shell()));
    platform::ChildProcess child = Started(platform::StartProcess(shell, "sh -c \"exit 3\""));
    ASSERT_TRUE(child.is_running());
    const pid_t pid = child.pid();
    EXPECT_EQ(platform::ParentProcessOf(pid), ::getpid());
    // Waits for the end without collecting the exit code, which is why Wait can still return 3
    // afterwards.
    child.WaitUntilEnded();
    // Ended, not reaped: the id is still this child's.
    EXPECT_FALSE(IsGone(pid));
    EXPECT_EQ(platform::ParentProcessOf(pid), ::getpid());
    EXPECT_EQ(child.Wait(), 3);
    EXPECT_TRUE(IsGone(pid));
    // Once the child is reaped its id belongs to no process, so no parent can be named. Zero and
    // negative numbers get the same answer.
    EXPECT_FALSE(platform::ParentProcessOf(pid));
    EXPECT_FALSE(platform::ParentProcessOf(0));
    EXPECT_FALSE(platform::ParentProcessOf(-5));
}


TEST(StartProcessElfTest, AStoppableWaitEndsWithTheChildOrWithTheStop) {
    platform::ProgramFile shell;
    ASSERT_TRUE(shell.Open(Shell()));
    platform::ManualResetEvent stop;
    ASSERT_TRUE(stop.Create());

    // The child's end: not reaped, its id still held.
    platform::ChildProcess ending = Started(platform::StartProcess(shell, R"(sh -c "exit 4")"));
    // True means the child ended, false that the stop came first.
    EXPECT_TRUE(ending.WaitUntilEnded(stop));
    EXPECT_FALSE(IsGone(ending.pid()));
    EXPECT_EQ(ending.Wait(), 4);
    // An object without a child counts as ended, so the wait returns although stop has not been
    // set.
    EXPECT_TRUE(platform::ChildProcess().WaitUntilEnded(stop));

    // The stop, set while the child runs or before the wait begins.
    platform::ChildProcess running = Started(platform::StartProcess(shell, R"(sh -c "exec sleep 60")"));
    // The exec in the command replaces the shell with sleep, so this id is that of sleep itself
    // and killing it leaves no other process behind.
    const pid_t pid = running.pid();
    // The delay normally lets the wait below begin before the event is set, while the 60-second
    // sleep is far from over.
    std::thread setter([&stop] {
        std::this_thread::sleep_for(50ms);
        stop.Set();
    });
    EXPECT_FALSE(running.WaitUntilEnded(stop));
    setter.join();
    // The event stays set until it is reset, so this wait finds it already set and returns at
    // once.
    EXPECT_FALSE(running.WaitUntilEnded(stop));
    EXPECT_TRUE(dvtest::IsRunningChild(pid));

    // Released: the object holds no child, and the child runs on unreaped.
    running.Release();
    EXPECT_FALSE(running.is_running());
    EXPECT_EQ(running.Wait(), std::nullopt);
    EXPECT_TRUE(dvtest::IsRunningChild(pid));
    // After Release no object will reap this child, so the test has to do it; otherwise sleep
    // would outlive the test.
    dvtest::KillAndReap(pid);
    EXPECT_TRUE(IsGone(pid));
}

}  // namespace
