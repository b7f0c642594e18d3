// Benchmark (not a test): calls of iDVGetPrinterList of the real
// DvPrtCheck_Broker.dll in mode 0, each printer on a TCP/IP port of its own
// (so every call walks the port monitors' tree), with a data file of 5000
// models in which most drivers are found at spread-out places and every tenth
// is not found at all: 500 printers, as behind an office's print server, and
// 10, as on a desk. Prints the time per call (median of several, a fresh load
// each) and per printer, the same list in mode 2 (no data file) to show what
// the look-ups cost, and a fingerprint of the result text, so that a faster
// version can be seen to give the same bytes.
//
// A third row lists 100 printers from a private print server beside the same
// printers kept in the registry.
//
// PRINTER_LIST_BENCH_LIBRARY=<path> measures another build of the library
// (an older one, for a before-and-after figure) in place of this build's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/support/cups_server.h"
#include "tests/support/temp_prefix.h"

namespace prtcheck_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kModels = 5000;
constexpr int kRuns = 7;

struct Timings {
    std::vector<double> millis;

    // Kept sorted.
    void Add(Clock::time_point start) {
        const double taken = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        millis.insert(std::upper_bound(millis.begin(), millis.end(), taken), taken);
    }
    double Best() const { return millis.front(); }
    double Median() const { return millis[millis.size() / 2]; }
    double Worst() const { return millis.back(); }
};

std::string InstallLibrary(const dvtest::TempPrefix& prefix) {
    const std::string path = InstallPrtCheck(prefix);
    if (const char* other = std::getenv("PRINTER_LIST_BENCH_LIBRARY"); other != nullptr && other[0] != '\0') {
        std::ifstream in(other, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(bytes.empty()) << other;
        prefix.WriteFile("drive_c/Program Files/Dovrane/ZelBroker/util/DvPrtCheck_Broker.dll", bytes);
    }
    return path;
}

void BenchPrinterList(int printers) {
    // Only the registry's printers: no print server is asked.
    const dvtest::PrintServerSetting noServer("/nonexistent/printer-list-bench.sock");
    dvtest::TempPrefix prefix;
    SystemReg reg;
    for (int i = 0; i < printers; ++i) {
        const std::string port = "IP_10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const int model = i % 10 == 9 ? kModels + i : (i * 10) % kModels;
        reg.AddPrinter({"Printer " + std::to_string(i), "Acme Model " + std::to_string(model), port});
        reg.AddPort("Standard TCP/IP Port", port, {{"HostName", port.substr(3)}, {"IPAddress", ""}});
    }
    reg.WriteTo(prefix);
    WriteUserReg(prefix, -1);
    std::vector<std::string> models;
    for (int i = 0; i < kModels; ++i) models.push_back("ACMEMODEL" + std::to_string(i));
    MakeDatFile(prefix.Path("drive_c/ProgramData/Dovrane/PrtDAT/prt.dat"), models);

    const std::string path = InstallLibrary(prefix);
    Timings lookups;
    ListResult result;
    for (int run = 0; run < kRuns; ++run) {
        LoadedPrtCheck loaded(path);
        const auto start = Clock::now();
        result = CallExport(loaded.function(), "prt.dat", 0);
        lookups.Add(start);
    }
    ASSERT_EQ(result.code, kPrinterListDone);
    const auto records = SplitRecords(result.text);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(printers));
    std::size_t found = 0;
    for (const auto& record : records) found += record[3] == "0" ? 1 : 0;

    Timings classify;
    for (int run = 0; run < kRuns; ++run) {
        LoadedPrtCheck loaded(path);
        const auto start = Clock::now();
        ASSERT_EQ(CallExport(loaded.function(), "prt.dat", 2).code, kPrinterListDone);
        classify.Add(start);
    }

    std::uint64_t fingerprint = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : result.text) fingerprint = (fingerprint ^ c) * 1099511628211ull;

    std::printf("iDVGetPrinterList, mode 0: %d printers, %d-model data file, %zu found, %d calls (a fresh load each)\n",
                printers, kModels, found, kRuns);
    std::printf("  per call:    best %.2f ms, median %.2f ms, worst %.2f ms\n", lookups.Best(), lookups.Median(),
                lookups.Worst());
    std::printf("  per printer: best %.3f ms, median %.3f ms\n", lookups.Best() / printers,
                lookups.Median() / printers);
    std::printf("  mode 2 (no data file) per call: best %.2f ms, median %.2f ms\n", classify.Best(),
                classify.Median());
    std::printf("  result: %zu bytes, FNV-1a %016llx\n", result.text.size(),
                static_cast<unsigned long long>(fingerprint));
}

