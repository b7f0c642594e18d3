// The print server's queues in the printer list: a private cupsd with a queue
// for every kind of device URI, listed by the real DvPrtCheck_Broker.dll
// after the registry's printers and classified by the unchanged rules; and a
// server that is stopped, stalls, trickles, floods or breaks off counts as
// absent within the listing's bound.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/print_server.h"
#include "platform/unique_fd.h"
#include "tests/bench/proc_figures.h"
#include "tests/platform/capture_fd.h"
#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/support/cups_server.h"
#include "tests/support/temp_prefix.h"

namespace prtcheck_test {
namespace {

using Clock = std::chrono::steady_clock;

// A queue of each kind and the record the list gives it in mode 2 (network
// test, no data file lookup): the local printers in the server's order (by
// name), then the printer connections.
struct QueueCase {
    const char* name;
    const char* uri;
    const char* model;   // "" for a raw queue
    const char* record;  // without "^NULL|"
};
const QueueCase kQueues[] = {
    {"k01-usb", "usb://Acme/Laser?serial=1", "", "k01-usb^Local Raw Printer^USB001^0^0"},
    {"k02-lpt", "parallel:/dev/lp0", "", "k02-lpt^Local Raw Printer^LPT1:^0^0"},
    {"k03-com", "serial:/dev/ttyS0", "", "k03-com^Local Raw Printer^COM1:^0^0"},
    // This machine's address: a port that loops back is not to be used.
    {"k04-loop", "socket://127.0.0.1:9100", "", "k04-loop^Local Raw Printer^IP_127.0.0.1^0^3"},
    {"k05-socket", "socket://10.1.2.3:9100", "", "k05-socket^Local Raw Printer^IP_10.1.2.3^0^0"},
    {"k06-lpd", "lpd://print.example/q", "", "k06-lpd^Local Raw Printer^IP_print.example^0^0"},
    {"k07-ipps", "ipps://printer.example/ipp/print", "", "k07-ipps^Local Raw Printer^IP_printer.example^0^0"},
    {"k09-file", "file:///dev/null", "", "k09-file^Local Raw Printer^FILE:^0^2"},
    {"k10-pdf", "cups-pdf:/", "", "k10-pdf^Local Raw Printer^CUPS-PDF:^0^2"},
    {"k11-dnssd", "dnssd://Acme._ipp._tcp.local/", "", "k11-dnssd^Local Raw Printer^NET001^0^0"},
    {"k12-class", "implicitclass://k12/", "", "k12-class^Local Raw Printer^NET002^0^0"},
    {"k13-bogus", "bogus://x", "", "k13-bogus^Local Raw Printer^NET003^0^0"},
    // Names and models with the export's separators and non-ASCII text.
    // (The model is Latin-1 in the PPD; the server gives it as UTF-8. The
    // list escapes names; the model's separators come escaped by the view.)
    {"k14^a|b", "usb://Acme/Two", "Acme^Laser|Pro \xdcni",
     "k14&#94;a&#124;b^Acme&#94;Laser&#124;Pro \xc3\x9cni^USB001^0^0"},
    {"k15-xps", "usb://Acme/Three", "Acme xPs Writer", "k15-xps^Acme xPs Writer^USB002^0^2"},
    // Another server's queue is a printer connection: a network printer.
    {"k16-shared", "ipp://192.0.2.5/printers/Floor3", "", "\\\\192.0.2.5\\Floor3^Remote Printer^IP_192.0.2.5^0^1"},
};

class CupsPrinterList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cups_.running()) << cups_.ErrorLog();
        SystemReg()
            .AddPrinter({"Office", "Acme Laser 7", "USB001"})
            // The server's queue of this name is the same printer: listed once.
            .AddPrinter({"K01-USB", "Registry Model", "USB009"})
            .WriteTo(prefix_);
        WriteUserReg(prefix_, -1);
        loaded_ = std::make_unique<LoadedPrtCheck>(InstallPrtCheck(prefix_));
    }

    void AddQueues() {
        for (const QueueCase& queue : kQueues) ASSERT_EQ(cups_.AddQueue(queue.name, queue.uri, queue.model), "");
    }

    ListResult List(int mode = 2) { return CallExport(loaded_->function(), "prt.dat", mode); }

    dvtest::TempPrefix prefix_;
    dvtest::CupsServer cups_;
    dvtest::PrintServerSetting setting_{cups_.socket()};
    std::unique_ptr<LoadedPrtCheck> loaded_;
};

