// The page mailbox: what many threads post comes out oldest first, and a post
// wakes a service loop that has nothing else to do.
#include "broker/bridge/page_mailbox.h"

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;

PageEvent RequestEvent(SessionId session, const std::string& id) {
    PageEvent event;
    event.kind = PageEvent::Kind::CallbackRequest;
    event.session = session;
    event.request.requestId = id;
    event.request.url = "https://app.example/" + id;
    return event;
}

TEST(PageMailboxTest, EverythingPostedComesOutOnceOldestFirst) {
    // Not opened: Post only queues.
    PageMailbox mailbox;
    EXPECT_TRUE(mailbox.TakeAll().empty());
    mailbox.Wake();

    constexpr int kPosters = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
        posters.emplace_back([&mailbox, poster] {
            const SessionId session = static_cast<SessionId>(poster + 1);
            for (int i = 0; i < kEach; ++i) {
                if (i % 100 == 99) {
                    PageEvent notice;
                    notice.kind = PageEvent::Kind::ClosingNotice;
                    notice.session = session;
                    mailbox.Post(notice);
                } else {
                    mailbox.Post(RequestEvent(session, std::to_string(i)));
                }
            }
        });
    }
    // Taken while the posters post, as the service thread does.
    std::vector<PageEvent> taken;
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (taken.size() < kPosters * kEach && std::chrono::steady_clock::now() < giveUp) {
        for (PageEvent& event : mailbox.TakeAll()) taken.push_back(std::move(event));
    }
    for (std::thread& poster : posters) poster.join();
    EXPECT_TRUE(mailbox.TakeAll().empty());
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kPosters * kEach));

    // Each poster's events in the order it posted them, none twice.
    std::map<SessionId, int> next;
    for (const PageEvent& event : taken) {
        int& expected = next[event.session];
        if (expected % 100 == 99) {
            EXPECT_EQ(event.kind, PageEvent::Kind::ClosingNotice) << "session " << event.session << " #" << expected;
        } else {
            EXPECT_EQ(event.kind, PageEvent::Kind::CallbackRequest);
            EXPECT_EQ(event.request.requestId, std::to_string(expected)) << "session " << event.session;
            EXPECT_EQ(event.request.url, "https://app.example/" + std::to_string(expected));
        }
        ++expected;
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kPosters));
    for (const auto& [session, count] : next) EXPECT_EQ(count, kEach) << "session " << session;
}

// A libwebsockets context that listens nowhere, served on a thread of its
// own; its protocol takes the mailbox's events whenever the wait is
// cancelled, as the broker's does. The mailbox is opened on the context
// while the loop runs and closed before the context goes.
class ServiceLoop {
public:
    explicit ServiceLoop(PageMailbox& served) : mailbox(served) {
        lws_set_log_level(LLL_ERR, nullptr);
        protocols_[0] = {"mailbox-test", &ServiceLoop::Callback, 0, 0, 0, nullptr, 0};
        protocols_[1] = {nullptr, nullptr, 0, 0, 0, nullptr, 0};
        lws_context_creation_info info{};
        info.port = CONTEXT_PORT_NO_LISTEN;
        info.protocols = protocols_;
        info.user = this;
        context_ = lws_create_context(&info);
        if (context_ == nullptr) return;
        mailbox.Open(context_);
        thread_ = std::thread([this] {
            while (!stop_.load()) lws_service(context_, 0);
        });
    }
    ~ServiceLoop() {
        if (context_ == nullptr) return;
        stop_ = true;
        // Not through the mailbox, which a test may have closed.
        lws_cancel_service(context_);
        thread_.join();
        mailbox.Close();
        lws_context_destroy(context_);
    }
    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;

    bool running() const { return context_ != nullptr; }

    // Waits until `count` events have been taken by the loop.
    std::vector<PageEvent> WaitForTaken(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(lock_);
        takenSignal_.wait_for(lock, limit, [&] { return taken_.size() >= count; });
        return taken_;
    }

    // Waits until the loop has been woken `count` times in all.
    bool WaitForWakes(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(lock_);
        return takenSignal_.wait_for(lock, limit, [&] { return wakes_ >= count; });
    }
    std::size_t wakes() {
        std::lock_guard<std::mutex> lock(lock_);
        return wakes_;
    }

    PageMailbox& mailbox;

private:
    static int Callback(lws* wsi, lws_callback_reasons reason, void*, void*, std::size_t) {
        if (reason != LWS_CALLBACK_EVENT_WAIT_CANCELLED) return 0;
        auto* self = static_cast<ServiceLoop*>(lws_context_user(lws_get_context(wsi)));
        std::vector<PageEvent> events = self->mailbox.TakeAll();
        std::lock_guard<std::mutex> lock(self->lock_);
        ++self->wakes_;
        for (PageEvent& event : events) self->taken_.push_back(std::move(event));
        self->takenSignal_.notify_all();
        return 0;
    }

    lws_protocols protocols_[2];
    lws_context* context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable takenSignal_;
    std::vector<PageEvent> taken_;
    std::size_t wakes_ = 0;
};

TEST(PageMailboxTest, PostWakesAnIdleServiceLoop) {
    PageMailbox mailbox;
    ServiceLoop loop(mailbox);
    ASSERT_TRUE(loop.running());
    // Let the loop fall asleep with nothing to do.
    std::this_thread::sleep_for(100ms);

    loop.mailbox.Post(RequestEvent(1, "first"));
    std::vector<PageEvent> taken = loop.WaitForTaken(1, kHangGuard);
    ASSERT_EQ(taken.size(), 1u) << "the idle service loop was not woken";
    EXPECT_EQ(taken[0].request.requestId, "first");

    std::this_thread::sleep_for(100ms);
    for (const char* id : {"a", "b", "c"}) loop.mailbox.Post(RequestEvent(2, id));
    taken = loop.WaitForTaken(4, kHangGuard);
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[1].request.requestId, "a");
    EXPECT_EQ(taken[2].request.requestId, "b");
    EXPECT_EQ(taken[3].request.requestId, "c");
    EXPECT_EQ(taken[3].session, 2u);

    // A wake with nothing posted, as for a stop request.
    std::this_thread::sleep_for(100ms);
    const std::size_t wakes = loop.wakes();
    mailbox.Wake();
    EXPECT_TRUE(loop.WaitForWakes(wakes + 1, kHangGuard)) << "Wake did not wake the idle service loop";
    EXPECT_EQ(loop.WaitForTaken(5, 0ms).size(), 4u);
}

// Detached threads hold the mailbox beyond the service loop's end: once
// closed, the mailbox still queues but reaches for no context, which may be
// destroyed by then.
TEST(PageMailboxTest, ClosedMailboxQueuesAndWakesNobody) {
    PageMailbox mailbox;
    ServiceLoop loop(mailbox);
    ASSERT_TRUE(loop.running());
    mailbox.Post(RequestEvent(1, "served"));
    ASSERT_EQ(loop.WaitForTaken(1, kHangGuard).size(), 1u);

    mailbox.Close();
    mailbox.Post(RequestEvent(3, "kept"));
    mailbox.Wake();
    EXPECT_EQ(loop.WaitForTaken(2, 300ms).size(), 1u) << "the service loop was woken through a closed mailbox";
    const std::vector<PageEvent> kept = mailbox.TakeAll();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].session, 3u);
    EXPECT_EQ(kept[0].request.requestId, "kept");
}

}  // namespace