// The same 100 printers kept in the registry and listed by a private print
// server (raw queues on socket:// ports, each with a PPD of its model): one
// getPrintInfo in mode 0 each way, side by side.
TEST(PrinterListBench, HundredPrintServerQueues) {
    constexpr int kPrinters = 100;
    const auto printerOf = [](int i) {
        const std::string host = "10.0.0." + std::to_string(i + 1);
        const int model = i % 10 == 9 ? kModels + i : (i * 10) % kModels;
        return Printer{"Printer-" + std::to_string(1000 + i), "Acme Model " + std::to_string(model), host};
    };
    std::vector<std::string> models;
    for (int i = 0; i < kModels; ++i) models.push_back("ACMEMODEL" + std::to_string(i));
    const dvtest::TempPrefix* prefixNow = nullptr;

    // One prefix at a time: a prefix is the process's $DVZEL_PREFIX while it lives.
    const auto time = [&](const std::string& server, ListResult& result) {
        const dvtest::PrintServerSetting setting(server);
        const std::string path = InstallLibrary(*prefixNow);
        Timings timings;
        for (int run = 0; run < kRuns; ++run) {
            LoadedPrtCheck loaded(path);
            const auto start = Clock::now();
            result = CallExport(loaded.function(), "prt.dat", 0);
            timings.Add(start);
        }
        return timings;
    };
    ListResult fromRegistry;
    ListResult fromServer;
    Timings registryTimes;
    Timings serverTimes;
    {
        dvtest::TempPrefix prefix;
        prefixNow = &prefix;
        SystemReg reg;
        for (int i = 0; i < kPrinters; ++i) {
            const Printer printer = printerOf(i);
            reg.AddPrinter({printer.name, printer.driver, "IP_" + printer.port});
            reg.AddPort("Standard TCP/IP Port", "IP_" + printer.port, {{"HostName", printer.port}});
        }
        reg.WriteTo(prefix);
        WriteUserReg(prefix, -1);
        MakeDatFile(prefix.Path("drive_c/ProgramData/Dovrane/PrtDAT/prt.dat"), models);
        registryTimes = time("/nonexistent/printer-list-bench.sock", fromRegistry);
    }
    {
        dvtest::TempPrefix prefix;
        prefixNow = &prefix;
        SystemReg().WriteTo(prefix);
        WriteUserReg(prefix, -1);
        MakeDatFile(prefix.Path("drive_c/ProgramData/Dovrane/PrtDAT/prt.dat"), models);
        dvtest::CupsServer cups;
        ASSERT_TRUE(cups.running()) << cups.ErrorLog();
        for (int i = 0; i < kPrinters; ++i) {
            const Printer printer = printerOf(i);
            ASSERT_EQ(cups.AddQueue(printer.name, "socket://" + printer.port + ":9100", printer.driver), "");
        }
        serverTimes = time(cups.socket(), fromServer);
    }
    ASSERT_EQ(SplitRecords(fromServer.text).size(), static_cast<std::size_t>(kPrinters));
    // The server lists by name; the records are the registry's, in that order.
    std::vector<std::vector<std::string>> registryRecords = SplitRecords(fromRegistry.text);
    std::sort(registryRecords.begin(), registryRecords.end());
    EXPECT_EQ(SplitRecords(fromServer.text), registryRecords);

    std::printf("iDVGetPrinterList, mode 0: %d printers, %d-model data file, %d calls (a fresh load each)\n",
                kPrinters, kModels, kRuns);
    std::printf("  kept in the registry:      best %.2f ms, median %.2f ms, worst %.2f ms\n", registryTimes.Best(),
                registryTimes.Median(), registryTimes.Worst());
    std::printf("  listed by a print server:  best %.2f ms, median %.2f ms, worst %.2f ms\n", serverTimes.Best(),
                serverTimes.Median(), serverTimes.Worst());
}

TEST(PrinterListBench, FiveHundredPrinters) { BenchPrinterList(500); }

TEST(PrinterListBench, TenPrinters) { BenchPrinterList(10); }

}  // namespace
}  // namespace prtcheck_test
