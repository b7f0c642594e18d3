// Running a tool to completion: its output and exit status are what it
// gave, arguments reach it untouched (no shell), its environment is only
// PATH, HOME and LANG, and one that hangs is killed at the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/program_run.h"

namespace {

using namespace std::chrono_literals;

// Runs small system tools through platform::RunProgram and checks the outcome or the error that
// comes back. A tool that ends by itself is a success even when its exit code is not zero; one
// that cannot be started or runs too long is an error with an errno code. The environment cases
// change variables of the test process itself and put them back afterwards.
TEST(ProgramRunTest, OutputStatusAndArgumentsAreTheTools) {
    platform::Result<platform::ProgramOutcome> ran = platform::RunProgram(
        "/bin/sh", {"-c", "printf '%s|' \"$@\"; echo err >&2; exit 7", "sh", "a b", "$HOME", "; rm -rf /"}, 10s);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exitCode, 7);
    // printf repeats its format for each argument, so three arguments give three texts, each
    // closed by a bar. The err line went to standard error, so both streams end up in output.
    EXPECT_EQ(ran->output, "a b|$HOME|; rm -rf /|err\n");
}

TEST(ProgramRunTest, TheEnvironmentIsOnlyPathHomeAndLang) {
    ::setenv("DVZEL_SECRET_OF_THE_CALLER", "x", 1);
    platform::Result<platform::ProgramOutcome> ran = platform::RunProgram("/usr/bin/env", {}, 10s);
    ::unsetenv("DVZEL_SECRET_OF_THE_CALLER");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->output.find("DVZEL_SECRET_OF_THE_CALLER"), std::string::npos) << ran->output;
    EXPECT_NE(ran->output.find("PATH="), std::string::npos);
}

TEST(ProgramRunTest, OutputIsBoundedAndAHangingToolIsKilled) {
    platform::Result<platform::ProgramOutcome> loud =
        platform::RunProgram("/bin/sh", {"-c", "head -c 100000 /dev/zero"}, 10s, 1000);
    ASSERT_TRUE(loud);
    EXPECT_EQ(loud->output.size(), 1000u);
    EXPECT_EQ(loud->exitCode, 0);

    const auto started = std::chrono::steady_clock::now();
    platform::Result<platform::ProgramOutcome> hung = platform::RunProgram("/bin/sleep", {"30"}, 300ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().code(), ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(ProgramRunTest, AMissingOrRelativeProgramIsAnError) {
    EXPECT_EQ(platform::RunProgram("/nonexistent/tool", {}, 1s).error().code(), ENOENT);
    EXPECT_EQ(platform::RunProgram("sh", {}, 1s).error().code(), EINVAL);
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "relative/bin:/nonexistent:/bin", 1);
    // The first two entries yield no sh, so the search goes on to the third.
    EXPECT_EQ(platform::FindProgramOnPath("sh").value_or(""), "/bin/sh");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(platform::FindProgramOnPath("../sh"));
    EXPECT_FALSE(platform::FindProgramOnPath("dvzel-no-such-tool"));
}

}  // namespace
