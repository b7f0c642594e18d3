// Benchmark (not a test): the relay round trip, from a pipe client's request
// through the broker to the page and back to the pipe client, measured over
// many requests on a real broker with a real page. Prints the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"

namespace dvtest {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 50;
constexpr int kRequests = 1000;

class RelayBench : public BrokerTest {
protected:
    unsigned LogLevel() const override { return 0; }  // no log, as users run it
};

double Percentile(std::vector<double> sorted, double p) {
    const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[index];
}

TEST_F(RelayBench, RoundTrip) {
    WssClient page;
    const json ack = json::parse(OpenSession(page, "https://app.example.test", json::array({"/api/"})), nullptr, false);
    const std::string pipeName = ack.value("pipeName", "");
    ASSERT_FALSE(pipeName.empty());

    // The page answers every request as soon as it arrives.
    std::thread pageThread([&page] {
        for (int i = 0; i < kWarmUp + kRequests; ++i) {
            const json request = json::parse(page.ReadText(std::chrono::seconds(20)).value_or(""), nullptr, false);
            if (!request.is_object()) return;
            page.SendText(json{{"type", "callback_response"},
                               {"requestId", request.value("requestId", "")},
                               {"httpStatus", 200},
                               {"body", "ok"}}
                              .dump());
        }
    });

    std::vector<double> micros;
    int failures = 0;
    const std::string request = R"({"url":"https://app.example.test/api/bench","method":"POST","body":"x=1"})";
    for (int i = 0; i < kWarmUp + kRequests; ++i) {
        std::string reply;
        const auto start = Clock::now();
        const auto status = platform::CallPipe(pipeName, request, reply, std::chrono::seconds(20));
        const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (status != platform::PipeStatus::Ok || reply.find("\"httpStatus\":200") == std::string::npos) ++failures;
        if (i >= kWarmUp) micros.push_back(elapsed);
    }
    pageThread.join();
    EXPECT_EQ(failures, 0);

    std::sort(micros.begin(), micros.end());
    std::printf("relay round trip over %d requests: p50 %.0f us, p99 %.0f us, max %.0f us, failures %d\n", kRequests,
                Percentile(micros, 0.50), Percentile(micros, 0.99), micros.back(), failures);
}

}  // namespace
}  // namespace dvtest