TEST_F(CupsPrinterList, ServerQueuesFollowTheRegistrysPrinters) {
    AddQueues();
    std::string expected = "Office^Acme Laser 7^USB001^0^0^NULL|K01-USB^Registry Model^USB009^0^0^NULL|";
    for (const QueueCase& queue : kQueues) {
        if (std::string(queue.name) != "k01-usb") expected += std::string(queue.record) + "^NULL|";
    }
    const ListResult result = List();
    ASSERT_EQ(result.code, kPrinterListDone);
    EXPECT_EQ(result.text, expected);
}

TEST_F(CupsPrinterList, ServerAloneIsEnoughAndAnEmptyServerAddsNothing) {
    SystemReg().WriteTo(prefix_);
    EXPECT_EQ(List().code, kPrinterListNoPrinter);
    ASSERT_EQ(cups_.AddQueue("only", "usb://x"), "");
    EXPECT_EQ(List().text, "only^Local Raw Printer^USB001^0^0^NULL|");
}

TEST_F(CupsPrinterList, StoppedServerLeavesTheRegistrysPrinters) {
    AddQueues();
    ASSERT_NE(List().text.find("k05-socket"), std::string::npos);
    cups_.Stop();
    const ListResult result = List();
    ASSERT_EQ(result.code, kPrinterListDone);
    EXPECT_EQ(result.text, "Office^Acme Laser 7^USB001^0^0^NULL|K01-USB^Registry Model^USB009^0^0^NULL|");
}

// A server of our own making on a Unix socket: it accepts, reads the
// request, sends `reply` and then goes on as `then` says, until the client
// hangs up or, at the latest, kServerGuard has passed.
enum class Then {
    kHangUp,   // closes at once
    kSilent,   // says nothing more
    kTrickle,  // sends `tail`, again and again, one byte every 40 ms
    kStream,   // sends `tail`, again and again, as fast as the client reads
};

constexpr auto kServerGuard = std::chrono::seconds(15);
// The listing's own bound is 500 ms; far more than that is a hang.
constexpr auto kHangGuard = std::chrono::seconds(5);

class FakeServer {
public:
    FakeServer(std::string reply, Then then, std::string tail = "")
        : reply_(std::move(reply)), then_(then), tail_(std::move(tail)) {
        path_ = prefix_.Path("fake.sock");
        listener_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            ADD_FAILURE() << "fake server cannot listen on " << path_;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    const std::string& path() const { return path_; }

private:
    // True while the client is there (nothing to read, no hang-up) after
    // waiting up to `wait` for it to go.
    static bool ClientStays(int fd, int waitMs) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) == 0) return true;
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) > 0;
    }

    void Serve() {
        const platform::UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
        if (!client.is_open()) return;
        char buffer[4096];
        if (::read(client.get(), buffer, sizeof buffer) <= 0) return;
        if (!reply_.empty() && ::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
        const Clock::time_point end = Clock::now() + kServerGuard;
        switch (then_) {
        case Then::kHangUp: return;
        case Then::kSilent:
            while (Clock::now() < end && ClientStays(client.get(), 100)) {
            }
            return;
        case Then::kTrickle:
            for (std::size_t at = 0; Clock::now() < end && ClientStays(client.get(), 40); ++at) {
                if (::send(client.get(), &tail_[at % tail_.size()], 1, MSG_NOSIGNAL) != 1) return;
            }
            return;
        case Then::kStream:
            while (Clock::now() < end && ::send(client.get(), tail_.data(), tail_.size(), MSG_NOSIGNAL) > 0) {
            }
            return;
        }
    }

    dvtest::TempPrefix prefix_;
    std::string path_;
    std::string reply_;
    Then then_;
    std::string tail_;
    platform::UniqueFd listener_;
    std::thread thread_;
};

// IPP's binary form, enough for a fake CUPS-Get-Printers answer.
std::string IppAttribute(char valueTag, const std::string& name, const std::string& value) {
    std::string out(1, valueTag);
    for (const std::string* part : {&name, &value}) {
        out += static_cast<char>(part->size() >> 8);
        out += static_cast<char>(part->size() & 0xff);
        out += *part;
    }
    return out;
}
// Version 2.0, status successful-ok, request id 1, the operation group.
const std::string kIppAnswerHead = std::string("\x02\x00\x00\x00\x00\x00\x00\x01\x01", 9) +
                                   IppAttribute('\x47', "attributes-charset", "utf-8");
