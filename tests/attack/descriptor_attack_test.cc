// The broker against the limits of the system it runs on, as the real broker
// process with real TLS WebSocket clients and real pipe clients:
//
// - a crowd of idle connections that tries to fill the descriptor table. The
//   broker raises its soft limit to the hard one and holds only so many
//   connections that uploads, the pipe, the log and launches always find a
//   descriptor, and never more than 1024; clients beyond that wait in the
//   kernel's backlog (or are closed) and cost the broker no CPU, and none is
//   served half;
// - a prefix so deep that the pipe's socket path passes the 107 bytes a Unix
//   socket address holds: logged once, and the broker serves without a pipe.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor_limit.h"
#include "platform/pipe.h"
#include "tests/bench/proc_figures.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"

namespace dvtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::PipeStatus;

constexpr auto kHangGuard = 20s;
// An idle broker uses far less of one core than this, however many idle
// connections it holds; one that retries a failing accept uses most of it.
constexpr double kIdleCpuShare = 0.05;
constexpr auto kCpuWindow = 3s;
constexpr const char* kExeTerminated = R"({"type":"exe_terminated"})";

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The CPU seconds `pid` used in the next `window`.
double CpuSecondsOver(pid_t pid, std::chrono::seconds window) {
    const double before = CpuSeconds(pid);
    std::this_thread::sleep_for(window);
    return CpuSeconds(pid) - before;
}

// The "Max open files" line of /proc/<pid>/limits, soft and hard.
std::string OpenFilesLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft, hard;
            fields >> soft >> hard;
            return soft + "/" + hard;
        }
    }
    return "?";
}

// The limit this test process was started with, raised once so that it can
// hold its own crowds of clients.
const platform::DescriptorLimit& TestProcessLimit() {
    static const platform::DescriptorLimit limit = platform::RaiseDescriptorLimit();
    return limit;
}

// Many TLS WebSocket clients driven at once by one thread without blocking,
// each through the TCP connect, the TLS handshake (verifying the build's
// certificate, as WssClient does) and the upgrade, so that clients the
// broker does not take yet simply wait while the others go ahead. Upgraded
// clients stay open and idle.
class ConnectionCrowd {
public:
    struct Outcome {
        int upgraded = 0;  // answered with 101, held open
        int waiting = 0;   // no answer yet: still connecting, or the TLS handshake unanswered
        int closed = 0;    // refused or closed before the TLS handshake was done
        int half = 0;      // TLS done, but the upgrade closed or not answered with 101
    };

