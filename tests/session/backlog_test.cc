// The bounds of the messages a page may have waiting, and the tally of what
// all connections hold, which must come back to zero whatever way a queue
// is emptied.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/session/input_backlog.h"
#include "broker/session/reply_queue.h"

namespace dvtest {
namespace {

PageInput Text(std::string bytes) { return PageInput{PageInput::Kind::Text, std::move(bytes)}; }

TEST(InputBacklogTest, KeepsInputsInOrderWithinItsBounds) {
    InputBacklog backlog;
    ASSERT_TRUE(backlog.Push(Text("first")));
    ASSERT_TRUE(backlog.Push(PageInput{PageInput::Kind::Binary, std::string("\0\1", 2)}));
    EXPECT_EQ(backlog.Pop().bytes, "first");
    const PageInput binary = backlog.Pop();
    EXPECT_EQ(binary.kind, PageInput::Kind::Binary);
    EXPECT_EQ(binary.bytes, std::string("\0\1", 2));
    EXPECT_TRUE(backlog.empty());

    for (std::size_t i = 0; i < BacklogLimits::kWaitingMessages; ++i) ASSERT_TRUE(backlog.Push(Text("m")));
    EXPECT_FALSE(backlog.Push(Text("one too many")));
    EXPECT_EQ(backlog.size(), BacklogLimits::kWaitingMessages);
    backlog.Clear();

    const std::string half(BacklogLimits::kWaitingBytes / 2, 'x');
    ASSERT_TRUE(backlog.Push(Text(half)));
    ASSERT_TRUE(backlog.Push(Text(half)));
    EXPECT_FALSE(backlog.Push(Text("y")));
    EXPECT_EQ(backlog.bytes(), BacklogLimits::kWaitingBytes);
}

TEST(InputBacklogTest, TheTallyFollowsEveryQueueThatCountsIntoIt) {
    ByteTally tally;
    {
        ReplyQueue replies;
        replies.Push("before");  // held before the queue counts: added when it begins to
        replies.CountInto(&tally);
        EXPECT_EQ(tally.bytes(), 6u);
        std::optional<InputBacklog> backlog(std::in_place);
        backlog->CountInto(&tally);
        backlog->Push(Text("waiting"));
        replies.Push("reply");
        EXPECT_EQ(tally.bytes(), 6u + 7u + 5u);
        EXPECT_EQ(replies.Pop(), "before");
        EXPECT_EQ(tally.bytes(), 7u + 5u);
        backlog.reset();  // a connection that goes with messages waiting
        EXPECT_EQ(tally.bytes(), 5u);
        replies.Push(std::string(ReplyQueue::kMaxBytes, 'z'));  // refused: not counted
        EXPECT_EQ(tally.bytes(), 5u);
    }
    EXPECT_EQ(tally.bytes(), 0u);
}

}  // namespace
}  // namespace dvtest
