// The mapping of print server queues to spooler printers and ports, and the
// registry view it is added to. In-process: no print server is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/spooler_view.h"
#include "tests/support/temp_prefix.h"

namespace {

using platform::PrintServerQueue;
using platform::RegistryHive;
using platform::RegistryKey;
using platform::RegistryViewKey;
using platform::SpoolerViewKeys;

const std::string kPrinters = "SYSTEM\\ControlSet001\\Control\\Print\\Printers\\";
const std::string kMonitors = "SYSTEM\\ControlSet001\\Control\\Print\\Monitors\\";

bool IsTestHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "me"; }

std::string Joined(const std::vector<std::string>& path) {
    std::string text;
    for (const std::string& name : path) text += (text.empty() ? "" : "\\") + name;
    return text;
}

std::string Value(const RegistryViewKey& key, const std::string& name) {
    for (const auto& [valueName, text] : key.strings) {
        if (valueName == name) return text;
    }
    return "<none>";
}

// The key at `path` among `keys`; fails the test when absent.
const RegistryViewKey* Find(const std::vector<RegistryViewKey>& keys, const std::string& path) {
    for (const RegistryViewKey& key : keys) {
        if (Joined(key.path) == path) return &key;
    }
    ADD_FAILURE() << "no key " << path;
    return nullptr;
}

TEST(SpoolerView, EachDeviceUriKindHasItsPort) {
    const struct {
        const char* uri;
        const char* port;
        const char* monitor;     // "" when no port key is added under a monitor
        const char* hostName;    // "<none>" when the port has no "HostName"
    } cases[] = {
        {"usb://Acme/Laser?serial=1", "USB001", "USB Monitor", "<none>"},
        {"usb://Acme/Other", "USB002", "USB Monitor", "<none>"},
        {"parallel:/dev/lp0", "LPT1:", "Local Port", "<none>"},
        {"serial:/dev/ttyS0?baud=9600", "COM1:", "Local Port", "<none>"},
        {"socket://10.1.2.3:9100", "IP_10.1.2.3", "Standard TCP/IP Port", "10.1.2.3"},
        {"lpd://user@print.example/queue", "IP_print.example", "Standard TCP/IP Port", "print.example"},
        {"ipp://127.0.0.1:631/printers/local", "IP_127.0.0.1", "Standard TCP/IP Port", "127.0.0.1"},
        {"ipps://[::1]/ipp/print", "IP_::1", "Standard TCP/IP Port", "::1"},
        {"HTTP://10.0.0.9/ipp", "IP_10.0.0.9", "Standard TCP/IP Port", "10.0.0.9"},
        {"https://10.0.0.10/ipp", "IP_10.0.0.10", "Standard TCP/IP Port", "10.0.0.10"},
        {"file:///dev/null", "FILE:", "Local Port", "<none>"},
        {"cups-pdf:/", "CUPS-PDF:", "Print to File", "<none>"},
        {"cups-brf:/", "CUPS-BRF:", "Print to File", "<none>"},
        {"dnssd://Foo._ipp._tcp.local/?uuid=1", "NET001", "Network Port", "<none>"},
        {"implicitclass://cls/", "NET002", "Network Port", "<none>"},
        {"bogus://x", "NET003", "Network Port", "<none>"},
        // What cannot be read is a network port too, never a local one.
        {"", "NET004", "Network Port", "<none>"},
        {"no scheme", "NET005", "Network Port", "<none>"},
        {"socket://", "NET006", "Network Port", "<none>"},
        {"socket://a,b:9100", "NET007", "Network Port", "<none>"},
        {"socket://h%41st/", "NET008", "Network Port", "<none>"},
        {"ipp://[::1/x", "NET009", "Network Port", "<none>"},
        {"lpd://\xc3\xa9t\xc3\xa9/q", "NET010", "Network Port", "<none>"},
    };
    std::vector<PrintServerQueue> queues;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        queues.push_back({"q" + std::to_string(i), "Model " + std::to_string(i), cases[i].uri, false});
    }
    const SpoolerViewKeys keys = platform::SpoolerViewOf(queues, {}, IsTestHost);
    EXPECT_TRUE(keys.currentUser.empty());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].uri);
        const RegistryViewKey* printer = Find(keys.localMachine, kPrinters + "q" + std::to_string(i));
        if (printer == nullptr) continue;
        EXPECT_EQ(Value(*printer, "Port"), cases[i].port);
        EXPECT_EQ(Value(*printer, "Printer Driver"), "Model " + std::to_string(i));
        const RegistryViewKey* port =
            Find(keys.localMachine, kMonitors + cases[i].monitor + "\\Ports\\" + cases[i].port);
        if (port == nullptr) continue;
        EXPECT_EQ(Value(*port, "HostName"), cases[i].hostName);
        EXPECT_NE(Value(*port, "Description"), "<none>");
    }
}

