/*
 * Runs HasSanitizerReport over a table of sample standard error texts, one test per row, and
 * compares its answer with the row's expected one. No broker is started, so a wrong marker shows
 * up here rather than as a sanitizer report missed by the integration tests.
 */
#include "tests/support/broker_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace dvtest {
namespace {

struct StderrCase {
    const char* name;
    const char* text;
    bool report;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name
// instead of its raw bytes.
void PrintTo(const StderrCase& c, std::ostream* out) { *out << c.name; }

// The first lines each sanitizer writes, as the runtimes print them, and
// ordinary broker output that must not be taken for a report.
const StderrCase kStderrCases[] = {
    {"empty", "", false},
    {"broker_log", "[3] session 1 closed\nstopping\n", false},
    {"asan", "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020", true},
    {"lsan", "==12==ERROR: LeakSanitizer: detected memory leaks", true},
    {"ubsan", "broker/x.cc:10:5: runtime error: signed integer overflow", true},
    {"tsan_race", "==================\nWARNING: ThreadSanitizer: data race (pid=42)\n", true},
    {"tsan_lock_order", "WARNING: ThreadSanitizer: lock-order-inversion (potential deadlock)", true},
    {"tsan_fatal", "FATAL: ThreadSanitizer: unexpected memory mapping 0x7f00-0x7f10", true},
    {"word_only", "a ThreadSanitizer build is in use\n", false},
};

class SanitizerReport : public testing::TestWithParam<StderrCase> {};

TEST_P(SanitizerReport, IsRecognisedInBrokerStderr) {
    EXPECT_EQ(HasSanitizerReport(GetParam().text), GetParam().report) << GetParam().text;
}

// The row's name becomes the test name's suffix, as in "/tsan_race", so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stderr, SanitizerReport, testing::ValuesIn(kStderrCases),
                         [](const testing::TestParamInfo<StderrCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dvtest