// Printer groups of one queue each, about 1 MiB of them.
std::string ManyPrinters() {
    std::string out;
    for (int i = 0; out.size() < 1024 * 1024; ++i) {
        const std::string name = "queue-" + std::to_string(i);
        out += '\x04';
        out += IppAttribute('\x42', "printer-name", name);
        out += IppAttribute('\x41', "printer-make-and-model", "Acme Laser 7");
        out += IppAttribute('\x45', "device-uri", "ipp://printers.example/printers/" + name);
    }
    return out;
}

std::string Chunk(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// The highest resident memory of this process since the last call, in KiB
// (-1 when the kernel does not reset the mark).
long ResetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return dvtest::StatusKiB(::getpid(), "VmHWM:");
}

TEST(PrintServer, StallingTricklingFloodingOrBreakingOffCountsAsAbsent) {
    const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n";
    const std::string printers = ManyPrinters();
    const struct {
        const char* name;
        std::string reply;
        Then then;
        std::string tail;
        const char* report;
    } cases[] = {
        {"says nothing", "", Then::kSilent, "", "did not answer within 500 ms"},
        {"hangs up mid-header", okHead + "Content-Len", Then::kHangUp, "", "did not list its printers"},
        {"hangs up mid-body", okHead + "Content-Length: 400\r\n\r\n\x02\x00", Then::kHangUp, "",
         "did not list its printers"},
        {"trickles its header, a byte every 40 ms", "HTTP/1.1 200 OK\r\n", Then::kTrickle, "X-Padding: 0\r\n",
         "did not answer within 500 ms"},
        {"trickles its answer, a byte every 40 ms", okHead + "Content-Length: 10000000\r\n\r\n" + kIppAnswerHead,
         Then::kTrickle, printers.substr(0, 4096), "did not answer within 500 ms"},
        {"trickles chunks, a byte every 40 ms", okHead + "Transfer-Encoding: chunked\r\n\r\n", Then::kTrickle,
         "1\r\n\x02\r\n", "did not answer within 500 ms"},
        {"stalls mid-answer", okHead + "Content-Length: 10000000\r\n\r\n" + kIppAnswerHead, Then::kSilent, "",
         "did not answer within 500 ms"},
        {"streams a gigabyte of printers", okHead + "Content-Length: 1073741824\r\n\r\n" + kIppAnswerHead,
         Then::kStream, printers, "did not list its printers (an answer of more than 8 MiB)"},
        {"streams printers in chunks without end", okHead + "Transfer-Encoding: chunked\r\n\r\n" + Chunk(kIppAnswerHead),
         Then::kStream, Chunk(printers),
         "did not list its printers (an answer of more than 8 MiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.reply, c.then, c.tail);
        const dvtest::PrintServerSetting setting(server.path());
        const long residentBefore = dvtest::StatusKiB(::getpid(), "VmRSS:");
        const bool peakReset = ResetPeakMemory() <= residentBefore + 1024;
        dvtest::CaptureFd errors(STDERR_FILENO);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(platform::ListPrintServerQueues(std::chrono::milliseconds(500)));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const long peakGrowth = dvtest::StatusKiB(::getpid(), "VmHWM:") - residentBefore;
        std::printf("    %s: absent after %lld ms, peak memory %+ld KiB\n", c.name, static_cast<long long>(took.count()),
                    peakReset ? peakGrowth : 0L);
        EXPECT_LT(took, kHangGuard);
        // An 8 MiB answer parsed, with room to spare; a listing that read on
        // would hold a gigabyte.
        if (peakReset) {
            EXPECT_LT(peakGrowth, 64 * 1024);
        }
        const std::string report = errors.Text();
        EXPECT_NE(report.find("print server " + server.path() + " " + c.report), std::string::npos) << report;
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    }
}

TEST(PrintServer, MissingSocketFailsAtOnceAndSilently) {
    dvtest::TempPrefix prefix;
    const dvtest::PrintServerSetting setting(prefix.Path("no-such.sock"));
    dvtest::CaptureFd errors(STDERR_FILENO);
    EXPECT_FALSE(platform::ListPrintServerQueues(std::chrono::milliseconds(500)));
    EXPECT_EQ(errors.Text(), "");
}

}  // namespace
}  // namespace prtcheck_test