    explicit ConnectionCrowd(int count) : clients_(static_cast<std::size_t>(count)) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(ctx_, (std::string(DVZEL_TEST_SECRETS_DIR) + "/server.crt").c_str(), nullptr);
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx_), X509_V_FLAG_PARTIAL_CHAIN);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kBrokerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (Client& client : clients_) {
            client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (client.fd < 0 || (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                                  errno != EINPROGRESS)) {
                client.stage = Stage::Closed;
            }
        }
    }

    ~ConnectionCrowd() {
        Close();
        SSL_CTX_free(ctx_);
    }

    ConnectionCrowd(const ConnectionCrowd&) = delete;
    ConnectionCrowd& operator=(const ConnectionCrowd&) = delete;

    // Drives the clients until each is upgraded or has failed, or none has
    // moved on for `quiet`, or `limit` has passed.
    void Settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto start = Clock::now();
        auto lastMove = start;
        std::vector<pollfd> entries;
        std::vector<Client*> polled;
        for (;;) {
            entries.clear();
            polled.clear();
            for (Client& client : clients_) {
                if (!client.Active()) continue;
                entries.push_back({client.fd, client.want, 0});
                polled.push_back(&client);
            }
            const auto now = Clock::now();
            if (entries.empty() || now - lastMove >= quiet || now - start >= limit) return;
            if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].revents != 0 && Step(*polled[i])) lastMove = Clock::now();
            }
        }
    }

    Outcome outcome() const {
        Outcome outcome;
        for (const Client& client : clients_) {
            switch (client.stage) {
            case Stage::Upgraded: ++outcome.upgraded; break;
            case Stage::Connecting:
            case Stage::Handshaking: ++outcome.waiting; break;
            case Stage::Closed: ++outcome.closed; break;
            case Stage::Upgrading:
            case Stage::Half: ++outcome.half; break;
            }
        }
        return outcome;
    }

    // One upgraded client goes away, as a closed browser tab does; it
    // counts as closed.
    void CloseFirstUpgraded() {
        for (Client& client : clients_) {
            if (client.stage != Stage::Upgraded) continue;
            SSL_free(client.ssl);
            ::close(client.fd);
            client.ssl = nullptr;
            client.fd = -1;
            client.stage = Stage::Closed;
            return;
        }
    }

    // Every client goes away, as a closed browser tab does: no close frame.
    void Close() {
        for (Client& client : clients_) {
            if (client.ssl != nullptr) SSL_free(client.ssl);
            if (client.fd >= 0) ::close(client.fd);
            client.ssl = nullptr;
            client.fd = -1;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    enum class Stage { Connecting, Handshaking, Upgrading, Upgraded, Closed, Half };

    struct Client {
        int fd = -1;
        SSL* ssl = nullptr;
        Stage stage = Stage::Connecting;
        short want = POLLOUT;
        std::string unsent;    // of the upgrade request
        std::string received;  // of the upgrade response

        bool Active() const {
            return stage == Stage::Connecting || stage == Stage::Handshaking || stage == Stage::Upgrading;
        }
    };

    static constexpr const char* kUpgradeRequest =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:19877\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: wss-protocol\r\nOrigin: https://crowd.example.test\r\n\r\n";

    // Sets what `client` waits for after an SSL call returned `result`;
    // false when the call failed for good.
    static bool WaitAfter(Client& client, int result) {
        const int error = SSL_get_error(client.ssl, result);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) {
            client.want = POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            client.want = POLLOUT;
        } else {
            return false;
        }
        return true;
    }

    // Takes `client` as far as it can go now; true when it moved on.
    bool Step(Client& client) {
        const Stage before = client.stage;
        const std::size_t receivedBefore = client.received.size();
        if (client.stage == Stage::Connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                client.stage = Stage::Closed;
                return true;
            }
            client.ssl = SSL_new(ctx_);
            SSL_set_fd(client.ssl, client.fd);
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.ssl), "127.0.0.1");
            SSL_set_connect_state(client.ssl);
            client.stage = Stage::Handshaking;
        }
        if (client.stage == Stage::Handshaking) {
            const int result = SSL_do_handshake(client.ssl);
            if (result != 1) {
                if (!WaitAfter(client, result)) client.stage = Stage::Closed;
                return client.stage != before;
            }
            client.stage = Stage::Upgrading;
            client.unsent = kUpgradeRequest;
        }
        while (!client.unsent.empty()) {
            const int sent = SSL_write(client.ssl, client.unsent.data(), static_cast<int>(client.unsent.size()));
            if (sent <= 0) {
                if (!WaitAfter(client, sent)) client.stage = Stage::Half;
                return true;
            }
            client.unsent.erase(0, static_cast<std::size_t>(sent));
        }
        for (;;) {
            char chunk[1024];
            const int got = SSL_read(client.ssl, chunk, sizeof chunk);
            if (got <= 0) {
                if (!WaitAfter(client, got)) client.stage = Stage::Half;
                break;
            }
            client.received.append(chunk, static_cast<std::size_t>(got));
            if (client.received.find("\r\n\r\n") != std::string::npos) {
                client.stage = client.received.rfind("HTTP/1.1 101 ", 0) == 0 ? Stage::Upgraded : Stage::Half;
                break;
            }
        }
        return client.stage != before || client.received.size() != receivedBefore;
    }

    SSL_CTX* ctx_ = nullptr;
    std::vector<Client> clients_;
};

// The figures of the broker's start-up line "Descriptor limit N (...): at
// most M connections"; nothing when it was not logged.
std::optional<unsigned> LoggedConnectionBound(const std::string& out) {
    static const std::regex line(R"(Descriptor limit \d+ [^\n]*: at most (\d+) connections)");
    std::smatch match;
    if (!std::regex_search(out, match, line)) return std::nullopt;
    return static_cast<unsigned>(std::stoul(match[1].str()));
}

// A broker on a prefix of its own, started by each test with the descriptor
// limit it needs; the console log on.
class DescriptorLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
        ASSERT_EQ(TestProcessLimit().error, 0) << "this test process cannot raise its own limit";
        prefix_.SetDbgLog(3);
    }

    void TearDown() override {
        if (broker_ && broker_->running()) {
            EXPECT_EQ(broker_->Stop(SIGTERM), 0) << broker_->Stderr();
        }
        broker_.reset();
    }

    void StartBroker(DescriptorLimits limits) {
        broker_.emplace(prefix_);
        ASSERT_TRUE(broker_->Start({}, limits));
        ASSERT_TRUE(broker_->WaitUntilListening()) << broker_->Stderr();
        // Start-up has ended once the service loop answers a page.
        ExpectPageServed();
    }

    // A new page is served: its upgrade, and "-2002" for "hello".
    void ExpectPageServed() {
        WssClient page;
        ASSERT_TRUE(page.Open()) << "no page is served";
        ASSERT_TRUE(page.SendText("hello"));
        EXPECT_EQ(page.ReadText(kHangGuard), "-2002");
    }

    void PrintFigures(const char* what, const ConnectionCrowd::Outcome& outcome, double cpuSeconds) {
        const pid_t pid = broker_->pid();
        const std::optional<unsigned> bound = LoggedConnectionBound(broker_->Stdout());
        std::printf("[ figures ] %s: broker limit %s, bound %s, %d descriptors open; crowd %d upgraded, "
                    "%d waiting, %d closed, %d half; broker CPU %.3f s in %lld s\n",
                    what, OpenFilesLimit(pid).c_str(), bound ? std::to_string(*bound).c_str() : "(none)",
                    DescriptorCount(pid), outcome.upgraded, outcome.waiting, outcome.closed, outcome.half,
                    cpuSeconds, static_cast<long long>(kCpuWindow.count()));
        RecordProperty("broker_cpu_seconds", std::to_string(cpuSeconds));
        RecordProperty("broker_descriptors", DescriptorCount(pid));
        RecordProperty("crowd_upgraded", outcome.upgraded);
    }

    TempPrefix prefix_;
    std::optional<BrokerProcess> broker_;
};