TEST(SpoolerView, QueuesSharedByAnotherServerAreConnections) {
    const struct {
        PrintServerQueue queue;
        const char* connection;  // "" when the queue stays a local printer
    } cases[] = {
        {{"a", "M", "ipp://192.0.2.5/printers/Floor%203", false}, ",,192.0.2.5,Floor%203"},
        {{"b", "M", "ipps://print.example:631/classes/all", false}, ",,print.example,all"},
        {{"c", "M", "socket://192.0.2.6/printers/x", true}, ",,192.0.2.6,x"},  // marked remote by the server
        // This machine's own server, or a path that is no shared queue.
        {{"d", "M", "ipp://127.0.0.1/printers/local", false}, ""},
        {{"e", "M", "ipp://me/printers/local", false}, ""},
        {{"f", "M", "ipp://192.0.2.5/ipp/print", false}, ""},
        {{"g", "M", "ipp://192.0.2.5/printers/", false}, ""},
        {{"h", "M", "ipp://192.0.2.5/printers/a,b", false}, ""},
        {{"i", "M", "socket://192.0.2.6/printers/x", false}, ""},  // not a sharing scheme, not marked remote
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue.deviceUri);
        const SpoolerViewKeys keys = platform::SpoolerViewOf({c.queue}, {}, IsTestHost);
        if (c.connection[0] == '\0') {
            EXPECT_TRUE(keys.currentUser.empty());
            Find(keys.localMachine, kPrinters + c.queue.name);
            continue;
        }
        ASSERT_EQ(keys.currentUser.size(), 1u);
        EXPECT_EQ(Joined(keys.currentUser[0].path), std::string("Printers\\Connections\\") + c.connection);
        EXPECT_EQ(Value(keys.currentUser[0], "Printer Driver"), "M");
        EXPECT_EQ(Value(keys.currentUser[0], "Port").substr(0, 3), "IP_");
        // The connection's port is listed like any other.
        ASSERT_EQ(keys.localMachine.size(), 1u);
        EXPECT_EQ(keys.localMachine[0].path.back(), Value(keys.currentUser[0], "Port"));
    }
}

TEST(SpoolerView, RegistryPrintersWinAndOddNamesPassThrough) {
    const std::string longModel(300, 'M');
    const std::vector<PrintServerQueue> queues = {
        {"Office", "From CUPS", "usb://a", false},            // the registry has it (case ignored)
        {"Shared", "From CUPS", "ipp://192.0.2.5/printers/Floor", false},  // the registry has \\192.0.2.5\floor
        {"back\\slash", "M", "usb://b", false},                // cannot be a key name
        {"", "M", "usb://c", false},
        {"X^Y|Z \xed\x95\x9c", longModel, "usb://d", false},   // kept as it is; the export escapes and cuts
        // The list escapes names but not drivers: the view escapes a model's separators.
        {"sep", "Acme^Laser|Pro", "usb://e", false},
    };
    const SpoolerViewKeys keys =
        platform::SpoolerViewOf(queues, {{"OFFICE", "Reg", "USB001"}, {"\\\\192.0.2.5\\floor", "Reg", "IP_x"}},
                                IsTestHost);
    EXPECT_TRUE(keys.currentUser.empty());
    ASSERT_EQ(keys.localMachine.size(), 4u);  // two printers and their ports
    const RegistryViewKey* printer = Find(keys.localMachine, kPrinters + "X^Y|Z \xed\x95\x9c");
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(Value(*printer, "Printer Driver"), longModel);
    // Numbering counts the ports made, not the queues seen.
    EXPECT_EQ(Value(*printer, "Port"), "USB001");
    const RegistryViewKey* separators = Find(keys.localMachine, kPrinters + "sep");
    ASSERT_NE(separators, nullptr);
    EXPECT_EQ(Value(*separators, "Printer Driver"), "Acme&#94;Laser&#124;Pro");
}

// The view a snapshot adds: after the hive's own keys, never over its values,
// gone with the snapshot and never seen by other readers.
TEST(SpoolerView, SnapshotAddsKeysAfterTheHivesOwn) {
    dvtest::TempPrefix prefix;
    prefix.WriteFile("system.reg",
                     "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Print\\Printers\\First]\r\n"
                     "\"Port\"=\"USB001\"\r\n\r\n");
    const std::string printers = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
    {
        platform::RegistrySnapshot snapshot;
        snapshot.AddKeys(RegistryHive::LocalMachine,
                         {{{"SYSTEM", "ControlSet001", "Control", "Print", "Printers", "Added"}, {{"Port", "X"}}},
                          {{"system", "controlset001", "control", "print", "printers", "FIRST"},
                           {{"Port", "replaced?"}, {"Printer Driver", "gained"}}},
                          {{"SYSTEM", "ControlSet001", "Control", "Print", "Monitors", "M", "Ports", "P"},
                           {{"HostName", "h"}}}});
        EXPECT_EQ(platform::RegistryEnumSubkeys(RegistryHive::LocalMachine, printers),
                  (std::vector<std::string>{"First", "Added"}));
        EXPECT_EQ(platform::RegistryReadString(RegistryHive::LocalMachine, printers + "\\First", "Port"), "USB001");
        EXPECT_EQ(platform::RegistryReadString(RegistryHive::LocalMachine, printers + "\\First", "Printer Driver"),
                  "gained");
        // The name index and heights cover the added keys: a search by name finds them.
        const std::optional<RegistryKey> monitors =
            RegistryKey::Open(RegistryHive::LocalMachine, "SYSTEM\\ControlSet001\\Control\\Print\\Monitors");
        ASSERT_TRUE(monitors);
        EXPECT_EQ(monitors->height(), 3u);  // M, Ports, P
        ASSERT_EQ(monitors->SubkeysLeadingTo("P").size(), 1u);
        // An inner snapshot defers to this one and adds nothing.
        platform::RegistrySnapshot inner;
        EXPECT_FALSE(inner.active());
        inner.AddKeys(RegistryHive::LocalMachine, {{{"Inner"}, {}}});
        EXPECT_FALSE(platform::RegistryKeyExists(RegistryHive::LocalMachine, "Inner"));
    }
    EXPECT_EQ(platform::RegistryEnumSubkeys(RegistryHive::LocalMachine, printers), (std::vector<std::string>{"First"}));
}

}  // namespace
