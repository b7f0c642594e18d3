// Benchmark (not a test): what idle pages cost the broker in memory. A real
// broker with its descriptor limit raised holds 1024 connections, as many as
// it takes at once, each of which sent one legacy command and read its
// reply, then sits idle. Prints the broker's resident memory before and with
// the crowd, its peak, and the cost per connection; the goal is under
// 128 MiB with the crowd.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/descriptor_limit.h"
#include "tests/bench/proc_figures.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"

namespace dvtest {
namespace {

constexpr int kPages = 1024;
constexpr long kGoalKiB = 128 * 1024;
constexpr const char* kCommandReply = R"({"errCode":0,"useWebSocket":0})";

class ConnectionMemoryBench : public BrokerTest {
protected:
    unsigned LogLevel() const override { return 0; }  // no log, as users run it

    void SetUp() override {
        // The clients' descriptors; the broker raises its own limit itself.
        limit_ = platform::RaiseDescriptorLimit();
        BrokerTest::SetUp();
    }

    platform::DescriptorLimit limit_;
};

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

TEST_F(ConnectionMemoryBench, ResidentMemoryWithAThousandIdlePages) {
    if (limit_.hard < 4096) GTEST_SKIP() << "the hard descriptor limit " << limit_.hard << " holds no " << kPages << " pages";
    const pid_t pid = broker_->pid();
    // One page first, so that what every broker loads once is counted before.
    {
        WssClient warm;
        OpenClient(warm);
        ASSERT_EQ(RunCommand(warm, {{"funType", "getUseWebSocket"}}), kCommandReply);
    }
    const long before = StatusKiB(pid, "VmRSS:");

    std::vector<std::unique_ptr<WssClient>> pages;
    int failures = 0;
    for (int i = 0; i < kPages; ++i) {
        auto page = std::make_unique<WssClient>();
        if (!page->Open() || RunCommand(*page, {{"funType", "getUseWebSocket"}}) != kCommandReply) {
            ++failures;
            continue;
        }
        pages.push_back(std::move(page));
    }
    const long with = StatusKiB(pid, "VmRSS:");
    const long peak = StatusKiB(pid, "VmHWM:");
    std::printf("[ figures ] %zu idle pages that each sent one legacy command (%d failed): broker resident "
                "%.1f MiB before, %.1f MiB with them (peak %.1f MiB), %.1f KiB per page; goal under %.0f MiB: %s\n",
                pages.size(), failures, MiB(before), MiB(with), MiB(peak),
                pages.empty() ? 0.0 : static_cast<double>(with - before) / static_cast<double>(pages.size()),
                MiB(kGoalKiB), with < kGoalKiB ? "met" : "MISSED");
    RecordProperty("broker_rss_kib", std::to_string(with));
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace dvtest