// How the broker's limit is set: a session's common soft limit of 1024 below
// the machine's hard limit, or the limit exactly as this machine gives it.
struct IdleCrowdCase {
    const char* name;
    bool commonSoftLimit;
};

void PrintTo(const IdleCrowdCase& limits, std::ostream* out) { *out << limits.name; }

class IdleCrowdTest : public DescriptorLimitTest, public ::testing::WithParamInterface<IdleCrowdCase> {};

// More idle connections than a soft limit of 1024 holds: a broker that kept
// that limit has its descriptors taken and retries accept() without end.
TEST_P(IdleCrowdTest, PagesAreServedWhileAThousandIdleConnectionsAreHeld) {
    constexpr int kIdleConnections = 1000;
    const platform::DescriptorLimit& machine = TestProcessLimit();
    // Enough for the crowd, a page and the broker's reserve, with every
    // connection allowed a file besides.
    if (machine.hard < 4096) {
        GTEST_SKIP() << "the hard descriptor limit " << machine.hard << " holds no " << kIdleConnections
                     << " connections; the low-limit test covers a full table";
    }
    const std::uint64_t soft = GetParam().commonSoftLimit ? std::min<std::uint64_t>(1024, machine.hard) : machine.initial;
    StartBroker({soft, machine.hard});

    ConnectionCrowd crowd(kIdleConnections);
    crowd.Settle(3s, 60s);
    const ConnectionCrowd::Outcome outcome = crowd.outcome();
    const double cpu = CpuSecondsOver(broker_->pid(), kCpuWindow);
    PrintFigures(GetParam().name, outcome, cpu);
    EXPECT_EQ(outcome.upgraded, kIdleConnections);
    EXPECT_EQ(outcome.half, 0);
    EXPECT_LT(cpu, kIdleCpuShare * static_cast<double>(kCpuWindow.count()));

    // A page with a session, and one without.
    WssClient page;
    ASSERT_TRUE(IsAcceptedSessionAck(OpenSession(page))) << "no session for a page while the crowd is held";
    ASSERT_TRUE(page.SendText("hello"));
    EXPECT_EQ(page.ReadText(kHangGuard), "-2002");
    ExpectPageServed();
}

INSTANTIATE_TEST_SUITE_P(Limits, IdleCrowdTest,
                         ::testing::Values(IdleCrowdCase{"CommonSoftLimit", true}, IdleCrowdCase{"AsGiven", false}),
                         [](const auto& info) { return std::string(info.param.name); });

using ConnectionBoundTest = DescriptorLimitTest;

// However high the descriptor limit, 1024 connections are held at once: one
// more waits in the kernel's backlog, at no CPU cost, until one ends.
TEST_F(ConnectionBoundTest, ConnectionsPastTheThousandTwentyFourthWaitIdleUntilOneEnds) {
    constexpr int kBound = 1024;
    const platform::DescriptorLimit& machine = TestProcessLimit();
    if (machine.hard < 4096) {
        GTEST_SKIP() << "the hard descriptor limit " << machine.hard << " holds no " << kBound
                     << " connections besides the reserve";
    }
    StartBroker({machine.hard, machine.hard});
    const std::optional<unsigned> bound = LoggedConnectionBound(broker_->Stdout());
    ASSERT_TRUE(bound) << broker_->Stdout();
    EXPECT_EQ(*bound, static_cast<unsigned>(kBound));

    ConnectionCrowd crowd(kBound + 1);
    crowd.Settle(3s, 60s);
    const ConnectionCrowd::Outcome full = crowd.outcome();
    const double cpu = CpuSecondsOver(broker_->pid(), kCpuWindow);
    PrintFigures("raised limit, 1025 connections", full, cpu);
    EXPECT_EQ(full.upgraded, kBound);
    EXPECT_EQ(full.waiting, 1);
    EXPECT_EQ(full.half, 0);
    EXPECT_LT(cpu, kIdleCpuShare * static_cast<double>(kCpuWindow.count()));

    // One page goes; the one that waited is served in its place.
    crowd.CloseFirstUpgraded();
    crowd.Settle(3s, kHangGuard);
    const ConnectionCrowd::Outcome after = crowd.outcome();
    EXPECT_EQ(after.upgraded, kBound);
    EXPECT_EQ(after.waiting, 0);
    EXPECT_EQ(after.closed, 1);
    EXPECT_EQ(after.half, 0);
}

