// The pipe server with real pipe clients: every kind of request, the fixed
// replies byte for byte, hostile and silent clients, and the relay through a
// callback proxy that the test answers in place of the page.
#include "broker/bridge/pipe_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/meta_handoff.h"
#include "platform/pipe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_prefix.h"

namespace {

using namespace std::chrono_literals;
using platform::PipeStatus;

constexpr auto kHangGuard = 20s;
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

std::vector<std::string> Messages(const std::vector<dvtest::LogLine>& lines) {
    std::vector<std::string> messages;
    for (const dvtest::LogLine& line : lines) messages.push_back(line.message);
    return messages;
}

bool Contains(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// A running server with short time-outs, in a prefix of its own, relaying
// to a proxy that allows https://app.example.test/api/.
class PipeServerTest : public ::testing::Test {
protected:
    static constexpr PipeServerTimeouts kTimeouts{200ms, 1s, 300ms, 50ms};

    void SetUp() override {
        proxy_.SetAllowedOrigin("https://app.example.test");
        proxy_.AddAllowedPath("/api/");
        ASSERT_TRUE(server_.Start());
    }

    // One request, one reply.
    std::string Call(std::string_view request) { return CallServer(server_, request); }

    static std::string CallServer(const DvPipeServer& server, std::string_view request) {
        std::string reply;
        EXPECT_EQ(platform::CallPipe(server.GetPipeName(), request, reply, kHangGuard), PipeStatus::Ok) << request;
        return reply;
    }

    // Runs `action` with a server of its own and returns what was logged
    // until that server's clients were all served (it is destroyed at the
    // end, which waits for them).
    std::vector<std::string> LoggedWithServer(const std::function<void(DvPipeServer&)>& action) {
        return Messages(dvtest::LoggedBy([&] {
            DvPipeServer server(proxy_, handoff_, kTimeouts);
            ASSERT_TRUE(server.Start());
            action(server);
        }));
    }

    // Takes the next request that the server queued for the page.
    CallbackRequest NextQueued() {
        CallbackRequest request;
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!proxy_.DequeueRequest(request) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return request;
    }

    dvtest::TempPrefix prefix_;
    DvCallbackProxy proxy_{300ms};
    MetaHandoff handoff_;
    DvPipeServer server_{proxy_, handoff_, kTimeouts};
};

TEST_F(PipeServerTest, NameIsNewForEveryServerAndKeptWhileRunning) {
    const std::string name = server_.GetPipeName();
    EXPECT_EQ(name.size(), 57u);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\\\\\.\\pipe\\DvZelBroker_)" + std::string("[0-9a-f-]{36}"))))
        << name;
    EXPECT_TRUE(std::regex_match(name.substr(21), kUuid));
    EXPECT_TRUE(server_.Start());
    EXPECT_EQ(server_.GetPipeName(), name);

    DvPipeServer other(proxy_, handoff_, kTimeouts);
    EXPECT_EQ(other.GetPipeName(), "");
    ASSERT_TRUE(other.Start());
    EXPECT_NE(other.GetPipeName(), name);
}

TEST_F(PipeServerTest, StopEndsListeningOnceAndRemovesThePipe) {
    const std::string name = server_.GetPipeName();
    EXPECT_EQ(Call(R"({"type":"exe_closing"})"), R"({"result":"ok"})");
    const auto messages = Messages(dvtest::LoggedBy([this] {
        server_.Stop();
        server_.Stop();
    }));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "DvPipeServer::Stop"), 1);
    EXPECT_TRUE(Contains(messages, "DvPipeServer::ListenThread ended"));
    std::string reply;
    int error = 0;
    EXPECT_EQ(platform::CallPipe(name, "{}", reply, kHangGuard, &error), PipeStatus::Failed);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(server_.GetPipeName(), name);
}

struct ReplyCase {
    const char* name;
    std::string request;
    std::string reply;
};

TEST_F(PipeServerTest, FixedRepliesToMalformedAndSimpleRequests) {
    // Exactly 65535 bytes of a valid request.
    std::string longest = R"({"type":"exe_closing","body":")";
    longest += std::string(65535 - longest.size() - 2, 'b') + "\"}";
    const ReplyCase cases[] = {
        {"not JSON", "hello", R"({"error":"JSON parse failed"})"},
        {"truncated", R"({"type":"exe_clo)", R"({"error":"JSON parse failed"})"},
        {"invalid UTF-8", "{\"url\":\"\xff\"}", R"({"error":"JSON parse failed"})"},
        {"array", "[1,2]", R"({"error":"invalid request"})"},
        {"text", R"("exe_closing")", R"({"error":"invalid request"})"},
        {"null", "null", R"({"error":"invalid request"})"},
        {"type not a text", R"({"type":5})", R"({"error":"invalid request"})"},
        {"url an object", R"({"url":{"a":1}})", R"({"error":"invalid request"})"},
        {"method null", R"({"url":"https://app.example.test/api/","method":null})", R"({"error":"invalid request"})"},
        {"contentType an array", R"({"type":"meta_wait","contentType":[]})", R"({"error":"invalid request"})"},
        {"closing notice", R"({"type":"exe_closing"})", R"({"result":"ok"})"},
        {"text after a NUL is ignored", std::string("{\"type\":\"exe_closing\"}\0garbage", 30), R"({"result":"ok"})"},
        {"longest request", longest, R"({"result":"ok"})"},
        {"one byte too long", longest + " ", R"({"error":"message too long"})"},
        {"meta wait without metadata", R"({"type":"meta_wait"})", R"({"result":"error","error":"meta_wait timeout"})"},
    };
    for (const ReplyCase& c : cases) EXPECT_EQ(Call(c.request), c.reply) << c.name;
}

