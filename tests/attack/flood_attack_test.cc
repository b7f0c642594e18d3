// Pages that send and never read their replies, against the real broker.
// While a page's unsent replies are over a small budget its further
// messages wait, bounded, and are handled as the replies drain; a page past
// the bounds is closed, and so is one whose replies make no progress for
// 30 s. An honest page, which reads, gets every reply of a burst in order.
//
// Large replies come from the legacy envelope, which wraps its answer in the
// callback name the page gives: "[DVZEL]e30=Type=json&callback=NAME" (the
// command {}) is answered NAME({"errCode":0}); and from getPrintInfo over a
// long printer list.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/proc_figures.h"
#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"

namespace dvtest {
namespace {

using namespace std::chrono_literals;

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default), so
// the broker's resident memory says little about what it holds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeansHeld = false;
#else
constexpr bool kResidentMemoryMeansHeld = true;
#endif

std::string BigReplyRequest(char name, std::size_t bytes) {
    return "[DVZEL]e30=Type=json&callback=" + std::string(bytes, name);
}

// All of `texts` as client frames in one buffer, to be sent in one go.
std::string Burst(const std::vector<std::string>& texts) {
    std::string burst;
    std::vector<unsigned char> frame;
    const unsigned char mask[4] = {9, 8, 7, 6};
    for (const std::string& text : texts) {
        EncodeClientFrame(1, text, true, mask, frame);
        burst.append(frame.begin(), frame.end());
    }
    return burst;
}

using FloodAttackTest = BrokerTest;

TEST_F(FloodAttackTest, PagesThatNeverReadHoldBoundedMemory) {
    // Without bounds each page made the broker keep up to 16 MiB of replies:
    // these 40 took it past 500 MiB.
    constexpr int kPages = 40;
    constexpr int kRequests = 400;
    constexpr std::size_t kBytes = 40000;
    const long startKiB = StatusKiB(broker_->pid(), "VmRSS:");

    std::vector<WssClient> pages(kPages);
    for (WssClient& page : pages) OpenClient(page);
    std::vector<int> sent(kPages, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < kPages; ++i) {
        senders.emplace_back([&, i] {
            const std::string request = BigReplyRequest('c', kBytes);
            while (sent[i] < kRequests && pages[i].SendText(request)) ++sent[i];
        });
    }
    for (std::thread& sender : senders) sender.join();
    const long peakKiB = StatusKiB(broker_->pid(), "VmHWM:");
    const long endKiB = StatusKiB(broker_->pid(), "VmRSS:");
    int totalSent = 0;
    for (int count : sent) totalSent += count;
    std::printf("[ figures ] %d pages sent %d requests of %zu bytes and read nothing; "
                "broker RSS %ld KiB at start, %ld KiB after, peak %ld KiB\n",
                kPages, totalSent, kBytes, startKiB, endKiB, peakKiB);
    EXPECT_LT(totalSent, kPages * kRequests) << "no page was closed";
    if (kResidentMemoryMeansHeld) {
        EXPECT_LT(peakKiB - startKiB, 128 * 1024);
    }
    ExpectStillServing();
}

TEST_F(FloodAttackTest, APageWhoseRepliesDoNotDrainIsClosed) {
    WssClient page;
    OpenClient(page);
    // Only until the page's messages begin to wait: far from the bounds that
    // close a page at once.
    const std::string request = BigReplyRequest('d', 40000);
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
        ASSERT_TRUE(page.SendText(request));
        waiting = broker_->WaitForStdout("Messages wait for replies to drain: ", 20ms);
    }
    // Only the log tells that the messages have begun to wait.
    ASSERT_TRUE(waiting);
    const auto start = std::chrono::steady_clock::now();
    // A page that reads nothing sees no close: the log tells when it came.
    EXPECT_TRUE(broker_->WaitForStdout("Client disconnected", 45s));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The 30 s count from the last reply written, which was before the page's
    // messages began to wait: the figure is a little under 30 s.
    std::printf("[ figures ] closed %lld s after its messages began to wait\n", static_cast<long long>(seconds.count()));
    EXPECT_EQ(broker_->Stdout().find("Too many messages waiting"), std::string::npos);
    ExpectStillServing();
}


// A spooler of printers with long names, whose list in text form nearly
// fills the export's 999,999-byte area: each getPrintInfo reply is over a
// connection's whole reply budget.
class LongPrinterListTest : public BrokerTest {
protected:
    static constexpr int kPrinters = 2800;

    void SetUp() override {
        prtcheck_test::InstallPrtCheck(prefix_);
        prtcheck_test::SystemReg reg;
        for (int i = 0; i < kPrinters; ++i) {
            const std::string number = std::to_string(i);
            reg.AddPrinter({std::string(200 - number.size(), 'P') + number, std::string(200, 'D'), "USB001"});
        }
        reg.WriteTo(prefix_);
        const std::string dataFolder = "drive_c/ProgramData/Dovrane/PrtDAT";
        std::filesystem::create_directories(prefix_.Path(dataFolder));
        prtcheck_test::MakeDatFile(prefix_.Path(dataFolder + "/printers.dat"), {"KNOWNLASER100"});
        BrokerTest::SetUp();
    }
};

TEST_F(LongPrinterListTest, AnHonestPageGetsEveryListOfABurst) {
    constexpr int kRequests = 32;
    const nlohmann::json command = {
        {"funType", "getPrintInfo"},
        {"printInfo",
         {{"csidl", 35}, {"addPath", Encrypt("Dovrane\\PrtDAT")}, {"name", Encrypt("printers.dat")}, {"supportRange", 2}}},
    };
    std::vector<std::string> requests;
    for (int i = 0; i < kRequests; ++i) requests.push_back(Envelope(command.dump(), "list" + std::to_string(i)));
    WssClient page;
    OpenClient(page);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(page.SendRaw(Burst(requests)));
    std::string first;
    for (int i = 0; i < kRequests; ++i) {
        const std::optional<std::string> reply = page.ReadText(120s);
        ASSERT_TRUE(reply.has_value()) << "reply " << i << " missing";
        const std::string prefix = "list" + std::to_string(i) + "(";
        ASSERT_EQ(reply->compare(0, prefix.size(), prefix), 0) << "reply " << i;
        if (i == 0) {
            first = reply->substr(prefix.size());
            ASSERT_GT(first.size(), 1024u * 1024u);
        } else {
            EXPECT_EQ(reply->substr(prefix.size()), first) << "reply " << i;
        }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figures ] %d replies of %zu bytes in %.1f s\n", kRequests, first.size(), seconds);
    // The burst made its messages wait, which only the log tells.
    EXPECT_TRUE(broker_->WaitForStdout("Messages wait for replies to drain: "));
}

}  // namespace
}  // namespace dvtest
