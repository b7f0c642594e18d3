// The spooler's printers and ports read from a test prefix's registry, and
// libraries loaded by path and by bare name.
#include "platform/printers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"
#include "tests/support/temp_prefix.h"

namespace platform {
namespace {

// Writes small registry files and one library into a temporary prefix, calls the platform
// functions and compares what they return with fixed expectations. Registry text is kHeader
// followed by key sections, each ended by a blank line, and the order of the sections is the order
// in which printers and ports must be listed. The host test uses no prefix and works on the
// machine's own interfaces. The library test is a sequence: the bare name has to fail before the
// file is put into the prefix and load afterwards.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

TEST(SpoolerPrinters, LocalPrintersThenConnections) {
    dvtest::TempPrefix prefix;
    // One key is written under ControlSet001 and the other under CurrentControlSet, yet both
    // printers must appear in one list, so the two spellings have to lead to the same place.
    prefix.WriteFile("system.reg", std::string(kHeader) +
                                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Print\\Printers\\Zeta]\r\n"
                                       "\"Printer Driver\"=\"Acme Laser 7\"\r\n\"Port\"=\"USB001\"\r\n\r\n"
                                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Alpha]\r\n"
                                       "\"Port\"=\"LPT1:,LPT2:\"\r\n\r\n");
    // A key name cannot contain a backslash, so a connection's key has commas in their place:
    // ,,srv,Queue 2 must be reported as \\srv\Queue 2. The key odd has neither commas nor values,
    // so its name stays as it is.
    prefix.WriteFile("user.reg", std::string(kHeader) +
                                     "[HKEY_CURRENT_USER\\Printers\\Connections\\,,srv,Queue 2]\r\n"
                                     "\"Printer Driver\"=\"Acme Laser 8\"\r\n\"Port\"=\"Ne01:\"\r\n\r\n"
                                     "[HKEY_CURRENT_USER\\Printers\\Connections\\odd]\r\n\r\n");
    const std::vector<SpoolerPrinter> printers = EnumerateSpoolerPrinters();
    // Must stop the test on a mismatch, because the loop below indexes the four-row table by the
    // number of printers returned.
    ASSERT_EQ(printers.size(), 4u);
    const struct {
        const char* name;
        const char* driver;
        const char* port;
    } expected[] = {
        {"Zeta", "Acme Laser 7", "USB001"},  // key order, not sorted
        {"Alpha", "", "LPT1:,LPT2:"},        // a missing value reads as empty
        {"\\\\srv\\Queue 2", "Acme Laser 8", "Ne01:"},
        {"odd", "", ""},
    };
    for (std::size_t i = 0; i < printers.size(); ++i) {
        EXPECT_EQ(printers[i].name, expected[i].name);
        EXPECT_EQ(printers[i].driver, expected[i].driver);
        EXPECT_EQ(printers[i].port, expected[i].port);
    }
}

TEST(SpoolerPorts, DescriptionOfThePortElseOfItsMonitor) {
    dvtest::TempPrefix prefix;
    // With no system.reg written yet, the result is an empty list.
    EXPECT_TRUE(EnumerateSpoolerPorts().empty());
    // Ends inside an open bracket, so each use has to add the rest of the key and the closing
    // bracket.
    const std::string monitors = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\";
    // LPT1: has no description and takes Local from its monitor, while FILE: has its own, which
    // wins over Local. B1 has neither, and its monitor Bare appears only as part of the port's
    // path.
    prefix.WriteFile("system.reg", std::string(kHeader) + monitors + "Local Port]\r\n\"Description\"=\"Local\"\r\n\r\n" +
                                       monitors + "Local Port\\Ports\\LPT1:]\r\n\r\n" + monitors +
                                       "Local Port\\Ports\\FILE:]\r\n\"Description\"=\"Print to file\"\r\n\r\n" +
                                       monitors + "Bare\\Ports\\B1]\r\n\r\n");
    const std::vector<SpoolerPort> ports = EnumerateSpoolerPorts();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].name, "LPT1:");
    EXPECT_EQ(ports[0].description, "Local");
    EXPECT_EQ(ports[1].name, "FILE:");
    EXPECT_EQ(ports[1].description, "Print to file");
    EXPECT_EQ(ports[2].name, "B1");
    // A missing description is nullopt, not an empty string, unlike a printer's missing driver.
    EXPECT_FALSE(ports[2].description.has_value());
}

