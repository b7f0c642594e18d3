// The pipe server with real pipe clients: every kind of request, the fixed
// replies byte for byte, hostile, silent and vanishing clients, the session
// each request belongs to, and the relay through a callback proxy that the
// test answers in place of the page.
#include "broker/bridge/pipe_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/meta_handoff.h"
#include "broker/bridge/page_mailbox.h"
#include "broker/bridge/session_router.h"
#include "platform/pipe.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_prefix.h"

namespace {

using namespace std::chrono_literals;
using platform::PipeStatus;
using Answer = DvCallbackProxy::Answer;

constexpr auto kHangGuard = 20s;
// A wait that should end at once ends well within this.
constexpr auto kPromptly = kHangGuard / 4;
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
const std::regex kUrlNotAllowed(R"re(\{"error":"URL not allowed","requestId":"(.*)"\})re");

constexpr const char* kMetaTimeout = R"({"result":"error","error":"meta_wait timeout"})";
constexpr const char* kCallbackTimeout = R"({"error":"callback timeout"})";

// The page whose session is active, and a page that launched a runtime.
constexpr SessionId kPage = 1;
constexpr SessionId kRuntimeSession = 2;

std::vector<std::string> Messages(const std::vector<dvtest::LogLine>& lines) {
    std::vector<std::string> messages;
    for (const dvtest::LogLine& line : lines) messages.push_back(line.message);
    return messages;
}

bool Contains(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// What a pipe server relays to: the callback proxy with its mailbox, the
// metadata hand-off and the session router. The page's session kPage is
// open, active, and allows https://app.example.test/api/. The test plays the
// service thread and the page.
struct Bridge {
    explicit Bridge(std::chrono::milliseconds responseTimeout) : proxy(mailbox, responseTimeout) {
        Open(kPage, "https://app.example.test", "/api/");
        router.SetActiveSession(kPage);
    }

    void Open(SessionId session, const std::string& origin, const std::string& path) {
        proxy.OpenSession(session);
        handoff.OpenSession(session);
        proxy.SetAllowedOrigin(session, origin);
        proxy.AddAllowedPath(session, path);
    }

    // The next event posted to the mailbox; a default one (of no session)
    // when none comes in time.
    PageEvent NextEvent() {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (posted.empty() && std::chrono::steady_clock::now() < deadline) {
            for (PageEvent& event : mailbox.TakeAll()) posted.push_back(std::move(event));
            if (posted.empty()) std::this_thread::sleep_for(1ms);
        }
        if (posted.empty()) {
            ADD_FAILURE() << "nothing was posted for a page";
            return {};
        }
        PageEvent event = std::move(posted.front());
        posted.pop_front();
        return event;
    }

    // The next relayed request, taken for sending by the writeable turn of
    // the session it was posted to.
    CallbackRequest NextSent() {
        const PageEvent event = NextEvent();
        EXPECT_EQ(event.kind, PageEvent::Kind::CallbackRequest);
        EXPECT_TRUE(proxy.DequeueRequest(event.session, event.request.requestId)) << event.request.requestId;
        return event.request;
    }

    PageMailbox mailbox;
    DvCallbackProxy proxy;
    MetaHandoff handoff;
    SessionRouter router;
    std::deque<PageEvent> posted;  // taken from the mailbox, not yet looked at
};

// One exchange with the pipe `pipeName` from a child process that `router`
// knows as the runtime launched for `session`: the reply, or "" when none
// came.
std::string CallAsRuntime(SessionRouter& router, SessionId session, const std::string& pipeName,
                          const std::string& request) {
    const std::optional<std::string> path = platform::PipeSocketPath(pipeName);
    if (!path) {
        ADD_FAILURE() << "no socket path for " << pipeName;
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    int go[2];
    int result[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls in the child: the test process has
        // other threads. It starts when the router knows it.
        ::alarm(30);
        ::close(go[1]);
        ::close(result[0]);
        char start;
        if (::read(go[0], &start, 1) != 1) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(3);
        char reply[4096];
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        if (got > 0) (void)!::write(result[1], reply, static_cast<std::size_t>(got));
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(result[1]);
    std::string reply;
    if (pid > 0) {
        router.RuntimeStarted(pid, session);
        (void)!::write(go[1], "g", 1);
        ::close(go[1]);
        char buffer[4096];
        for (ssize_t got; (got = ::read(result[0], buffer, sizeof buffer)) != 0;) {
            if (got > 0) {
                reply.append(buffer, static_cast<std::size_t>(got));
            } else if (errno != EINTR) {
                break;
            }
        }
        // As the broker does: forgotten before the process id is free again.
        router.RuntimeEnded(pid);
        dvtest::Reap(pid);
    } else {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(go[1]);
    }
    ::close(result[0]);
    return reply;
}

// A running server with short time-outs, in a prefix of its own.
class PipeServerTest : public ::testing::Test {
protected:
    static constexpr PipeServerTimeouts kTimeouts{200ms, 1s, 300ms, 50ms};
    // Waits for the page as long as a test may take.
    static constexpr PipeServerTimeouts kPatient{200ms, 1s, kHangGuard, 50ms};

    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    // One request, one reply.
    std::string Call(std::string_view request) { return CallServer(server_, request); }

    static std::string CallServer(const DvPipeServer& server, std::string_view request) {
        std::string reply;
        EXPECT_EQ(platform::CallPipe(server.GetPipeName(), request, reply, kHangGuard), PipeStatus::Ok) << request;
        return reply;
    }

    // Runs `action` with a server of its own on `bridge` and returns what
    // was logged until that server's clients were all served (it is
    // destroyed at the end, which waits for them).
    static std::vector<std::string> LoggedWithServer(Bridge& bridge, const PipeServerTimeouts& timeouts,
                                                     const std::function<void(DvPipeServer&)>& action) {
        return Messages(dvtest::LoggedBy([&] {
            DvPipeServer server(bridge.proxy, bridge.handoff, bridge.router, bridge.mailbox, timeouts);
            ASSERT_TRUE(server.Start());
            action(server);
        }));
    }
    std::vector<std::string> LoggedWithServer(const std::function<void(DvPipeServer&)>& action) {
        return LoggedWithServer(bridge_, kTimeouts, action);
    }

    dvtest::TempPrefix prefix_;
    Bridge bridge_{300ms};
    DvPipeServer server_{bridge_.proxy, bridge_.handoff, bridge_.router, bridge_.mailbox, kTimeouts};
};

TEST_F(PipeServerTest, NameIsNewForEveryServerAndKeptWhileRunning) {
    const std::string name = server_.GetPipeName();
    EXPECT_EQ(name.size(), 57u);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\\\\\.\\pipe\\DvZelBroker_)" + std::string("[0-9a-f-]{36}"))))
        << name;
    EXPECT_TRUE(std::regex_match(name.substr(21), kUuid));
    EXPECT_TRUE(server_.Start());
    EXPECT_EQ(server_.GetPipeName(), name);

    DvPipeServer other(bridge_.proxy, bridge_.handoff, bridge_.router, bridge_.mailbox, kTimeouts);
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
    const platform::Result<PipeStatus> call = platform::CallPipe(name, "{}", reply, kHangGuard);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().code(), ENOENT);
    EXPECT_EQ(server_.GetPipeName(), name);
}

TEST_F(PipeServerTest, StopEndsClientsStillSendingTheirRequest) {
    // The read time-out alone would keep the silent client's thread, and so
    // the server's end, waiting for the whole hang guard.
    std::optional<DvPipeServer> server;
    server.emplace(bridge_.proxy, bridge_.handoff, bridge_.router, bridge_.mailbox, PipeServerTimeouts{kHangGuard, 1s, 300ms, 50ms});
    ASSERT_TRUE(server->Start());
    platform::PipeConnection silent;
    ASSERT_EQ(platform::ConnectPipe(server->GetPipeName(), silent), PipeStatus::Ok);
    // Served after it, so the silent client has surely been accepted.
    EXPECT_EQ(CallServer(*server, R"({"type":"exe_closing"})"), R"({"result":"ok"})");

    std::chrono::steady_clock::duration took{};
    const auto messages = Messages(dvtest::LoggedBy([&] {
        const auto start = std::chrono::steady_clock::now();
        server.reset();
        took = std::chrono::steady_clock::now() - start;
    }));
    EXPECT_LT(took, kPromptly);
    EXPECT_FALSE(Contains(messages, "DvPipeServer::HandleClient ReadFile timeout"));
    std::string reply;
    EXPECT_EQ(silent.ReadMessage(reply, 100, kHangGuard), PipeStatus::Closed);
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
        {"NUL first", std::string("\0{\"type\":\"exe_closing\"}", 23), R"({"error":"JSON parse failed"})"},
        {"array", "[1,2]", R"({"error":"invalid request"})"},
        {"text", R"("exe_closing")", R"({"error":"invalid request"})"},
        {"null", "null", R"({"error":"invalid request"})"},
        {"type not a text", R"({"type":5})", R"({"error":"invalid request"})"},
        {"url an object", R"({"url":{"a":1}})", R"({"error":"invalid request"})"},
        {"method null", R"({"url":"https://app.example.test/api/","method":null})", R"({"error":"invalid request"})"},
        {"contentType an array", R"({"type":"meta_wait","contentType":[]})", R"({"error":"invalid request"})"},
        // No HTTP request may pass for the runtime's end.
        {"method CLOSE", R"({"url":"https://app.example.test/api/","method":"CLOSE"})", R"({"error":"invalid request"})"},
        {"method CLOSE alone", R"({"method":"CLOSE"})", R"({"error":"invalid request"})"},
        {"closing notice", R"({"type":"exe_closing"})", R"({"result":"ok"})"},
        {"closing notice with method CLOSE", R"({"type":"exe_closing","method":"CLOSE"})", R"({"result":"ok"})"},
        {"text after a NUL is ignored", std::string("{\"type\":\"exe_closing\"}\0garbage", 30), R"({"result":"ok"})"},
        {"longest request", longest, R"({"result":"ok"})"},
        {"one byte too long", longest + " ", R"({"error":"message too long"})"},
        {"meta wait without metadata", R"({"type":"meta_wait"})", kMetaTimeout},
    };
    for (const ReplyCase& c : cases) EXPECT_EQ(Call(c.request), c.reply) << c.name;
}

TEST_F(PipeServerTest, FixedRepliesHaveTheirDocumentedLengths) {
    EXPECT_EQ(Call("x").size(), 29u);
    EXPECT_EQ(Call(R"({"type":"exe_closing"})").size(), 15u);
    EXPECT_EQ(Call(R"({"type":"meta_wait"})").size(), 46u);
    bridge_.proxy.AddAllowedPath(kPage, "/slow/");
    EXPECT_EQ(Call(R"({"url":"https://app.example.test/slow/"})").size(), 28u);
}

TEST_F(PipeServerTest, SilentAndVanishingClientsGetNoReplyAndListeningGoesOn) {
    const auto messages = LoggedWithServer([this](DvPipeServer& server) {
        const std::size_t threads = dvtest::ThreadCount();
        // Connects and says nothing: dropped after the read time-out.
        platform::PipeConnection silent;
        ASSERT_EQ(platform::ConnectPipe(server.GetPipeName(), silent), PipeStatus::Ok);
        std::string reply;
        EXPECT_EQ(silent.ReadMessage(reply, 100, kHangGuard), PipeStatus::Closed);

        // Sends an empty message.
        platform::PipeConnection empty;
        ASSERT_EQ(platform::ConnectPipe(server.GetPipeName(), empty), PipeStatus::Ok);
        ASSERT_EQ(empty.WriteMessage("", kHangGuard), PipeStatus::Ok);
        EXPECT_EQ(empty.ReadMessage(reply, 100, kHangGuard), PipeStatus::Closed);

        // Connects and drops at once, many times.
        for (int i = 0; i < 20; ++i) {
            platform::PipeConnection dropped;
            ASSERT_EQ(platform::ConnectPipe(server.GetPipeName(), dropped), PipeStatus::Ok);
        }

        // Asks for a callback and goes before the page answers; the page's
        // answer, late or not, harms nothing.
        {
            platform::PipeConnection gone;
            ASSERT_EQ(platform::ConnectPipe(server.GetPipeName(), gone), PipeStatus::Ok);
            ASSERT_EQ(gone.WriteMessage(R"({"url":"https://app.example.test/api/gone"})", kHangGuard), PipeStatus::Ok);
        }
        const PageEvent queued = bridge_.NextEvent();
        bridge_.proxy.DequeueRequest(kPage, queued.request.requestId);
        bridge_.proxy.SetResponse(kPage, {queued.request.requestId, 200, "late", ""});

        EXPECT_EQ(CallServer(server, R"({"type":"exe_closing"})"), R"({"result":"ok"})");
        // A client not yet read when the server stops is dropped unread:
        // every client thread must have had its turn before.
        EXPECT_TRUE(dvtest::WaitForThreadCount(threads, kHangGuard));
    });
    EXPECT_TRUE(Contains(messages, "DvPipeServer::HandleClient ReadFile timeout"));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "DvPipeServer::HandleClient ReadFile 0 bytes"), 21)
        << testing::PrintToString(messages);
}

TEST_F(PipeServerTest, RequestOfAClientThatWentAwayIsWithdrawn) {
    // The page would have the whole hang guard to answer.
    Bridge bridge(kHangGuard);
    std::optional<DvPipeServer> server;
    server.emplace(bridge.proxy, bridge.handoff, bridge.router, bridge.mailbox, kTimeouts);
    ASSERT_TRUE(server->Start());
    std::string id;
    std::chrono::steady_clock::duration took{};
    const auto messages = Messages(dvtest::LoggedBy([&] {
        {
            platform::PipeConnection gone;
            ASSERT_EQ(platform::ConnectPipe(server->GetPipeName(), gone), PipeStatus::Ok);
            ASSERT_EQ(gone.WriteMessage(R"({"url":"https://app.example.test/api/gone"})", kHangGuard), PipeStatus::Ok);
            id = bridge.NextEvent().request.requestId;
        }
        // Its client thread must notice the hang-up long before the page's time is up.
        const auto start = std::chrono::steady_clock::now();
        server.reset();
        took = std::chrono::steady_clock::now() - start;
    }));
    EXPECT_LT(took, kPromptly);
    EXPECT_TRUE(Contains(messages, "DvCallbackProxy::WaitForResponse id=[" + id + "] WITHDRAWN: the client went away"));
    // So the page is never sent it.
    EXPECT_FALSE(bridge.proxy.DequeueRequest(kPage, id));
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
        const platform::Result<PipeStatus> connected = platform::ConnectPipe(server.GetPipeName(), client);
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

// The pipe's socket is <prefix>/pipe/DvZelBroker_<UUID>; the prefix is made
// just deep enough for a socket path of each length.
TEST_F(PipeServerTest, APrefixTooDeepForThePipesSocketFailsStartOnceWithoutRetrying) {
    const std::size_t socketNameBytes =
        std::strlen(DvPipeServer::kPipeNamePrefix) - platform::kPipeNamePrefix.size() + 36;
    const std::size_t belowPrefix = std::strlen("/pipe/") + socketNameBytes;
    struct Case {
        std::size_t socketPathBytes;
        bool starts;
    };
    const Case cases[] = {
        {platform::kMaxPipeSocketPathBytes, true},
        {platform::kMaxPipeSocketPathBytes + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socketPathBytes);
        const std::size_t folderBytes = c.socketPathBytes - belowPrefix - prefix_.root().size() - 1;
        const std::string deep = prefix_.Path(std::string(folderBytes, 'd'));
        // The test prefix puts the variable back when it goes.
        ASSERT_EQ(::setenv("DVZEL_PREFIX", deep.c_str(), 1), 0);
        bool started = false;
        std::string name;
        const auto messages = Messages(dvtest::LoggedBy([&] {
            DvPipeServer server(bridge_.proxy, bridge_.handoff, bridge_.router, bridge_.mailbox, kTimeouts);
            started = server.Start();
            name = server.GetPipeName();
            if (started) {
                EXPECT_EQ(CallServer(server, R"({"type":"exe_closing"})"), R"({"result":"ok"})");
            }
            // Long enough for several retries of listening, had there been any.
            std::this_thread::sleep_for(kTimeouts.retry * 6);
            server.Stop();
        }));
        ASSERT_EQ(started, c.starts) << testing::PrintToString(messages);
        ASSERT_EQ(name.size(), 57u);
        const std::string socketPath = deep + "/pipe/" + name.substr(platform::kPipeNamePrefix.size());
        ASSERT_EQ(socketPath.size(), c.socketPathBytes);
        if (c.starts) {
            EXPECT_EQ(platform::PipeSocketPath(name), socketPath);
            EXPECT_TRUE(Contains(messages, "DvPipeServer::Start pipe=[" + name + "]"));
        } else {
            // One line, naming the path and the limit; no listening thread
            // was started, so Stop had nothing to end.
            EXPECT_EQ(messages, std::vector<std::string>{"DvPipeServer::Start pipe path too long: " + socketPath +
                                                         " has 108 bytes, a Unix socket path at most 107"});
        }
        bridge_.mailbox.TakeAll();
    }
}

TEST_F(PipeServerTest, ClosingNoticeIsPostedToThePage) {
    EXPECT_EQ(Call(R"({"type":"exe_closing","url":"ignored"})"), R"({"result":"ok"})");
    const PageEvent notice = bridge_.NextEvent();
    EXPECT_EQ(notice.kind, PageEvent::Kind::ClosingNotice);
    EXPECT_EQ(notice.session, kPage);
    EXPECT_TRUE(bridge_.mailbox.TakeAll().empty());
}

TEST_F(PipeServerTest, MetaWaitIsAnsweredOncePerPublishedPath) {
    // Published before the wait: answered at once, and only once.
    bridge_.handoff.Publish(kPage, "/tmp/first.meta");
    const auto messages = LoggedWithServer([](DvPipeServer& server) {
        EXPECT_EQ(CallServer(server, R"({"type":"meta_wait"})"), R"({"metaPath":"/tmp/first.meta","result":"ok"})");
        EXPECT_EQ(CallServer(server, R"({"type":"meta_wait"})"), kMetaTimeout);
    });
    EXPECT_TRUE(Contains(messages, "DvPipeServer::HandleClient meta_wait already ready path=[/tmp/first.meta]"));
    EXPECT_TRUE(Contains(messages, "DvPipeServer::HandleClient meta_wait timeout"));

    // Waiting first: answered when the path comes.
    DvPipeServer patient(bridge_.proxy, bridge_.handoff, bridge_.router, bridge_.mailbox, kPatient);
    ASSERT_TRUE(patient.Start());
    auto reply = std::async(std::launch::async, [&] { return CallServer(patient, R"({"type":"meta_wait"})"); });
    std::this_thread::sleep_for(50ms);
    bridge_.handoff.Publish(kPage, "/tmp/second ü.meta");
    EXPECT_EQ(reply.get(), R"({"metaPath":"/tmp/second ü.meta","result":"ok"})");
}

TEST_F(PipeServerTest, CallbackIsRelayedWithDefaultsAndAnsweredInMemberOrder) {
    auto reply = std::async(std::launch::async, [&] { return Call(R"({"url":"https://app.example.test/api/print?x=1"})"); });
    const CallbackRequest request = bridge_.NextSent();
    EXPECT_TRUE(std::regex_match(request.requestId, kUuid)) << request.requestId;
    EXPECT_EQ(request.url, "https://app.example.test/api/print?x=1");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(bridge_.proxy.SetResponse(kPage, {request.requestId, -7, "Grüße \"quoted\"", "partial"}), Answer::Stored);
    EXPECT_EQ(reply.get(), R"({"body":"Grüße \"quoted\"","error":"partial","httpStatus":-7,"requestId":")" +
                               request.requestId + "\"}");
}

TEST_F(PipeServerTest, RefusedUrlGetsAFreshIdAndIsNeverQueued) {
    const std::string refused[] = {
        R"({"url":"https://evil.example.test/api/"})",
        R"({"url":"https://app.example.test/admin"})",
        R"({"url":"https://app.example.test/api/\tx"})",
        R"({"type":"EXE_CLOSING"})",
        R"({})",
    };
    std::vector<std::string> ids;
    for (const std::string& request : refused) {
        const std::string reply = Call(request);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(reply, match, kUrlNotAllowed)) << reply;
        EXPECT_TRUE(std::regex_match(match[1].str(), kUuid));
        ids.push_back(match[1].str());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_TRUE(bridge_.mailbox.TakeAll().empty());
}

TEST_F(PipeServerTest, UnansweredCallbackTimesOutAndIsNotSentLater) {
    EXPECT_EQ(Call(R"({"url":"https://app.example.test/api/x","method":"POST","body":"a=1"})"), kCallbackTimeout);
    // It was posted for the page, but nobody waits for it any more: when its
    // turn to be sent comes, it is dropped.
    const PageEvent event = bridge_.NextEvent();
    EXPECT_EQ(event.session, kPage);
    EXPECT_EQ(event.request.method, "POST");
    EXPECT_EQ(event.request.body, "a=1");
    EXPECT_FALSE(bridge_.proxy.DequeueRequest(kPage, event.request.requestId));
}

TEST_F(PipeServerTest, ClientsAreServedAtTheSameTime) {
    constexpr int kClients = 16;
    // The first client waits until the last has connected and been relayed,
    // which under a sanitizer on a busy machine takes longer than the short
    // time-outs of the other tests: here the page's answer and each
    // client's request may take as long as a test may.
    Bridge bridge(kHangGuard);
    DvPipeServer server(bridge.proxy, bridge.handoff, bridge.router, bridge.mailbox, {kHangGuard, 1s, kHangGuard, 50ms});
    ASSERT_TRUE(server.Start());
    std::vector<std::string> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            replies[i] = CallServer(server, R"({"url":"https://app.example.test/api/)" + std::to_string(i) + R"("})");
        });
    }
    // All are waiting before any is answered; answers go in reverse order.
    std::vector<CallbackRequest> queued;
    for (int i = 0; i < kClients; ++i) queued.push_back(bridge.NextSent());
    for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
        bridge.proxy.SetResponse(kPage, {it->requestId, 200, it->url, ""});
    }
    for (std::thread& client : clients) client.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_NE(replies[i].find("\"body\":\"https://app.example.test/api/" + std::to_string(i) + "\""),
                  std::string::npos)
            << replies[i];
    }
}

// ------------------------------------------------------------ sessions

TEST_F(PipeServerTest, WithNoActiveSessionNothingIsRelayed) {
    bridge_.router.ClearActiveSessionIf(kPage);
    // The page's path is not for a client that belongs to nobody.
    bridge_.handoff.Publish(kPage, "/tmp/page.meta");
    std::chrono::steady_clock::duration metaWaitTook{};
    const auto messages = LoggedWithServer(bridge_, kPatient, [&](DvPipeServer& server) {
        EXPECT_EQ(CallServer(server, R"({"type":"exe_closing"})"), R"({"result":"ok"})");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CallServer(server, R"({"type":"meta_wait"})"), kMetaTimeout);
        metaWaitTook = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(std::regex_match(CallServer(server, R"({"url":"https://app.example.test/api/x"})"), kUrlNotAllowed));
    });
    EXPECT_LT(metaWaitTook, kPromptly);
    EXPECT_TRUE(Contains(messages, "DvPipeServer::HandleClient exe_closing dropped: no session"));
    EXPECT_TRUE(bridge_.mailbox.TakeAll().empty());
    EXPECT_EQ(bridge_.handoff.Take(kPage, 0ms).metaPath, "/tmp/page.meta");
}

TEST_F(PipeServerTest, WaitsEndAtOnceWhenTheirSessionEnds) {
    Bridge bridge(kHangGuard);
    DvPipeServer server(bridge.proxy, bridge.handoff, bridge.router, bridge.mailbox, kPatient);
    ASSERT_TRUE(server.Start());
    auto metaWait = std::async(std::launch::async, [&] { return CallServer(server, R"({"type":"meta_wait"})"); });
    auto callback =
        std::async(std::launch::async, [&] { return CallServer(server, R"({"url":"https://app.example.test/api/x"})"); });
    bridge.NextSent();
    EXPECT_EQ(metaWait.wait_for(50ms), std::future_status::timeout);

    // As BrokerService::EndSession does when the page goes.
    const auto start = std::chrono::steady_clock::now();
    bridge.router.ClearActiveSessionIf(kPage);
    bridge.proxy.EndSession(kPage);
    bridge.handoff.EndSession(kPage);
    EXPECT_EQ(metaWait.get(), kMetaTimeout);
    EXPECT_EQ(callback.get(), kCallbackTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
}

TEST_F(PipeServerTest, LaunchedRuntimeIsServedForItsOwnSession) {
    bridge_.Open(kRuntimeSession, "https://runtime.example.test", "/api/");
    const std::string name = server_.GetPipeName();
    const auto asRuntime = [&](const std::string& request) {
        return CallAsRuntime(bridge_.router, kRuntimeSession, name, request);
    };

    // A callback goes to the runtime's page, although another is active;
    // only that page may take it and answer it.
    auto reply = std::async(std::launch::async, [&] { return asRuntime(R"({"url":"https://runtime.example.test/api/x"})"); });
    const PageEvent event = bridge_.NextEvent();
    EXPECT_EQ(event.kind, PageEvent::Kind::CallbackRequest);
    EXPECT_EQ(event.session, kRuntimeSession);
    const std::string& id = event.request.requestId;
    EXPECT_FALSE(bridge_.proxy.DequeueRequest(kPage, id));
    ASSERT_TRUE(bridge_.proxy.DequeueRequest(kRuntimeSession, id));
    EXPECT_EQ(bridge_.proxy.SetResponse(kPage, {id, 200, "forged", ""}), Answer::NotSentToThisPage);
    EXPECT_EQ(bridge_.proxy.SetResponse(kRuntimeSession, {id, 201, "mine", ""}), Answer::Stored);
    EXPECT_EQ(reply.get(), R"({"body":"mine","error":"","httpStatus":201,"requestId":")" + id + "\"}");

    // The active page's allow-list is not the runtime's.
    EXPECT_TRUE(std::regex_match(asRuntime(R"({"url":"https://app.example.test/api/x"})"), kUrlNotAllowed));
    EXPECT_TRUE(bridge_.mailbox.TakeAll().empty());

    // Its closing notice goes to its own page.
    EXPECT_EQ(asRuntime(R"({"type":"exe_closing"})"), R"({"result":"ok"})");
    const PageEvent notice = bridge_.NextEvent();
    EXPECT_EQ(notice.kind, PageEvent::Kind::ClosingNotice);
    EXPECT_EQ(notice.session, kRuntimeSession);

    // It waits for its own page's metadata only.
    bridge_.handoff.Publish(kPage, "/tmp/page.meta");
    EXPECT_EQ(asRuntime(R"({"type":"meta_wait"})"), kMetaTimeout);
    bridge_.handoff.Publish(kRuntimeSession, "/tmp/runtime.meta");
    EXPECT_EQ(asRuntime(R"({"type":"meta_wait"})"), R"({"metaPath":"/tmp/runtime.meta","result":"ok"})");
    EXPECT_EQ(bridge_.handoff.Take(kPage, 0ms).metaPath, "/tmp/page.meta");
}

}  // namespace
