// The bounds of a connection's reply queue.
#include <gtest/gtest.h>

#include <string>

#include "broker/session/reply_queue.h"

namespace dvtest {
namespace {

TEST(ReplyQueueTest, KeepsRepliesInOrderUntilABoundIsReached) {
    ReplyQueue queue;
    for (std::size_t i = 0; i < ReplyQueue::kMaxReplies; ++i) ASSERT_TRUE(queue.Push(std::to_string(i)));
    // A refused reply displaces nothing: the size stays at the bound and the oldest reply, "0", is
    // still the next one out.
    EXPECT_FALSE(queue.Push("one too many"));
    EXPECT_EQ(queue.size(), ReplyQueue::kMaxReplies);
    EXPECT_EQ(queue.Pop(), "0");
    EXPECT_EQ(queue.Pop(), "1");
    // Room again once replies have gone, and only for as many.
    EXPECT_TRUE(queue.Push("again"));
    EXPECT_TRUE(queue.Push("and again"));
    EXPECT_FALSE(queue.Push("one too many"));
    // Clearing has to reset the byte count too, or bytes of replies already gone would use up room
    // for later ones.
    queue.Clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_TRUE(queue.Push("after clearing"));
}

TEST(ReplyQueueTest, BytesAreBoundedAndFreedAsRepliesGo) {
    ReplyQueue queue;
    // Two halves add up to exactly kMaxBytes only while it is even; with an odd bound one byte
    // would stay free and "y" would fit.
    const std::string half(ReplyQueue::kMaxBytes / 2, 'x');
    ASSERT_TRUE(queue.Push(half));
    ASSERT_TRUE(queue.Push(half));
    EXPECT_FALSE(queue.Push("y"));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.Pop(), half);
    EXPECT_TRUE(queue.Push("y"));
    // One half and "y" are still held, so this reply would bring the total to kMaxBytes * 3 / 2 +
    // 1.
    EXPECT_FALSE(queue.Push(std::string(ReplyQueue::kMaxBytes, 'z')));
    EXPECT_EQ(queue.size(), 2u);
}

}  // namespace
}  // namespace dvtest
