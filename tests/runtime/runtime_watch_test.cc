// The runtime watches with real processes: a runtime's end reaches its
// session, finished watches are joined as new ones start, and a stop ends
// the watches of runtimes still running, which run on.
#include "broker/session/runtime_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/bridge/page_mailbox.h"
#include "broker/bridge/session_router.h"
#include "tests/runtime/runtime_shell.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_prefix.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;
// A stop that should end at once ends well within this.
constexpr auto kPromptly = kHangGuard / 4;
constexpr SessionId kPage = 7;
constexpr SessionId kOtherPage = 8;

bool IsGone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

class RuntimeWatchesTest : public ::testing::Test {
protected:
    // A runtime as the launch starts it: known to the router as `session`'s,
    // then watched. Its process id.
    pid_t Launch(const std::string& script, SessionId session) {
        platform::ChildProcess runtime = dvtest::StartShell(script);
        const pid_t pid = runtime.pid();
        router_.RuntimeStarted(pid, session);
        EXPECT_TRUE(watches_->Watch(std::move(runtime), session));
        return pid;
    }

    // The next `count` events posted, or fewer when the hang guard passes.
    std::vector<PageEvent> Posted(std::size_t count) {
        std::vector<PageEvent> events;
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            for (PageEvent& event : mailbox_.TakeAll()) events.push_back(std::move(event));
            if (events.size() < count) std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(events.size(), count);
        return events;
    }

    dvtest::TempPrefix prefix_;
    PageMailbox mailbox_;
    SessionRouter router_;
    std::optional<RuntimeWatches> watches_{std::in_place, router_, mailbox_};
};

TEST_F(RuntimeWatchesTest, AnEndedRuntimeIsForgottenReapedAndPostedToItsSession) {
    const pid_t running = Launch("exec sleep 60", kOtherPage);
    const pid_t ending = Launch("exit 3", kPage);
    const std::vector<PageEvent> events = Posted(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PageEvent::Kind::RuntimeEnded);
    EXPECT_EQ(events[0].session, kPage);
    // Forgotten and reaped before the page hears of it.
    EXPECT_EQ(router_.RunningRuntimes(), 1u);
    EXPECT_TRUE(IsGone(ending));

    // The other runtime's end goes to its own page.
    EXPECT_EQ(router_.OwnerOf(running), kOtherPage);
    dvtest::KillAndReap(running);
    const std::vector<PageEvent> later = Posted(1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].session, kOtherPage);
    EXPECT_EQ(router_.RunningRuntimes(), 0u);
}

TEST_F(RuntimeWatchesTest, FinishedWatchesAreJoinedAsNewOnesStart) {
    // A long run of runtimes, one after another: the watches of those that
    // ended do not pile up.
    for (int i = 0; i < 40; ++i) {
        Launch("exit 0", kPage);
        ASSERT_EQ(Posted(1).size(), 1u) << "runtime " << i;
        // The last watch may still be finishing after its post.
        EXPECT_LE(watches_->size(), 2u) << "runtime " << i;
    }
}

TEST_F(RuntimeWatchesTest, StopLeavesRuntimesRunningAndNoThreadBehind) {
    const std::size_t threads = dvtest::ThreadCountBeforeStarting();
    std::vector<pid_t> running;
    for (int i = 0; i < 3; ++i) running.push_back(Launch("exec sleep 60", kPage));
    EXPECT_EQ(dvtest::ThreadCount(), threads + running.size());

    const auto start = std::chrono::steady_clock::now();
    watches_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    EXPECT_EQ(dvtest::ThreadCount(), threads);
    EXPECT_EQ(watches_->size(), 0u);
    // No end was reported: the runtimes run on, still this process's children.
    EXPECT_TRUE(mailbox_.TakeAll().empty());
    for (pid_t pid : running) EXPECT_TRUE(dvtest::IsRunningChild(pid)) << pid;

    // Stopped watches refuse a new runtime, which the router then forgets.
    platform::ChildProcess late = dvtest::StartShell("exec sleep 60");
    const pid_t latePid = late.pid();
    router_.RuntimeStarted(latePid, kPage);
    EXPECT_FALSE(watches_->Watch(std::move(late), kPage));
    EXPECT_EQ(router_.RunningRuntimes(), running.size());
    watches_.reset();

    running.push_back(latePid);
    for (pid_t pid : running) dvtest::KillAndReap(pid);
}

}  // namespace
