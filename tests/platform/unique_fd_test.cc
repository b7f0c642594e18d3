// UniqueFd: a descriptor is closed exactly once, by the owner that holds it
// last; release hands it on unclosed; reset keeps errno; Close reports.
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

using platform::UniqueFd;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor: the reading end of a pipe whose other end is closed.
int NewDescriptor() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    ::close(ends[1]);
    return ends[0];
}

TEST(UniqueFd, TheLastOwnerClosesOnce) {
    const int fd = NewDescriptor();
    ASSERT_GE(fd, 0);
    {
        UniqueFd first(fd);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.is_open());
        EXPECT_EQ(first.get(), -1);
        UniqueFd third;
        third = std::move(second);
        EXPECT_FALSE(second.is_open());
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(IsOpen(fd));
    }
    EXPECT_FALSE(IsOpen(fd));
}

TEST(UniqueFd, ReplacingClosesTheOldOneAndKeepsErrno) {
    const int old = NewDescriptor();
    const int next = NewDescriptor();
    ASSERT_GE(old, 0);
    ASSERT_GE(next, 0);
    UniqueFd owner(old);
    errno = ENOSPC;  // a failure the caller is still to report
    owner.reset(next);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(IsOpen(old));
    EXPECT_TRUE(IsOpen(next));
    owner = UniqueFd();
    EXPECT_FALSE(IsOpen(next));
    EXPECT_FALSE(UniqueFd(-7).is_open());
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOnUnclosed) {
    const int fd = NewDescriptor();
    ASSERT_GE(fd, 0);
    int released = -1;
    {
        UniqueFd owner(fd);
        released = owner.release();
        EXPECT_FALSE(owner.is_open());
    }
    EXPECT_EQ(released, fd);
    EXPECT_TRUE(IsOpen(fd));
    ::close(fd);
}

TEST(UniqueFd, CloseReportsAFailureAndHoldsNothingAfterwards) {
    UniqueFd owner(NewDescriptor());
    ASSERT_TRUE(owner.is_open());
    EXPECT_TRUE(owner.Close());
    EXPECT_FALSE(owner.is_open());
    EXPECT_TRUE(owner.Close());  // nothing held: nothing to fail

    // A descriptor closed behind the owner's back: the error comes back once.
    const int fd = NewDescriptor();
    ASSERT_GE(fd, 0);
    UniqueFd stale(fd);
    ::close(fd);
    errno = 0;
    EXPECT_FALSE(stale.Close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(stale.is_open());
}

}  // namespace
