// Debugger output (standard error) and console (standard output): one line
// per call, a line feed added only when missing.
#include "platform/debug_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/platform/capture_fd.h"

namespace {

TEST(TextOutput, DebugOutputAddsLineFeedOnlyWhenMissing) {
    dvtest::CaptureFd capture(STDERR_FILENO);
    platform::DebugOutput("first");
    platform::DebugOutput("second\n");
    platform::DebugOutput("");
    // The explicit length of 10 keeps the bytes after the NUL, which a plain C string would drop.
    // The expected text is 6 + 7 + 1 + 11 = 25 bytes, the single byte being the line feed for the
    // empty call.
    platform::DebugOutput(std::string("nul\0inside", 10));
    EXPECT_EQ(capture.Text(), std::string("first\nsecond\n\nnul\0inside\n", 25));
}

TEST(TextOutput, DebugLinesFromThreadsDoNotInterleave) {
    const std::string a(3000, 'a');
    const std::string b(3000, 'b');
    dvtest::CaptureFd capture(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (const std::string* text : {&a, &b, &a, &b}) {
        threads.emplace_back([text] {
            for (int i = 0; i < 50; ++i) platform::DebugOutput(*text);
        });
    }
    // Joining must come before Text, which restores the descriptor: a thread still writing would
    // then miss the capture.
    for (std::thread& t : threads) t.join();
    const std::string all = capture.Text();
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < all.size(); ++lines) {
        const std::size_t end = all.find('\n', pos);
        // Must stop the test on failure: npos + 1 wraps to 0, and the loop would start over
        // without end.
        ASSERT_NE(end, std::string::npos);
        const std::string line = all.substr(pos, end - pos);
        ASSERT_TRUE(line == a || line == b) << "mixed line at byte " << pos;
        pos = end + 1;
    }
    // Four threads with 50 calls each; a lower count means lost lines.
    EXPECT_EQ(lines, 200u);
}

TEST(TextOutput, ConsoleOutputAlwaysAddsLineFeed) {
    dvtest::CaptureFd capture(STDOUT_FILENO);
    platform::ConsoleOutput("one");
    // Unlike DebugOutput, a text already ending in a line feed gets another, leaving an empty
    // line.
    platform::ConsoleOutput("two\n");
    EXPECT_EQ(capture.Text(), "one\ntwo\n\n");
}

TEST(TextOutput, CurrentProcessIdIsOurs) { EXPECT_EQ(platform::CurrentProcessId(), getpid()); }

}  // namespace
