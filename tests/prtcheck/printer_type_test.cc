// Printer and port classification, called directly, with the port monitors,
// ports and installed drivers of a registry written by each test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/printers.h"
#include "platform/registry.h"
#include "prtcheck/printer_type.h"
#include "prtcheck/stored_settings.h"
#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/support/temp_prefix.h"

namespace prtcheck {
namespace {

using prtcheck_test::SystemReg;

constexpr const char* kTcpMonitor = "Standard TCP/IP Port";

// A machine with a TCP/IP port pointing back at itself, one pointing at a
// DNS name, a fax port with a virtual-looking description, and a driver
// whose data file is a virtual printer's.
SystemReg MachineRegistry() {
    SystemReg reg;
    reg.AddPort(kTcpMonitor, "IP_10.1.1.5", {{"HostName", "127.0.0.5"}, {"IPAddress", ""}})
        .AddPort(kTcpMonitor, "IP_10.1.1.6", {{"HostName", "localhost"}})
        .AddPort(kTcpMonitor, "IP_10.1.1.7", {{"HostName", "10.1.1.7"}})
        .AddPort(kTcpMonitor, "IP_10.1.1.8", {{"HostName", "127.0.0.1.example"}})
        .AddKey("SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Mail Monitor", {{"Description", "Mail redirection"}})
        .AddPort("Mail Monitor", "MX01:", {})
        .AddPort("Mail Monitor", "MX02:", {{"Description", "Plain local port"}})
        .AddDriver("Version-3", "Acme Office 5", "pdfprn.ppd")
        .AddDriver("Version-3", "Acme Laser 7", "acmelas.gpd");
    return reg;
}

TEST(PrinterType, ClassificationTable) {
    dvtest::TempPrefix prefix;
    MachineRegistry().WriteTo(prefix);
    const struct {
        const char* printer;
        const char* driver;
        const char* port;
        int mode;
        int expected;
    } cases[] = {
        {"Office", "Acme Laser 7", "", 0, kTypeNoPort},
        {"", "Acme Laser 7", "USB001", 0, kTypeNoName},
        {"Office", "", "USB001", 0, kTypeNoName},
        {"Office", "Acme Laser 7", "USB001", 0, kTypeOrdinary},  // LocalPortPrefixes
        {"Office", "Acme Laser 7", "FILE:", 0, kTypeVirtualPort},
        {"Office", "Acme Laser 7", "nul", 1, kTypeVirtualPort},
        // The LPT rule decides alone: a virtual printer name gives 2, anything
        // else 0 at once, even for a virtual port or driver.
        {"Adobe PDF", "Acme Laser 7", "LPT1:", 31, kTypeVirtualPrinter},
        {"Office", "Snagit 12", "LPT1:,FILE:", 31, kTypeOrdinary},
        {"Office", "Acme Laser 7", "LPT1:", 0, kTypeOrdinary},
        {"Adobe PDF", "Acme Laser 7", "TS03:", 32, kTypeVirtualPrinter},
        {"Adobe PDF", "Acme Laser 7", "TS010:", 32, kTypeVirtualPort},  // not TS01: to TS09:, so on to the port name TS0
        {"Office", "Acme Laser 7", "USB001,USB002", 0, kTypeSeveralPorts},
        {"Office", "Acme Laser 7", "USB001,USB002", 31, kTypeSeveralPorts},
        // Network test only in modes 0, 2 and 4.
        {"\\\\server\\queue", "Acme Laser 7", "USB001", 0, kTypeNetwork},
        {"\\\\server\\queue", "Acme Laser 7", "USB001", 4, kTypeNetwork},
        {"\\\\server\\queue", "Acme Laser 7", "USB001", 1, kTypeOrdinary},
        {"Office", "Acme Laser 7", "\\\\server\\queue", 2, kTypeNetwork},
        {"Office", "Acme Laser 7", "\\\\\\\\x", 3, kTypeVirtualPort},  // four backslashes: VirtualPortNames
        // Monitor ports whose host is this machine.
        {"Office", "Acme Laser 7", "IP_10.1.1.5", 1, kTypeLoopbackPort},
        {"Office", "Acme Laser 7", "IP_10.1.1.6", 1, kTypeOrdinary},  // a DNS name never counts
        {"Office", "Acme Laser 7", "IP_10.1.1.7", 1, kTypeOrdinary},
        {"Office", "Acme Laser 7", "IP_10.1.1.8", 1, kTypeOrdinary},
        {"Office", "Acme Laser 7", "ip_10.1.1.5", 1, kTypeOrdinary},  // port names compare exactly there
        // SS and .PDF, InComFaxCE.
        {"Office", "Acme Laser 7", "C:\\Press\\out.pdf", 0, kTypeOrdinary},
        {"Office", "Acme Laser 7", "C:\\Out\\x.pdf", 0, kTypeVirtualPort},
        {"Fax", "Acme Laser 7", "InComFaxCE_Virtual", 5, kTypeOrdinary},
        {"Fax", "Acme Laser 7", "InComFaxCE_Virtual", 1, kTypeVirtualPort},
        // Driver data file, driver names, descriptions.
        {"Office", "Acme Office 5", "USB001", 0, kTypeVirtualPrinter},
        {"Office", "ACME OFFICE5", "USB001", 0, kTypeVirtualPrinter},
        {"Office", "Snagit 12", "USB001", 0, kTypeVirtualPrinter},
        {"Office", "Acme Laser 7", "MX01:", 0, kTypeVirtualPort},  // the monitor's description
        {"Office", "Acme Laser 7", "mx01:", 0, kTypeVirtualPort},  // found without regard to case
        {"Office", "Acme Laser 7", "MX02:", 0, kTypeOrdinary},     // the port's own description
        {"Office", "Acme Laser 7", "ZZ9:", 0, kTypeOrdinary},
        // Entries of the lists that pass through the list key.
        {"Office", "Acme Laser 7", "Document Capture Port", 1, kTypeVirtualPort},
        {"Office", "Acme Laser 7", "SCREENCAPTUREPORT2", 1, kTypeVirtualPort},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iGetPrinterType(c.printer, c.driver, c.port, c.mode), c.expected)
            << "printer [" << c.printer << "] driver [" << c.driver << "] port [" << c.port << "] mode " << c.mode;
    }
    EXPECT_EQ(iGetPrinterType(nullptr, "D", "P", 0), kTypeNoName);
    EXPECT_EQ(iGetPrinterType("N", "D", nullptr, 0), kTypeNoPort);
}

TEST(PrinterType, AdapterAddressOfThisMachine) {
    dvtest::TempPrefix prefix;
    const std::optional<std::vector<std::string>> adapters = platform::AdapterIPv4Addresses();
    ASSERT_TRUE(adapters.has_value());
    if (adapters->empty()) GTEST_SKIP() << "this machine has no network adapter besides loopback";
    const std::string own = adapters->front();
    SystemReg reg;
    reg.AddPort(kTcpMonitor, "IP_OWN", {{"HostName", ""}, {"IPAddress", own}})
        .AddPort(kTcpMonitor, "IP_EMPTY", {{"HostName", ""}})
        .AddPort(kTcpMonitor, "IP_OTHER", {{"HostName", "198.51.100.77"}});
    reg.WriteTo(prefix);
    EXPECT_EQ(iGetPrinterType("Office", "Acme Laser 7", "IP_OWN", 0), kTypeLoopbackPort);
    EXPECT_EQ(iGetPrinterType("Office", "Acme Laser 7", "IP_EMPTY", 0), kTypeOrdinary);
    EXPECT_EQ(iGetPrinterType("Office", "Acme Laser 7", "IP_OTHER", 0), kTypeOrdinary);
    EXPECT_EQ(iIsLocalHostAddress(own.c_str()), 0);
}

TEST(PrinterType, LocalHostAndIpv4Text) {
    const struct {
        const char* host;
        bool ipv4;
        int local;
    } cases[] = {
        {"127.0.0.1", true, 0},
        {"127.0.0.5", true, 0},
        {"127.255.255.254", true, 0},
        {"198.51.100.77", true, 1},
        {"1.2.3.4", true, 1},
        {"999.1.1.1", true, 1},  // an IPv4 text that does not resolve
        {"localhost", false, 1},
        {"", false, 1},
        {"1.2.3", false, 1},
        {"1.2.3.4.5", false, 1},
        {"1234.0.0.1", false, 1},
        {"127.0.0.01x", false, 1},
        {"0127.0.0.1", false, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsIPv4Text(c.host), c.ipv4) << c.host;
        EXPECT_EQ(iIsLocalHostAddress(c.host), c.local) << c.host;
    }
}

TEST(PortHostName, DepthFirstSearchOfTheMonitorTree) {
    dvtest::TempPrefix prefix;
    std::string deep = "SYSTEM\\ControlSet002\\Control\\Print\\Monitors\\Deep";
    for (int i = 0; i < 50; ++i) deep += "\\L" + std::to_string(i);
    std::string tooDeep = "SYSTEM\\ControlSet001\\Control\\Print\\Monitors\\Deeper";
    for (int i = 0; i < 600; ++i) tooDeep += "\\L" + std::to_string(i);
    SystemReg reg;
    reg.AddKey(deep + "\\PORT_DEEP", {{"HostName", "127.0.0.9"}})
        .AddKey(tooDeep + "\\PORT_DEEP", {{"HostName", "127.0.0.9"}})
        .AddKey("SYSTEM\\ControlSet003\\Control\\Print\\Monitors\\Big\\PORT_BIG",
                {{"HostName", std::string(300, '1')}, {"IPAddress", "127.0.0.1"}})
        .AddKey("SYSTEM\\ControlSet003\\Control\\Print\\Monitors\\Empty\\PORT_NOADDR", {{"HostName", ""}});
    reg.WriteTo(prefix);

    char host[260] = {};
    EXPECT_EQ(iFindPortHostName("SYSTEM\\ControlSet002\\Control\\Print\\Monitors", "PORT_DEEP", host), 0);
    EXPECT_STREQ(host, "127.0.0.9");
    // Deeper than the registry's 512 levels: the key counts as not openable.
    std::memset(host, 0, sizeof host);
    EXPECT_EQ(iFindPortHostName("SYSTEM\\ControlSet001\\Control\\Print\\Monitors", "PORT_DEEP", host), -1);
    EXPECT_STREQ(host, "");
    // A HostName that does not fit 260 bytes is not read; nothing is found.
    EXPECT_EQ(iFindPortHostName("SYSTEM\\ControlSet003\\Control\\Print\\Monitors", "PORT_BIG", host), 0);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(iFindPortHostName("SYSTEM\\ControlSet003\\Control\\Print\\Monitors", "PORT_NOADDR", host), 0);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(iFindPortHostName("SYSTEM\\NoSuchKey", "PORT_DEEP", host), -1);
    EXPECT_EQ(iFindPortHostName("SYSTEM", nullptr, host), -1);
    // The classification goes on past the monitor keys it cannot search
    // (ControlSet001 and its alias) and finds the port under ControlSet002.
    EXPECT_EQ(iGetPrinterType("Office", "Acme Laser 7", "PORT_DEEP", 1), kTypeLoopbackPort);
}

// The walk of the monitor tree as it reads when every subkey is visited:
// the reference that the indexed walk must agree with.
int WalkEveryKey(const std::string& keyPath, const char* portName, char* hostArea) {
    using platform::RegistryHive;
    if (!platform::RegistryKeyExists(RegistryHive::LocalMachine, keyPath)) return -1;
    for (const std::string& subkey : platform::RegistryEnumSubkeys(RegistryHive::LocalMachine, keyPath)) {
        const std::string path = keyPath + "\\" + subkey;
        if (WalkEveryKey(path, portName, hostArea) == -1) return -1;
        if (subkey != portName) continue;
        auto shortString = [&](const char* name) -> std::optional<std::string> {
            std::optional<std::string> text = platform::RegistryReadString(RegistryHive::LocalMachine, path, name);
            if (!text || text->size() + 1 > 260) return std::nullopt;
            return text;
        };
        const std::optional<std::string> hostName = shortString("HostName");
        if (!hostName) continue;
        std::string host = *hostName;
        if (host.empty()) {
            const std::optional<std::string> address = shortString("IPAddress");
            if (!address) return 0;
            host = *address;
        }
        std::snprintf(hostArea, 260, "%s", host.c_str());
        return 0;
    }
    return 0;
}

// Random monitor trees in which the searched names recur at several depths,
// with and without host values: the walk that follows the name index fills
// the host area exactly as visiting every key does (which key wins, which
// sibling ends a level, what an empty HostName does).
TEST(PortHostName, IndexedWalkAgreesWithVisitingEveryKey) {
    const char* const names[] = {"P", "p", "Q", "Ports", "X"};
    const std::pair<const char*, const char*> hostValues[] = {
        {nullptr, nullptr}, {"10.0.0.1", nullptr}, {"", "127.0.0.2"}, {"", nullptr}, {"10.0.0.3", "10.0.0.4"}};
    const std::string monitors = "SYSTEM\\ControlSet002\\Control\\Print\\Monitors";
    unsigned seed = 12345;
    auto next = [&seed](unsigned bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    int hostsFound = 0;
    for (int tree = 0; tree < 150; ++tree) {
        dvtest::TempPrefix prefix;
        SystemReg reg;
        const int keys = 1 + static_cast<int>(next(25));
        for (int k = 0; k < keys; ++k) {
            std::string path = monitors;
            const unsigned depth = 1 + next(4);
            for (unsigned level = 0; level < depth; ++level) path += std::string("\\") + names[next(5)];
            const auto& [hostName, address] = hostValues[next(5)];
            std::vector<std::pair<std::string, std::string>> values;
            if (hostName != nullptr) values.emplace_back("HostName", hostName);
            if (address != nullptr) values.emplace_back("IPAddress", address);
            reg.AddKey(path, values);
        }
        reg.WriteTo(prefix);
        for (const char* portName : {"P", "p", "Q", "Ports", "X", "Absent"}) {
            char indexed[260] = "before";
            char everyKey[260] = "before";
            EXPECT_EQ(iFindPortHostName(monitors.c_str(), portName, indexed),
                      WalkEveryKey(monitors, portName, everyKey))
                << reg.text() << portName;
            EXPECT_STREQ(indexed, everyKey) << reg.text() << portName;
            hostsFound += std::strcmp(everyKey, "before") != 0 ? 1 : 0;
        }
    }
    EXPECT_GT(hostsFound, 100);  // the trees do exercise the host values
}

TEST(ListEntries, DecodeShortEntriesWithoutTheKeyAndStoredOnesBack) {
    char out[kNameAreaSize];
    DecodeListEntry("QUJD", out);  // base64 of "ABC": shorter than a block
    EXPECT_STREQ(out, "ABC");
    DecodeListEntry("QUJD=garbage", out);  // decoding ends at the first '='
    EXPECT_STREQ(out, "ABC");

    DecodeListEntry(kVirtualPortNames[0], out);
    EXPECT_STREQ(out, "\\\\\\\\");
    DecodeListEntry(kVirtualDriverNames[20], out);
    EXPECT_STREQ(out, "LAN-Fax");
    DecodeListEntry(kVirtualDriverDataFiles[31], out);
    EXPECT_STREQ(out, "POLESTAR");
    // The entries of 16 bytes or more are stored encrypted, not as base64 of
    // their text.
    DecodeListEntry(kLocalPortPrefixes[21], out);
    EXPECT_STREQ(out, "STANDARDLOCALPORT");
    EXPECT_STRNE(kLocalPortPrefixes[21], "U1RBTkRBUkRMT0NBTFBPUlQ=");
}

}  // namespace
}  // namespace prtcheck
