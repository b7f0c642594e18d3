// Result and Error: what a failure carries, and that a value held in a
// Result (an owned descriptor here) has exactly one owner on every path.
#include "platform/result.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace {

using platform::Error;
using platform::Result;

// Checks Error and Result with real descriptors and real errno values. OpenForTest turns an open
// into a Result, and IsOpenDescriptor asks the kernel whether a number is still open, so ownership
// is tested by its effect and not by what the wrapper says. The last tests cover results without a
// value, comparison with a plain value, and the abort on asking for the side a result does not
// hold.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A real open: the descriptor, or the open's errno as the error.
Result<platform::UniqueFd> OpenForTest(const char* path) {
    platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return Error::LastErrno(std::string("cannot open ") + path);
    return fd;
}

TEST(ErrorTest, TextAndCodeOfEachKind) {
    struct Case {
        const char* what;
        Error error;
        int code;
        std::string text;
    };
    // A description wins over the errno text, which steps in only when the description is empty.
    // With neither, the code is 0 and a fixed text is used.
    const Case cases[] = {
        {"errno with context", Error::FromErrno(ENOENT, "cannot open x"), ENOENT,
         std::string("cannot open x: ") + std::strerror(ENOENT)},
        {"errno alone", Error::FromErrno(EACCES), EACCES, std::strerror(EACCES)},
        {"described, with a code", Error::Described("the file is a symbolic link", ELOOP), ELOOP,
         "the file is a symbolic link"},
        {"described, no code", Error::Described("no signer"), 0, "no signer"},
        {"described, empty text", Error::Described("", EPERM), EPERM, std::strerror(EPERM)},
        {"nothing at all", Error::Described(""), 0, "unknown failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.text(), c.text);
    }
    // Set by hand so that the expected code is known; nothing may run before LastErrno that could
    // change errno.
    errno = EMFILE;
    const Error last = Error::LastErrno("accept");
    EXPECT_EQ(last.code(), EMFILE);
    EXPECT_EQ(last.text(), std::string("accept: ") + std::strerror(EMFILE));
}

TEST(ResultTest, HoldsTheValueOrTheErrorOfARealCall) {
    Result<platform::UniqueFd> missing = OpenForTest("/nonexistent/dvzel-result-test");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(missing.error().text(),
              std::string("cannot open /nonexistent/dvzel-result-test: ") + std::strerror(ENOENT));

    int raw = -1;
    {
        Result<platform::UniqueFd> opened = OpenForTest("/dev/null");
        ASSERT_TRUE(opened) << opened.error().text();
        // A plain copy of the number that owns nothing, so the descriptor can still be asked about
        // after its owners are gone.
        raw = opened->get();
        ASSERT_TRUE(IsOpenDescriptor(raw));
        // Moving the value out hands the descriptor on; the result keeps none.
        platform::UniqueFd taken = std::move(*opened);
        EXPECT_EQ(taken.get(), raw);
        EXPECT_FALSE(opened->is_open());
        // Ownership passes from taken into a second result, and the descriptor must stay open
        // through this move.
        Result<platform::UniqueFd> moved = std::move(taken);
        EXPECT_TRUE(IsOpenDescriptor(raw));
    }
    // Closed once, when its last owner went.
    EXPECT_FALSE(IsOpenDescriptor(raw));
}

TEST(ResultTest, VoidResultsAndComparisonWithAValue) {
    // A void result made without arguments is a success.
    const Result<void> done;
    EXPECT_TRUE(done);
    const Result<void> failed = Error::FromErrno(EIO, "write");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), EIO);

    const Result<int> seven = 7;
    const Result<int> error = Error::Described("no number");
    EXPECT_TRUE(seven == 7);
    EXPECT_FALSE(seven == 8);
    EXPECT_FALSE(error == 0);  // a failure equals no value
}

TEST(ResultDeathTest, AskingTheWrongSideAborts) {
    // In this style the child process starts the test binary afresh instead of continuing from a
    // bare fork, which is sturdier when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Result<int> failed = Error::Described("no number");
    // The empty pattern matches any message, so only the death itself is checked.
    EXPECT_DEATH((void)failed.value(), "");
    const Result<int> value = 1;
    EXPECT_DEATH((void)value.error(), "");
    const Result<void> done;
    EXPECT_DEATH((void)done.error(), "");
}

}  // namespace
