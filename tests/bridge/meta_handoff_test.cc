// The metadata hand-off: one slot per session, each path delivered once, and
// waiters released when their session ends.
#include "broker/bridge/meta_handoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Delivery = MetaHandoff::Delivery;

constexpr auto kHangGuard = 20s;
// With these values it is 5s. A Take given the full 20s that returns in under 5s was released
// early and did not time out, with plenty of slack for a slow machine.
constexpr auto kPromptly = kHangGuard / 4;

constexpr SessionId kPage = 1;
constexpr SessionId kOther = 2;
constexpr SessionId kNeverOpened = 3;

// The hand-off is captured by reference, so it must outlive the returned future. Each test
// declares it before its futures, which are thus destroyed first, and the destructor of a future
// from std::async blocks until its Take has returned.
std::future<Delivery> TakeLater(MetaHandoff& handoff, SessionId session, std::chrono::milliseconds timeout) {
    return std::async(std::launch::async, [&handoff, session, timeout] { return handoff.Take(session, timeout); });
}

TEST(MetaHandoffTest, OnePathReachesOneOfTwoWaiters) {
    MetaHandoff handoff;
    handoff.OpenSession(kPage);
    auto first = TakeLater(handoff, kPage, 500ms);
    auto second = TakeLater(handoff, kPage, 500ms);
    // Gives both threads time to be waiting. Were the path published before either Take began, the
    // winner would find it ready and the check of waited below would fail.
    std::this_thread::sleep_for(50ms);
    handoff.Publish(kPage, "/tmp/only.meta");
    const Delivery deliveries[] = {first.get(), second.get()};
    // Unequal flags mean exactly one waiter got the path. The loser's get() returns once its 500ms
    // run out.
    EXPECT_NE(deliveries[0].delivered, deliveries[1].delivered);
    const Delivery& winner = deliveries[0].delivered ? deliveries[0] : deliveries[1];
    EXPECT_EQ(winner.metaPath, "/tmp/only.meta");
    EXPECT_TRUE(winner.waited);
    // The later of two publications replaces the earlier.
    handoff.Publish(kPage, "/tmp/a");
    handoff.Publish(kPage, "/tmp/b");
    const Delivery ready = handoff.Take(kPage, 0ms);
    EXPECT_EQ(ready.metaPath, "/tmp/b");
    EXPECT_FALSE(ready.waited);
    // The Take above emptied the slot, and the replaced "/tmp/a" is not queued behind "/tmp/b".
    EXPECT_FALSE(handoff.Take(kPage, 0ms).delivered);
}

TEST(MetaHandoffTest, EachSessionTakesOnlyWhatItsOwnPagePublished) {
    MetaHandoff handoff;
    handoff.OpenSession(kPage);
    handoff.OpenSession(kOther);

    auto other = TakeLater(handoff, kOther, 300ms);
    std::this_thread::sleep_for(50ms);
    handoff.Publish(kPage, "/tmp/page.meta");
    // Publishing for kPage must not satisfy this wait, so it runs its full 300ms. sessionOpen then
    // tells a plain time-out from a session that has ended.
    const Delivery missed = other.get();
    EXPECT_FALSE(missed.delivered);
    EXPECT_TRUE(missed.sessionOpen);
    EXPECT_EQ(missed.metaPath, "");

    const Delivery mine = handoff.Take(kPage, 0ms);
    EXPECT_TRUE(mine.delivered);
    EXPECT_EQ(mine.metaPath, "/tmp/page.meta");

    handoff.Publish(kOther, "/tmp/other.meta");
    EXPECT_FALSE(handoff.Take(kPage, 0ms).delivered);
    EXPECT_EQ(handoff.Take(kOther, 0ms).metaPath, "/tmp/other.meta");

    // A session that was never opened has no slot: what is published for it
    // is dropped, and a wait for it ends at once.
    handoff.Publish(kNeverOpened, "/tmp/nobody.meta");
    handoff.Publish(kNoSession, "/tmp/nobody.meta");
    for (const SessionId session : {kNeverOpened, kNoSession}) {
        const auto start = std::chrono::steady_clock::now();
        // The long time-out is deliberate: with a short one, a wait that ran to its end would also
        // pass the check for promptness.
        const Delivery none = handoff.Take(session, kHangGuard);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
        EXPECT_FALSE(none.delivered);
        EXPECT_FALSE(none.sessionOpen);
        EXPECT_EQ(none.metaPath, "");
    }
}

TEST(MetaHandoffTest, EndSessionReleasesItsWaitersAtOnceAndDropsItsPath) {
    MetaHandoff handoff;
    handoff.OpenSession(kPage);
    handoff.OpenSession(kOther);
    auto page = TakeLater(handoff, kPage, kHangGuard);
    auto other = TakeLater(handoff, kOther, kHangGuard);
    // Still pending after 50ms, so the release measured below comes from EndSession. The pause
    // also lets the waiter start waiting, which the check of waited relies on.
    EXPECT_EQ(page.wait_for(50ms), std::future_status::timeout);

    const auto start = std::chrono::steady_clock::now();
    handoff.EndSession(kPage);
    const Delivery ended = page.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    EXPECT_FALSE(ended.delivered);
    EXPECT_FALSE(ended.sessionOpen);
    EXPECT_TRUE(ended.waited);

    // Published after the end: nobody gets it.
    handoff.Publish(kPage, "/tmp/late.meta");
    // Publishing does not reopen an ended session.
    EXPECT_FALSE(handoff.Take(kPage, 0ms).sessionOpen);

    // The other session's waiter was not released by it.
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
    handoff.Publish(kOther, "/tmp/other.meta");
    const Delivery delivered = other.get();
    EXPECT_TRUE(delivered.delivered);
    EXPECT_TRUE(delivered.sessionOpen);
    EXPECT_EQ(delivered.metaPath, "/tmp/other.meta");

    // A path published but never taken goes with its session.
    handoff.Publish(kOther, "/tmp/untaken.meta");
    handoff.EndSession(kOther);
    const Delivery gone = handoff.Take(kOther, 0ms);
    EXPECT_FALSE(gone.delivered);
    EXPECT_EQ(gone.metaPath, "");
}

}  // namespace
