// Benchmark (not a test): what a page pays before its first upload, on a
// real broker: TCP connect, TLS handshake, WebSocket upgrade, and
// session_init up to its session_ack, over 200 sessions opened one after
// another; then the same with each handshake resuming the TLS session of
// the one before. Prints p50 and p99 of each step and of the whole.
// Then the same broker registered with the system dispatcher (dvzel-dispatch)
// beside one that listens itself, and what the hand-over adds per session
// open, p50 and p99.
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"

namespace dvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 20;
constexpr int kSessions = 200;
constexpr const char* kOrigin = "https://app.example.test";

class SessionOpenBench : public BrokerTest {
protected:
    unsigned LogLevel() const override { return 0; }  // no log, as users run it
};

enum Step { kTcp, kTls, kUpgrade, kSessionInit, kWhole, kSteps };
constexpr std::array<const char*, kSteps> kStepNames = {"TCP connect", "TLS handshake", "WebSocket upgrade",
                                                        "session_init to ack", "whole"};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

struct Figures {
    std::array<std::vector<double>, kSteps> millis;
    int resumed = 0;
    int failures = 0;
};

// Opens one session step by step; offers `offered` for resumption when not
// null, and returns the new TLS session in `session` (owned by the caller).
bool OpenOne(WssClient& client, const std::string& init, SSL_SESSION* offered, SSL_SESSION*& session,
             Figures* figures) {
    client.OfferSession(offered);
    const auto start = Clock::now();
    if (!client.ConnectTcp()) return false;
    const auto connected = Clock::now();
    if (!client.HandshakeTls()) return false;
    const auto handshaken = Clock::now();
    if (client.Upgrade({.origin = kOrigin}) != 101) return false;
    const auto upgraded = Clock::now();
    if (!client.SendText(init)) return false;
    const std::string ack = client.ReadText().value_or("");
    const auto acknowledged = Clock::now();
    if (!IsAcceptedSessionAck(ack)) return false;
    session = client.Session();
    const bool reused = client.SessionReused();
    client.CloseTls();
    if (figures != nullptr) {
        figures->millis[kTcp].push_back(Millis(connected - start));
        figures->millis[kTls].push_back(Millis(handshaken - connected));
        figures->millis[kUpgrade].push_back(Millis(upgraded - handshaken));
        figures->millis[kSessionInit].push_back(Millis(acknowledged - upgraded));
        figures->millis[kWhole].push_back(Millis(acknowledged - start));
        if (reused) ++figures->resumed;
    }
    return true;
}

Figures OpenSessions(const std::string& init, bool resume) {
    Figures figures;
    WssClient client;  // one client context, as one browser
    SSL_SESSION* previous = nullptr;
    for (int i = 0; i < kWarmUp + kSessions; ++i) {
        SSL_SESSION* session = nullptr;
        const bool opened = OpenOne(client, init, resume ? previous : nullptr, session, i < kWarmUp ? nullptr : &figures);
        if (!opened) ++figures.failures;
        if (session != nullptr) {
            SSL_SESSION_free(previous);
            previous = session;
        }
    }
    SSL_SESSION_free(previous);
    return figures;
}

void Print(const char* title, const Figures& figures) {
    std::printf("%s: %d sessions, %d failed, %d resumed\n", title, kSessions, figures.failures, figures.resumed);
    for (int step = 0; step < kSteps; ++step) {
        if (figures.millis[step].empty()) continue;
        std::printf("  %-20s p50 %7.3f ms   p99 %7.3f ms\n", kStepNames[step],
                    Percentile(figures.millis[step], 0.50), Percentile(figures.millis[step], 0.99));
    }
}

TEST_F(SessionOpenBench, FromConnectToSessionAck) {
    const std::string init = SessionInitText(TokenFor("bench-sid", kOrigin), kOrigin);
    const Figures full = OpenSessions(init, false);
    Print("full handshakes", full);
    const Figures resumed = OpenSessions(init, true);
    Print("resumed TLS sessions", resumed);
    EXPECT_EQ(full.failures + resumed.failures, 0);
}

// The whole session open's p50 and p99 of a broker started by `start`, with
// full handshakes and with resumed ones.
struct Whole {
    double p50 = 0;
    double p99 = 0;
};

std::array<Whole, 2> MeasureWhole(const std::string& init, const char* title) {
    std::array<Whole, 2> whole;
    for (int resume = 0; resume < 2; ++resume) {
        const Figures figures = OpenSessions(init, resume == 1);
        EXPECT_EQ(figures.failures, 0) << title;
        Print(resume == 1 ? (std::string(title) + ", resumed TLS sessions").c_str() : title, figures);
        if (figures.millis[kWhole].empty()) continue;
        whole[static_cast<std::size_t>(resume)] = {Percentile(figures.millis[kWhole], 0.50),
                                                   Percentile(figures.millis[kWhole], 0.99)};
    }
    return whole;
}

TEST(SessionOpenThroughDispatcherBench, AddedTimePerSessionOpen) {
    ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
    const std::string init = SessionInitText(TokenFor("bench-sid", kOrigin), kOrigin);
    std::array<Whole, 2> direct;
    {
        TempPrefix prefix;
        prefix.SetDbgLog(0);
        BrokerProcess broker(prefix);
        ASSERT_TRUE(broker.Start());
        ASSERT_TRUE(broker.WaitUntilListening()) << broker.Stderr();
        direct = MeasureWhole(init, "direct");
        EXPECT_EQ(broker.Stop(SIGTERM), 0);
    }
    std::array<Whole, 2> dispatched;
    {
        TempPrefix prefix;
        prefix.SetDbgLog(0);
        const std::string socketPath = prefix.Path("dispatch.sock");
        TempPrefix dispatcherFiles;
        BrokerProcess dispatcher(dispatcherFiles, DVZEL_DISPATCH_BINARY);
        dispatcher.SetArguments({"--port", std::to_string(kBrokerPort), "--socket", socketPath});
        ASSERT_TRUE(dispatcher.Start());
        // Its registration socket is bound before its port listens.
        ASSERT_TRUE(dispatcher.WaitUntilListening(std::chrono::seconds(10))) << dispatcher.Stderr();
        BrokerProcess broker(prefix);
        ASSERT_TRUE(broker.Start({"DVZEL_DISPATCH_SOCKET=" + socketPath}));
        ASSERT_TRUE(broker.WaitForStderr("registered with the dispatcher", std::chrono::seconds(10)))
            << broker.Stderr();
        dispatched = MeasureWhole(init, "through the dispatcher");
        EXPECT_EQ(broker.Stop(SIGTERM), 0);
        EXPECT_EQ(dispatcher.Stop(SIGTERM), 0);
    }
    for (std::size_t resume = 0; resume < 2; ++resume) {
        std::printf("added by the dispatcher per session open (%s): p50 %+.3f ms   p99 %+.3f ms   (goal p50 < 0.2 ms)\n",
                    resume == 1 ? "resumed TLS" : "full handshake", dispatched[resume].p50 - direct[resume].p50,
                    dispatched[resume].p99 - direct[resume].p99);
    }
}

}  // namespace
}  // namespace dvtest