// The port found by name is the first of that name, in the order of the full
// list, that has a description of its own or of its monitor.
TEST(SpoolerPorts, FoundByNameAsInTheFullList) {
    dvtest::TempPrefix prefix;
    EXPECT_FALSE(FindDescribedSpoolerPort("LPT1:").has_value());
    const std::string monitors = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\";
    // Shared and Own each occur under two monitors. A search for shared passes over the entry
    // under Bare, which has no text from port or monitor, and ends at SHARED with Local. A search
    // for Own ends at once under Bare with own text and never gets to the second one, which would
    // give Local.
    prefix.WriteFile("system.reg", std::string(kHeader) +
                                       monitors + "Bare\\Ports\\Shared]\r\n\r\n" +
                                       monitors + "Bare\\Ports\\Own]\r\n\"Description\"=\"own text\"\r\n\r\n" +
                                       monitors + "Local Port]\r\n\"Description\"=\"Local\"\r\n\r\n" +
                                       monitors + "Local Port\\Ports\\SHARED]\r\n\r\n" +
                                       monitors + "Local Port\\Ports\\Own]\r\n\r\n" +
                                       monitors + "Third\\Ports\\Late]\r\n\"Description\"=\"late\"\r\n\r\n" +
                                       monitors + "NoPorts]\r\n\"Description\"=\"x\"\r\n\r\n");
    // NoPorts is a monitor and Bare\Ports\Own is a path. Both lead to keys with a description, but
    // neither is a port name, so neither may be found.
    const struct {
        const char* name;
        const char* description;  // null: none found
    } cases[] = {
        {"Shared", "Local"},  // the first has no description at all: the next one counts
        {"shared", "Local"},
        {"Own", "own text"},
        {"Late", "late"},
        {"NoPorts", nullptr},
        {"Bare\\Ports\\Own", nullptr},
        {"", nullptr},
        {"Missing", nullptr},
    };
    // The loop below applies the lookup rule by hand to the full list. Checking both it and
    // FindDescribedSpoolerPort against the table shows whether the list or the lookup is at fault.
    const std::vector<SpoolerPort> all = EnumerateSpoolerPorts();
    for (const auto& c : cases) {
        std::optional<std::string> listed;
        for (const SpoolerPort& port : all) {
            if (EqualsIgnoringCase(port.name, c.name) && port.description) {
                listed = port.description;
                break;
            }
        }
        // The null test has to come first, since a std::string must not be built from a null
        // pointer.
        const std::optional<std::string> expected =
            c.description != nullptr ? std::optional<std::string>(c.description) : std::nullopt;
        EXPECT_EQ(listed, expected) << "the full list, " << c.name;
        const std::optional<SpoolerPort> found = FindDescribedSpoolerPort(c.name);
        EXPECT_EQ(found ? found->description : std::nullopt, expected) << c.name;
    }
}

TEST(HostQueries, NumericResolutionAndAdapters) {
    EXPECT_EQ(ResolveHostIPv4("127.0.0.5", true), "127.0.0.5");
    EXPECT_EQ(ResolveHostIPv4("127.1", true), "127.0.0.1");  // inet_aton forms
    // 999 does not fit the 0 to 255 range of an address byte. With true as the second argument a
    // name such as localhost is refused too.
    EXPECT_FALSE(ResolveHostIPv4("999.1.1.1", true).has_value());
    EXPECT_FALSE(ResolveHostIPv4("localhost", true).has_value());
    EXPECT_FALSE(ResolveHostIPv4("", false).has_value());
    const std::optional<std::vector<std::string>> adapters = AdapterIPv4Addresses();
    // Only a failed query ends the test here. A machine with nothing but loopback may give an
    // empty list, and the loop then checks nothing.
    ASSERT_TRUE(adapters.has_value());
    for (const std::string& address : *adapters) {
        EXPECT_EQ(ResolveHostIPv4(address, true), address);
        EXPECT_NE(address.substr(0, 4), "127.") << "loopback interfaces are left out";
    }
}

TEST(Library, BareNamesFromTheSystemFolderFirst) {
    dvtest::TempPrefix prefix;
    Library library;
    const platform::Result<void> missing = Library::Load("DvGetUPDinfo.dll", library);
    ASSERT_FALSE(missing);
    // The loader's own words name the library it could not find.
    EXPECT_NE(missing.error().text().find("DvGetUPDinfo.dll"), std::string::npos) << missing.error().text();
    EXPECT_FALSE(library.is_loaded());

    platform::Result<std::string> contentRead = ReadFile(DVZEL_UPDINFO_STAND_IN, 64u << 20);
    ASSERT_TRUE(contentRead) << contentRead.error().text();
    const std::string content = std::move(contentRead).value();
    // Puts the library where the bare name is looked up, so the same call that failed above now
    // succeeds.
    prefix.WriteFile("drive_c/windows/system32/DvGetUPDinfo.dll", content);
    const platform::Result<void> loaded = Library::Load("DvGetUPDinfo.dll", library);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_NE(library.Symbol("iDvGetUPDinfo"), nullptr);
    EXPECT_EQ(library.Symbol("NoSuchExport"), nullptr);

    Library byPath;
    ASSERT_TRUE(Library::Load(DVZEL_UPDINFO_STAND_IN, byPath));
    Library moved(std::move(byPath));
    EXPECT_TRUE(moved.is_loaded());
    // Reading the moved-from object is deliberate: it must no longer count as loaded, since the
    // handle now belongs to moved.
    EXPECT_FALSE(byPath.is_loaded());
    moved.Free();
    EXPECT_EQ(moved.Symbol("iDvGetUPDinfo"), nullptr);

    // library still holds the one loaded earlier, and a failed Load must leave it empty instead of
    // keeping the old one.
    EXPECT_FALSE(Library::Load(prefix.Path("drive_c/windows/system32/missing.dll"), library));
    EXPECT_FALSE(library.is_loaded());
    // A file that is not a shared object.
    prefix.WriteFile("drive_c/windows/system32/text.dll", "not a library");
    EXPECT_FALSE(Library::Load("text.dll", library));
    EXPECT_FALSE(library.is_loaded());
    // A name that cannot be one is refused before the loader sees it.
    const platform::Result<void> malformed = Library::Load(std::string_view("a\0b", 3), library);
    ASSERT_FALSE(malformed);
    // The explicit length of 3 keeps the zero byte inside the name; without it the view would end
    // after a.
    EXPECT_EQ(malformed.error().code(), EINVAL);
}

}  // namespace
}  // namespace platform