TEST_F(PipeServerTest, FixedRepliesHaveTheirDocumentedLengths) {
    EXPECT_EQ(Call("x").size(), 29u);
    EXPECT_EQ(Call(R"({"type":"exe_closing"})").size(), 15u);
    EXPECT_EQ(Call(R"({"type":"meta_wait"})").size(), 46u);
    proxy_.AddAllowedPath("/slow/");
    EXPECT_EQ(Call(R"({"url":"https://app.example.test/slow/"})").size(), 28u);
}

TEST_F(PipeServerTest, SilentAndVanishingClientsGetNoReplyAndListeningGoesOn) {
    const auto messages = LoggedWithServer([this](DvPipeServer& server) {
        // Connects and says nothing: dropped after the read time-out.
        platform::PipeConnection silent;
        ASSERT_EQ(platform::ConnectPipe(server.GetPipeName(), silent), PipeStatus::Ok);
        std::string reply;
        EXPECT_EQ(silent.ReadMessage(reply, 100, kHangGuard), PipeStatus::Closed);

        // Sends an empty message, or a NUL first.
        for (const std::string& request : {std::string(), std::string(1, '\0')}) {
            platform::PipeConnection empty;
            ASSERT_EQ(platform::ConnectPipe(server.GetPipeName(), empty), PipeStatus::Ok);
            ASSERT_EQ(empty.WriteMessage(request, kHangGuard), PipeStatus::Ok);
            EXPECT_EQ(empty.ReadMessage(reply, 100, kHangGuard), PipeStatus::Closed);
        }

        // Connects and drops at once, many times.
        for (int i = 0; i < 20; ++i) {
            platform::PipeConnection dropped;
            ASSERT_EQ(platform::ConnectPipe(server.GetPipeName(), dropped), PipeStatus::Ok);
        }

        // Asks for a callback and goes before the page answers.
        {
            platform::PipeConnection gone;
            ASSERT_EQ(platform::ConnectPipe(server.GetPipeName(), gone), PipeStatus::Ok);
            ASSERT_EQ(gone.WriteMessage(R"({"url":"https://app.example.test/api/gone"})", kHangGuard), PipeStatus::Ok);
        }
        const CallbackRequest queued = NextQueued();
        proxy_.SetResponse({queued.requestId, 200, "late", ""});

        EXPECT_EQ(CallServer(server, R"({"type":"exe_closing"})"), R"({"result":"ok"})");
    });
    EXPECT_TRUE(Contains(messages, "DvPipeServer::HandleClient ReadFile timeout"));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "DvPipeServer::HandleClient ReadFile 0 bytes"), 22);
}

// The lowest descriptor number that is not open: with the limit set to it,
// the process can open nothing more.
rlim_t LowestFreeDescriptor() {
    for (int fd = 0;; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) return static_cast<rlim_t>(fd);
    }
}

TEST_F(PipeServerTest, ListeningGoesOnAfterRunningOutOfDescriptors) {
    const auto messages = LoggedWithServer([](DvPipeServer& server) {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // Room for the client's socket and nothing more, so the server
        // cannot accept it for a while.
        rlimit exhausted = saved;
        exhausted.rlim_cur = LowestFreeDescriptor() + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
        platform::PipeConnection client;
        const PipeStatus connected = platform::ConnectPipe(server.GetPipeName(), client);
        if (connected == PipeStatus::Ok) {
            EXPECT_EQ(client.WriteMessage(R"({"type":"exe_closing"})", kHangGuard), PipeStatus::Ok);
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_EQ(connected, PipeStatus::Ok);
        std::string reply;
        EXPECT_EQ(client.ReadMessage(reply, 100, kHangGuard), PipeStatus::Ok);
        EXPECT_EQ(reply, R"({"result":"ok"})");
    });
    EXPECT_TRUE(Contains(messages, "DvPipeServer::ListenThread accept failed: 24, retrying..."));
}

TEST_F(PipeServerTest, ClosingNoticeIsQueuedForThePage) {
    EXPECT_EQ(Call(R"({"type":"exe_closing","url":"ignored"})"), R"({"result":"ok"})");
    const CallbackRequest notice = NextQueued();
    EXPECT_EQ(notice.requestId, "exe_closing");
    EXPECT_EQ(notice.method, "CLOSE");
    EXPECT_EQ(notice.url, "");
    EXPECT_EQ(notice.body, "");
    EXPECT_EQ(notice.contentType, "");
}

TEST_F(PipeServerTest, MetaWaitIsAnsweredOncePerPublishedPath) {
    // Published before the wait: answered at once, and only once.
    handoff_.Publish("/tmp/first.meta");
    const auto messages = LoggedWithServer([](DvPipeServer& server) {
        EXPECT_EQ(CallServer(server, R"({"type":"meta_wait"})"), R"({"metaPath":"/tmp/first.meta","result":"ok"})");
        EXPECT_EQ(CallServer(server, R"({"type":"meta_wait"})"), R"({"result":"error","error":"meta_wait timeout"})");
    });
    EXPECT_TRUE(Contains(messages, "DvPipeServer::HandleClient meta_wait already ready path=[/tmp/first.meta]"));
    EXPECT_TRUE(Contains(messages, "DvPipeServer::HandleClient meta_wait timeout"));

    // Waiting first: answered when the path comes.
    DvPipeServer patient(proxy_, handoff_, {200ms, 1s, kHangGuard, 50ms});
    ASSERT_TRUE(patient.Start());
    std::string reply;
    std::thread waiter([&] {
        EXPECT_EQ(platform::CallPipe(patient.GetPipeName(), R"({"type":"meta_wait"})", reply, kHangGuard),
                  PipeStatus::Ok);
    });
    std::this_thread::sleep_for(50ms);
    handoff_.Publish("/tmp/second ü.meta");
    waiter.join();
    EXPECT_EQ(reply, R"({"metaPath":"/tmp/second ü.meta","result":"ok"})");
}

TEST(MetaHandoffTest, OnePathReachesOneOfTwoWaiters) {
    MetaHandoff handoff;
    std::vector<MetaHandoff::Delivery> deliveries(2);
    std::thread first([&] { deliveries[0] = handoff.Take(500ms); });
    std::thread second([&] { deliveries[1] = handoff.Take(500ms); });
    std::this_thread::sleep_for(50ms);
    handoff.Publish("/tmp/only.meta");
    first.join();
    second.join();
    EXPECT_NE(deliveries[0].delivered, deliveries[1].delivered);
    const auto& winner = deliveries[0].delivered ? deliveries[0] : deliveries[1];
    EXPECT_EQ(winner.metaPath, "/tmp/only.meta");
    // The later of two publications replaces the earlier.
    handoff.Publish("/tmp/a");
    handoff.Publish("/tmp/b");
    EXPECT_EQ(handoff.Take(0ms).metaPath, "/tmp/b");
    EXPECT_FALSE(handoff.Take(0ms).delivered);
}

TEST_F(PipeServerTest, CallbackIsRelayedWithDefaultsAndAnsweredInMemberOrder) {
    std::string reply;
    std::thread runtime([&] { reply = Call(R"({"url":"https://app.example.test/api/print?x=1"})"); });
    const CallbackRequest request = NextQueued();
    EXPECT_TRUE(std::regex_match(request.requestId, kUuid)) << request.requestId;
    EXPECT_EQ(request.url, "https://app.example.test/api/print?x=1");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
    proxy_.SetResponse({request.requestId, -7, "Grüße \"quoted\"", "partial"});
    runtime.join();
    EXPECT_EQ(reply, R"({"body":"Grüße \"quoted\"","error":"partial","httpStatus":-7,"requestId":")" +
                         request.requestId + "\"}");
}

TEST_F(PipeServerTest, RefusedUrlGetsAFreshIdAndIsNeverQueued) {
    const std::string refused[] = {
        R"({"url":"https://evil.example.test/api/"})",
        R"({"url":"https://app.example.test/admin"})",
        R"({"type":"EXE_CLOSING"})",
        R"({})",
    };
    std::vector<std::string> ids;
    for (const std::string& request : refused) {
        const std::string reply = Call(request);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(reply, match, std::regex(R"re(\{"error":"URL not allowed","requestId":"(.*)"\})re")))
            << reply;
        EXPECT_TRUE(std::regex_match(match[1].str(), kUuid));
        ids.push_back(match[1].str());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_FALSE(proxy_.HasPendingRequests());
}

TEST_F(PipeServerTest, UnansweredCallbackTimesOut) {
    EXPECT_EQ(Call(R"({"url":"https://app.example.test/api/x","method":"POST","body":"a=1"})"),
              R"({"error":"callback timeout"})");
    // The request stays queued for the page.
    EXPECT_EQ(NextQueued().body, "a=1");
}

TEST_F(PipeServerTest, ClientsAreServedAtTheSameTime) {
    constexpr int kClients = 16;
    std::vector<std::string> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            replies[i] = Call(R"({"url":"https://app.example.test/api/)" + std::to_string(i) + R"("})");
        });
    }
    // All are waiting before any is answered; answers go in reverse order.
    std::vector<CallbackRequest> queued;
    for (int i = 0; i < kClients; ++i) queued.push_back(NextQueued());
    for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
        proxy_.SetResponse({it->requestId, 200, it->url, ""});
    }
    for (std::thread& client : clients) client.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_NE(replies[i].find("\"body\":\"https://app.example.test/api/" + std::to_string(i) + "\""),
                  std::string::npos)
            << replies[i];
    }
}

}  // namespace