using FullTableTest = DescriptorLimitTest;

// With 256 descriptors the broker holds about a hundred connections; a crowd
// larger than the whole table waits, and everything else goes on.
TEST_F(FullTableTest, ConnectionsBeyondTheBoundWaitIdleWhileThePipeAndUploadsAreServed) {
    constexpr std::uint64_t kLimit = 256;
    constexpr int kCrowd = 300;
    StartBroker({kLimit, kLimit});
    WssClient page;
    const std::string pipeName = json::parse(OpenSession(page), nullptr, false).value("pipeName", "");
    ASSERT_FALSE(pipeName.empty());

    ConnectionCrowd crowd(kCrowd);
    crowd.Settle(2s, kHangGuard);
    const ConnectionCrowd::Outcome outcome = crowd.outcome();
    EXPECT_EQ(outcome.half, 0) << "a connection was taken and then not served";
    EXPECT_GT(outcome.upgraded, 0);
    EXPECT_EQ(outcome.upgraded + outcome.waiting + outcome.closed + outcome.half, kCrowd);
    ASSERT_LT(outcome.upgraded, kCrowd) << "the broker held more connections than it has descriptors";

    const double cpu = CpuSecondsOver(broker_->pid(), kCpuWindow);
    PrintFigures("limit 256", outcome, cpu);
    EXPECT_LT(cpu, kIdleCpuShare * static_cast<double>(kCpuWindow.count()));

    // The pipe, and the page's session behind it.
    std::string reply;
    EXPECT_EQ(platform::CallPipe(pipeName, R"({"type":"exe_closing"})", reply, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(reply, R"({"result":"ok"})");
    EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
    // A file still opens.
    EXPECT_FALSE(UploadFile(page, "while-full.txt", "received while the table is full").empty());

    const std::optional<unsigned> bound = LoggedConnectionBound(broker_->Stdout());
    ASSERT_TRUE(bound) << broker_->Stdout();
    // The page holds one place.
    EXPECT_LE(static_cast<unsigned>(outcome.upgraded) + 1, *bound);
    EXPECT_LT(2 * *bound, kLimit);

    // Once the crowd has gone, new pages are served again.
    crowd.Close();
    ExpectPageServed();
}

// The pipe's socket is <prefix>/pipe/DvZelBroker_<UUID>: 54 bytes more than
// the prefix.
TEST(DeepPrefixTest, APipePathPastTheSocketLimitIsLoggedOnceAndPagesAreServedWithoutAPipe) {
    TempPrefix prefix;
    prefix.SetDbgLog(3);
    const std::string deepFolder(60, 'd');
    const std::string deep = prefix.Path(deepFolder);
    ASSERT_GT(deep.size() + 54, platform::kMaxPipeSocketPathBytes);
    prefix.WriteFile(deepFolder + "/user.reg", prefix.ReadFile("user.reg"));
    ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
    BrokerProcess broker(prefix);
    ASSERT_TRUE(broker.Start({"DVZEL_PREFIX=" + deep}));
    ASSERT_TRUE(broker.WaitUntilListening()) << broker.Stderr();

    WssClient page;
    EXPECT_TRUE(IsAcceptedSessionAck(OpenSession(page)));
    ASSERT_TRUE(page.SendText("hello"));
    EXPECT_EQ(page.ReadText(kHangGuard), "-2002");
    // Past the pipe server's one-second retry, twice over.
    std::this_thread::sleep_for(2500ms);

    const std::string out = broker.Stdout();
    EXPECT_EQ(Count(out, "DvPipeServer::Start pipe path too long: " + deep + "/pipe/DvZelBroker_"), 1u) << out;
    EXPECT_EQ(Count(out, "a Unix socket path at most 107"), 1u) << out;
    EXPECT_EQ(Count(out, "Failed to start Pipe server"), 1u) << out;
    EXPECT_EQ(Count(out, "Pipe server started"), 0u) << out;
    EXPECT_EQ(Count(out, "DvPipeServer::ListenThread"), 0u) << out;
    EXPECT_EQ(broker.Stop(SIGTERM), 0) << broker.Stderr();
}

}  // namespace
}  // namespace dvtest
