// Benchmark (not a test): one call of iDVGetPrinterList of the real
// DvPrtCheck_Broker.dll in mode 0 over 500 printers, each on a TCP/IP port of
// its own (so every call walks the port monitors' tree), with a data file of
// 5000 models in which most drivers are found at spread-out places and every
// tenth is not found at all. Prints the time per call and per printer, and
// for comparison the same list in mode 2, which reads no data file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/support/temp_prefix.h"

namespace prtcheck_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPrinters = 500;
constexpr int kModels = 5000;
constexpr int kRuns = 5;

TEST(PrinterListBench, FiveHundredPrintersInModeZero) {
    dvtest::TempPrefix prefix;
    SystemReg reg;
    for (int i = 0; i < kPrinters; ++i) {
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

    const std::string path = InstallPrtCheck(prefix);
    std::vector<double> millis;
    ListResult result;
    for (int run = 0; run < kRuns; ++run) {
        LoadedPrtCheck loaded(path);
        const auto start = Clock::now();
        result = CallExport(loaded.function(), "prt.dat", 0);
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    ASSERT_EQ(result.code, kPrinterListDone);
    const auto records = SplitRecords(result.text);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kPrinters));
    std::size_t found = 0;
    for (const auto& record : records) found += record[3] == "0" ? 1 : 0;

    // The same list in mode 2 (classification only, no data file), to show
    // what the data file lookups cost.
    std::vector<double> classifyMillis;
    for (int run = 0; run < kRuns; ++run) {
        LoadedPrtCheck loaded(path);
        const auto start = Clock::now();
        ASSERT_EQ(CallExport(loaded.function(), "prt.dat", 2).code, kPrinterListDone);
        classifyMillis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(classifyMillis.begin(), classifyMillis.end());

    std::sort(millis.begin(), millis.end());
    std::printf("iDVGetPrinterList, mode 0: %d printers, %d-model data file, %zu found, %d calls (a fresh load each)\n",
                kPrinters, kModels, found, kRuns);
    std::printf("  per call:    best %.1f ms, median %.1f ms, worst %.1f ms\n", millis.front(), millis[kRuns / 2],
                millis.back());
    std::printf("  per printer: best %.3f ms, median %.3f ms\n", millis.front() / kPrinters,
                millis[kRuns / 2] / kPrinters);
    std::printf("  mode 2 (no data file) per printer: best %.3f ms, median %.3f ms\n",
                classifyMillis.front() / kPrinters, classifyMillis[kRuns / 2] / kPrinters);
}

}  // namespace
}  // namespace prtcheck_test
