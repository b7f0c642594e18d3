// The registry on regedit-style files written into a temporary prefix: the
// value kinds, encodings, key order and case, the hostile-input list of the
// parser, and the cache's notice of a changed file.
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tests/platform/capture_fd.h"
#include "tests/support/temp_prefix.h"

namespace {

using platform::RegistryHive;
using platform::RegistryType;

// Writes registry files into a temporary prefix and reads them back through the free functions,
// through key handles and through snapshots. system.reg supplies the local machine hive and
// user.reg the current user hive. Each test writes its file before the read that should see it,
// because a read looks at the file's present state and parses again when that has changed.
// Malformed files are judged by two effects together: the hive reads as empty, and the captured
// standard error holds a single report line. The last tests pin down when a parsed version is
// reused, replaced or held.
constexpr RegistryHive kLm = RegistryHive::LocalMachine;
constexpr RegistryHive kCu = RegistryHive::CurrentUser;

// As regedit exports it: CRLF, a blank line after each key, long hex values
// continued over lines.
const char kSystemReg[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; exported for the tests\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dovrane\\ZelBroker]\r\n"
    "@=\"default text\"\r\n"
    "\"InstallDir\"=\"C:\\\\Program Files\\\\Dovrane\\\\ZelBroker\"\r\n"
    "\"Port\"=dword:0000a0f1\r\n"
    "\"Max\"=dword:FFFFFFFF\r\n"
    "\"Quote\"=\"say \\\"hi\\\"\"\r\n"
    "\"Empty\"=\"\"\r\n"
    "\"Blob\"=hex:de,ad,be,ef\r\n"
    "\"NoBytes\"=hex:\r\n"
    "\"Path\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,5c,00,78,00,00,00\r\n"
    "\"List\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\r\n"
    "\"ListStops\"=hex(7):61,00,00,00,00,00,62,00,00,00\r\n"
    "\"ListBare\"=hex(7):61,00,00,00,62,00\r\n"
    "\"ExpandBare\"=hex(2):41,00\r\n"
    "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
    "\"Long\"=hex:00,01,02,03,\\\r\n"
    "  04,05,\\\r\n"
    "  06\r\n"
    "\"Spaced Name\"  =  \"ok\"  \r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Print\\Printers\\Zeta]\r\n"
    "\"Port\"=\"USB001\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Print\\Printers\\alpha]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Mid]\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\OtherHive]\r\n"
    "\"X\"=\"y\"\r\n"
    "\r\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\r\n"
    "\r\n"
    "[hklm\\software\\DOVRANE\\zelbroker]\r\n"
    "\"Port\"=dword:00000001\r\n"
    "\"Blob\"=-\r\n";

// Relative to the hive, as the read functions expect: the hive is passed separately and its name
// is not part of the path. The first section of kSystemReg spells the key this way, the last one
// differently.
const char kZelKey[] = "SOFTWARE\\Dovrane\\ZelBroker";

// The registry reports malformed files on standard error.
using dvtest::CaptureFd;

TEST(RegistryRead, ValueKindsOfARegeditExport) {
    dvtest::TempPrefix prefix;
    prefix.WriteFile("system.reg", kSystemReg);

    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, ""), "default text");
    // Backslashes are escaped twice in kSystemReg, once for C++ and once for the registry format:
    // four in the source are two in the file and one in the value.
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "InstallDir"), "C:\\Program Files\\Dovrane\\ZelBroker");
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "Quote"), "say \"hi\"");
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "Empty"), "");
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "Spaced Name"), "ok");
    // The later section of the same key (spelled differently) overrides.
    EXPECT_EQ(platform::RegistryReadDword(kLm, kZelKey, "Port"), 1u);
    // The largest dword must come back whole and unsigned, and the upper-case digits in the file
    // must parse like lower-case ones.
    EXPECT_EQ(platform::RegistryReadDword(kLm, kZelKey, "Max"), 0xFFFFFFFFu);
    EXPECT_EQ(platform::RegistryReadValue(kLm, kZelKey, "Blob"), std::nullopt);  // deleted by "=-"

    // A value written as hex: with nothing after the colon is present and empty. That differs from
    // a missing or deleted value, which gives no value at all.
    const auto noBytes = platform::RegistryReadValue(kLm, kZelKey, "NoBytes");
    ASSERT_TRUE(noBytes);
    EXPECT_EQ(noBytes->type, RegistryType::Binary);
    EXPECT_TRUE(noBytes->bytes.empty());

    const auto path = platform::RegistryReadValue(kLm, kZelKey, "Path");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->type, RegistryType::ExpandString);
    // The bytes are UTF-16LE pairs: 25,00 is a percent sign, 50,00 is P, 5c,00 a backslash and
    // 78,00 an x. The closing 00,00 is dropped, and the variable stays as written instead of being
    // expanded.
    EXPECT_EQ(path->text, "%PATH%\\x");
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "Path"), "%PATH%\\x");

    const auto list = platform::RegistryReadValue(kLm, kZelKey, "List");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->type, RegistryType::MultiString);
    // 61,00 is a and 00,00 ends it; 62,00,63,00 is bc and the next 00,00 ends that; the last 00,00
    // is the empty string that closes the list and is not returned.
    EXPECT_EQ(list->strings, (std::vector<std::string>{"a", "bc"}));
    // The list ends at its first empty string; a missing terminator is forgiven.
    EXPECT_EQ(platform::RegistryReadValue(kLm, kZelKey, "ListStops")->strings, (std::vector<std::string>{"a"}));
    // The bytes stop right after 62,00, so b has neither its own terminator nor the one of the
    // list, and still counts as an entry.
    EXPECT_EQ(platform::RegistryReadValue(kLm, kZelKey, "ListBare")->strings,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "ExpandBare"), "A");

    const auto qword = platform::RegistryReadValue(kLm, kZelKey, "Qword");
    ASSERT_TRUE(qword);
    EXPECT_EQ(qword->type, RegistryType::Binary);
    // Type b is not turned into a number: the value is handed out as Binary with its eight bytes
    // in file order, so a caller that wants the number has to assemble it.
    EXPECT_EQ(qword->bytes, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));

    const auto longValue = platform::RegistryReadValue(kLm, kZelKey, "Long");
    ASSERT_TRUE(longValue);
    // The value spans three lines in the file. Each backslash at a line end joins the next line,
    // and the spaces that indent it are skipped.
    EXPECT_EQ(longValue->bytes, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6}));

    // The typed readers refuse the other types.
    EXPECT_EQ(platform::RegistryReadDword(kLm, kZelKey, "InstallDir"), std::nullopt);
    // Port has had a dword in both sections, so asking for a string gives nothing rather than the
    // number as text.
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "Port"), std::nullopt);
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "List"), std::nullopt);
    EXPECT_EQ(platform::RegistryReadString(kLm, kZelKey, "Missing"), std::nullopt);
    EXPECT_EQ(platform::RegistryReadString(kLm, "SOFTWARE\\Missing", "InstallDir"), std::nullopt);
}

TEST(RegistryRead, NamesIgnoreCaseAndSubkeysKeepFileOrder) {
    dvtest::TempPrefix prefix;
    prefix.WriteFile("system.reg", kSystemReg);

    EXPECT_EQ(platform::RegistryReadString(kLm, "software\\DOVRANE\\zelBroker", "INSTALLDIR"),
              "C:\\Program Files\\Dovrane\\ZelBroker");
    const char printers[] = "SYSTEM\\ControlSet001\\Control\\Print\\Printers";
    // Mid stands in the file under CurrentControlSet and still appears here, after the two keys
    // written under ControlSet001. Zeta before alpha shows that nothing is sorted.
    EXPECT_EQ(platform::RegistryEnumSubkeys(kLm, printers), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
    // CurrentControlSet is ControlSet001, whichever way the file or the
    // caller spells it.
    EXPECT_EQ(platform::RegistryReadString(kLm, "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\zeta", "port"),
              "USB001");
    EXPECT_TRUE(platform::RegistryKeyExists(kLm, "system\\currentcontrolset\\control\\print\\printers\\MID"));
    // A caller's path may have leading, doubled and trailing separators. The file may not: the
    // malformed cases below refuse a doubled or trailing separator in a section line.
    EXPECT_TRUE(platform::RegistryKeyExists(kLm, "\\SYSTEM\\\\CurrentControlSet\\Control\\"));

    // Keys that only appear as the beginning of a section's path exist too.
    EXPECT_TRUE(platform::RegistryKeyExists(kLm, "SYSTEM\\ControlSet001\\Control"));
    // The last section spells the key hklm\software in lower case but adds no second entry: it
    // merges into the existing key, which keeps its first spelling.
    EXPECT_EQ(platform::RegistryEnumSubkeys(kLm, ""), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
    EXPECT_EQ(platform::RegistryEnumSubkeys(kLm, "SOFTWARE\\Dovrane"), (std::vector<std::string>{"ZelBroker"}));
    // A key without subkeys and a key that does not exist both give an empty list, so a caller who
    // must tell them apart needs RegistryKeyExists.
    EXPECT_TRUE(platform::RegistryEnumSubkeys(kLm, printers + std::string("\\alpha")).empty());
    EXPECT_TRUE(platform::RegistryEnumSubkeys(kLm, "No\\Such\\Key").empty());

    // Neither the other hive's section nor a deleted key becomes a key here.
    EXPECT_FALSE(platform::RegistryKeyExists(kLm, "OtherHive"));
    // The section for the current user stands in system.reg, and that file does not feed the user
    // hive; there is no user.reg in this prefix.
    EXPECT_FALSE(platform::RegistryKeyExists(kCu, "OtherHive"));
    EXPECT_FALSE(platform::RegistryKeyExists(kLm, "SOFTWARE\\Gone"));
    // InstallDir is a value of that key, and a value's name must not pass for a subkey.
    EXPECT_FALSE(platform::RegistryKeyExists(kLm, "SOFTWARE\\Dovrane\\ZelBroker\\InstallDir"));
}

// Names of `keys`, in order.
std::vector<std::string> Names(const std::vector<platform::RegistryKey>& keys) {
    std::vector<std::string> names;
    for (const platform::RegistryKey& key : keys) names.push_back(key.name());
    return names;
}

TEST(RegistryKeyHandle, WalksOneParsedVersion) {
    dvtest::TempPrefix prefix;
    prefix.WriteFile("system.reg", kSystemReg);

    const std::optional<platform::RegistryKey> printers =
        platform::RegistryKey::Open(kLm, "system\\currentcontrolset\\control\\print\\printers");
    ASSERT_TRUE(printers.has_value());
    // The name comes back as the file spells it, although the key was opened in lower case.
    EXPECT_EQ(printers->name(), "Printers");
    // Height counts the levels below a key. The printers have no subkeys, so each is at 0 and
    // their parent at 1.
    EXPECT_EQ(printers->height(), 1u);
    EXPECT_EQ(Names(printers->Subkeys()), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
    const std::optional<platform::RegistryKey> zeta = printers->Subkey("ZETA");
    ASSERT_TRUE(zeta.has_value());
    EXPECT_EQ(zeta->ReadString("port"), "USB001");
    EXPECT_EQ(zeta->height(), 0u);
    // Subkey takes one name, not a path, so a name with a separator finds nothing. An empty name
    // does not mean the key itself, unlike the empty path given to Open.
    EXPECT_FALSE(printers->Subkey("Zeta\\x").has_value());
    EXPECT_FALSE(printers->Subkey("").has_value());

    const std::optional<platform::RegistryKey> root = platform::RegistryKey::Open(kLm, "");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->name(), "");
    EXPECT_EQ(root->height(), 6u);  // SYSTEM, ControlSet001, Control, Print, Printers, Zeta
    const std::optional<platform::RegistryKey> zel = platform::RegistryKey::Open(kLm, kZelKey);
    ASSERT_TRUE(zel.has_value());
    EXPECT_EQ(zel->ReadValue("Port")->dword, 1u);
    EXPECT_EQ(zel->ReadString("Port"), std::nullopt);  // a dword, not a text
    EXPECT_FALSE(platform::RegistryKey::Open(kLm, "No\\Such").has_value());

    // A handle keeps the version it was opened in, even after the file changed.
    prefix.WriteFile("system.reg", "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\K]\r\n");
    // zeta still answers from the old text, in which the key exists, while the Open after it
    // parses the new file, where K is the only key. Code that needs consistent answers must
    // therefore keep walking from one handle.
    EXPECT_EQ(zeta->ReadString("Port"), "USB001");
    EXPECT_FALSE(platform::RegistryKey::Open(kLm, "SYSTEM").has_value());
}

// The subkeys on the way to a key of a name: matched exactly (case counted),
// at any depth, each subkey once and in file order, the key itself not
// counted as its own subkey.
TEST(RegistryKeyHandle, SubkeysLeadingToAName) {
    dvtest::TempPrefix prefix;
    prefix.WriteFile("system.reg",
                     "Windows Registry Editor Version 5.00\r\n"
                     "[HKEY_LOCAL_MACHINE\\M\\B\\Ports\\P]\r\n"
                     "[HKEY_LOCAL_MACHINE\\M\\A\\P]\r\n"
                     "[HKEY_LOCAL_MACHINE\\M\\C\\Ports\\p]\r\n"
                     "[HKEY_LOCAL_MACHINE\\M\\B\\Other\\Deeper\\P]\r\n"
                     "[HKEY_LOCAL_MACHINE\\M\\P]\r\n"
                     "[HKEY_LOCAL_MACHINE\\M\\D]\r\n");
    const std::optional<platform::RegistryKey> monitors = platform::RegistryKey::Open(kLm, "M");
    ASSERT_TRUE(monitors.has_value());
    // For P below M, B qualifies through both Ports\P and Other\Deeper\P but is listed once, A
    // holds P directly, and M\P is itself a match. C is left out because its key is a lower-case
    // p, and D because it leads nowhere.
    const struct {
        const char* from;
        const char* name;
        std::vector<std::string> expected;
    } cases[] = {
        {"M", "P", {"B", "A", "P"}},  // B before A: file order, not name order
        {"M", "p", {"C"}},
        {"M", "Ports", {"B", "C"}},
        {"M", "Nowhere", {}},
        {"M\\B", "P", {"Ports", "Other"}},
        {"M\\P", "P", {}},
        {"", "Deeper", {"M"}},
    };
    for (const auto& c : cases) {
        const std::optional<platform::RegistryKey> from = platform::RegistryKey::Open(kLm, c.from);
        ASSERT_TRUE(from.has_value()) << c.from;
        EXPECT_EQ(Names(from->SubkeysLeadingTo(c.name)), c.expected) << c.from << " to " << c.name;
    }
    // The longest way down from M is B, Other, Deeper, P, which makes four levels.
    EXPECT_EQ(monitors->height(), 4u);
}

TEST(RegistryRead, UserHiveWithShortRootAndMissingFiles) {
    dvtest::TempPrefix prefix;
    // With neither file written yet, reads find an empty hive and do not fail.
    EXPECT_TRUE(platform::RegistryEnumSubkeys(kCu, "").empty());
    EXPECT_FALSE(platform::RegistryKeyExists(kCu, "Printers"));

    // This file uses the short root HKCU and bare line feeds. Its section for the other hive is
    // passed over without making the file malformed, since the Printers key is still readable
    // below.
    prefix.WriteFile("user.reg",
                     "Windows Registry Editor Version 5.00\n"
                     "[HKCU\\Printers\\Connections\\,,host,queue]\n"
                     "\"Port\"=\"Ne01:\"\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NotHere]\n"
                     "\"X\"=dword:00000001\n");
    // Only the backslash separates key names, so the commas belong to the name, and one whole name
    // is expected here rather than several.
    EXPECT_EQ(platform::RegistryEnumSubkeys(kCu, "Printers\\Connections"),
              (std::vector<std::string>{",,host,queue"}));
    EXPECT_EQ(platform::RegistryReadString(kCu, "Printers\\Connections\\,,HOST,queue", "Port"), "Ne01:");
    EXPECT_FALSE(platform::RegistryKeyExists(kCu, "SOFTWARE"));
    EXPECT_FALSE(platform::RegistryKeyExists(kLm, "SOFTWARE\\NotHere"));  // system.reg is missing
}

// One content in the encodings a registry file may come in.
TEST(RegistryRead, Encodings) {
    // The four escaped bytes are one character above U+FFFF, which UTF-16 stores as a surrogate
    // pair. The greeting therefore checks characters of one to four UTF-8 bytes, and the Bytes
    // value checks a continuation under both line ends.
    const std::string body =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dovrane]\n"
        "\"Greeting\"=\"Grüße 한글 \xF0\x9F\x98\x80\"\n"
        "\"Bytes\"=hex:01,\\\n"
        "  02\n";
    // Puts a carriage return before every line feed. The input must have bare line feeds, or the
    // carriage returns would double.
    const auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    };
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    // The text is converted to UTF-16 first and the two bytes of the byte order mark are put in
    // front afterwards, since they are raw file bytes and not part of the text.
    const std::string utf16 =
        "\xFF\xFE" + platform::Utf16LeBytes(platform::Utf8ToUtf16(crlf(header + body)));
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"UTF-8, LF", header + body},
        {"UTF-8, CRLF", crlf(header + body)},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + header + body},
        {"UTF-16LE with BOM, CRLF", utf16},
        {"UTF-16LE with BOM, LF", "\xFF\xFE" + platform::Utf16LeBytes(platform::Utf8ToUtf16(header + body))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dvtest::TempPrefix prefix;
        prefix.WriteFile("system.reg", c.file);
        CaptureFd errors(STDERR_FILENO);
        EXPECT_EQ(platform::RegistryReadString(kLm, "SOFTWARE\\Dovrane", "Greeting"),
                  "Grüße 한글 \xF0\x9F\x98\x80");
        const auto bytes = platform::RegistryReadValue(kLm, "SOFTWARE\\Dovrane", "Bytes");
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->bytes, (std::vector<std::uint8_t>{1, 2}));
        // A well-formed file must leave standard error empty, so an encoding that is read
        // correctly but complained about fails too.
        EXPECT_EQ(errors.Text(), "");
    }
}

// Each file is one valid section, then a line the parser must refuse: the
// whole hive is empty and one line on standard error names file and line.
TEST(RegistryMalformed, GivesEmptyHiveAndReportsFileAndLine) {
    const std::string good =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\A]\r\n"
        "\"Good\"=\"yes\"\r\n";
    // where is the piece of text the report must contain. The odd UTF-16 case passes its length of
    // 5 because the text holds a NUL: after the two mark bytes three bytes remain, which cannot be
    // split into pairs.
    const struct {
        const char* what;
        std::string file;
        const char* where;
    } cases[] = {
        {"empty file", "", "line 1:"},
        {"older header", "Windows Registry Editor Version 4.00\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", "line 1:"},
        {"REGEDIT4", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", "line 1:"},
        {"header not first", "\r\nWindows Registry Editor Version 5.00\r\n", "line 1:"},
        {"value before any section", "Windows Registry Editor Version 5.00\r\n\"X\"=\"y\"\r\n", "line 2:"},
        {"unterminated name", good + "\"Name=\"x\"\r\n", "line 5:"},
        {"unterminated text", good + "\"Name\"=\"abc\r\n", "line 5:"},
        {"text ends in escape", good + "\"Name\"=\"abc\\\"\r\n", "line 5:"},
        {"unknown escape", good + "\"Name\"=\"a\\qb\"\r\n", "line 5:"},
        {"text after the quote", good + "\"Name\"=\"x\" y\r\n", "line 5:"},
        {"missing equals", good + "\"Name\" \"x\"\r\n", "line 5:"},
        {"missing data", good + "\"Name\"=\r\n", "line 5:"},
        {"unknown data", good + "\"Name\"=qword:1\r\n", "line 5:"},
        {"dword of 7 digits", good + "\"N\"=dword:0000002\r\n", "line 5:"},
        {"dword of 9 digits", good + "\"N\"=dword:00000002a\r\n", "line 5:"},
        {"dword not hex", good + "\"N\"=dword:0000002g\r\n", "line 5:"},
        {"dword with sign", good + "\"N\"=dword:-0000002\r\n", "line 5:"},
        {"hex byte not hex", good + "\"N\"=hex:0g\r\n", "line 5:"},
        {"hex byte of one digit", good + "\"N\"=hex:1,02\r\n", "line 5:"},
        {"hex byte of three digits", good + "\"N\"=hex:100\r\n", "line 5:"},
        {"empty hex byte", good + "\"N\"=hex:01,,02\r\n", "line 5:"},
        {"trailing comma", good + "\"N\"=hex:01,\r\n", "line 5:"},
        {"bad continuation", good + "\"N\"=hex:01,\\\r\n  zz\r\n", "line 5:"},
        {"continuation at end of file", good + "\"N\"=hex:01,\\", "line 5:"},
        {"hex without colon", good + "\"N\"=hex 01\r\n", "line 5:"},
        {"hex type not hex", good + "\"N\"=hex(zz):01\r\n", "line 5:"},
        {"hex type unclosed", good + "\"N\"=hex(2:01\r\n", "line 5:"},
        {"hex type empty", good + "\"N\"=hex():01\r\n", "line 5:"},
        {"odd UTF-16 value", good + "\"N\"=hex(2):41\r\n", "line 5:"},
        {"section without bracket", good + "[HKEY_LOCAL_MACHINE\\B\r\n", "line 5:"},
        {"unknown hive", good + "[HKEY_NOWHERE\\B]\r\n", "line 5:"},
        {"empty key name", good + "[HKEY_LOCAL_MACHINE\\B\\\\C]\r\n", "line 5:"},
        {"trailing key separator", good + "[HKEY_LOCAL_MACHINE\\B\\]\r\n", "line 5:"},
        {"stray text", good + "Good=yes\r\n", "line 5:"},
        {"odd UTF-16 file", std::string("\xFF\xFEW\0x", 5), "UTF-16"},
        {"late failure", good + "\r\n[HKEY_LOCAL_MACHINE\\B]\r\n\"N\"=dword:1\r\n", "line 7:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dvtest::TempPrefix prefix;
        prefix.WriteFile("system.reg", c.file);
        // Capturing has to start before the first read, because that read parses the file and
        // writes the report.
        CaptureFd errors(STDERR_FILENO);
        // In the cases built on good, key A stands before the bad line, so finding it would mean
        // that the part parsed up to the error had been kept.
        EXPECT_FALSE(platform::RegistryKeyExists(kLm, "A"));
        EXPECT_EQ(platform::RegistryReadString(kLm, "A", "Good"), std::nullopt);
        EXPECT_TRUE(platform::RegistryEnumSubkeys(kLm, "").empty());
        const std::string report = errors.Text();
        EXPECT_NE(report.find(prefix.Path("system.reg")), std::string::npos) << report;
        EXPECT_NE(report.find(c.where), std::string::npos) << report;
        // One line, however many reads: the report is made once per version.
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    }
}

TEST(RegistryMalformed, OversizedFileIsRefusedUnread) {
    dvtest::TempPrefix prefix;
    prefix.WriteFile("system.reg", "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\A]\r\n");
    // 64 << 20 is 67108864 bytes, and one more is just over the bound. truncate fills the added
    // length with zeros without storing them.
    ASSERT_EQ(truncate(prefix.Path("system.reg").c_str(), (64 << 20) + 1), 0);  // sparse: cheap
    CaptureFd errors(STDERR_FILENO);
    EXPECT_FALSE(platform::RegistryKeyExists(kLm, "A"));
    const std::string report = errors.Text();
    EXPECT_NE(report.find("64 MiB"), std::string::npos) << report;

    // Exactly at the bound it is read (and, being mostly NULs, is malformed
    // at line 3 rather than refused for its size).
    ASSERT_EQ(truncate(prefix.Path("system.reg").c_str(), 64 << 20), 0);
    CaptureFd again(STDERR_FILENO);
    EXPECT_FALSE(platform::RegistryKeyExists(kLm, "A"));
    EXPECT_NE(again.Text().find("line 3:"), std::string::npos);
}

TEST(RegistryMalformed, FolderInPlaceOfTheFileIsReportedOnce) {
    dvtest::TempPrefix prefix;
    ASSERT_EQ(mkdir(prefix.Path("system.reg").c_str(), 0700), 0);
    CaptureFd errors(STDERR_FILENO);
    // Something that can never be parsed must still be remembered, or each of these three reads
    // would add its own line.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(platform::RegistryEnumSubkeys(kLm, "").empty());
    const std::string report = errors.Text();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find("not a regular file"), std::string::npos) << report;
}

// Gives each test its own prefix and one value to watch, Value under K. The two writers differ on
// purpose: WriteValue rewrites the file in place and ReplaceValue swaps in another one, so a test
// can choose which of the file's properties change.
class RegistryCache : public ::testing::Test {
protected:
    // Writes system.reg with "Value" set to `text`.
    void WriteValue(const std::string& text) {
        // The text goes in unescaped, so a quote or a backslash in it would change the syntax of
        // the file.
        prefix_.WriteFile("system.reg", "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"Value\"=\"" +
                                            text + "\"\r\n");
    }
    // Replaces system.reg by a new file (a new inode), as editors do.
    void ReplaceValue(const std::string& text) {
        prefix_.WriteFile("new.reg", "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"Value\"=\"" +
                                         text + "\"\r\n");
        // Both names lie in the same prefix, so the rename takes effect in one step: a reader
        // opens the old file or the new one, never a half-written one.
        ASSERT_EQ(rename(prefix_.Path("new.reg").c_str(), prefix_.Path("system.reg").c_str()), 0);
    }
    void SetMtime(const timespec& when) {
        // The first entry is the access time and the second the modification time; both are set to
        // the same moment, exact to the nanosecond.
        const timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, prefix_.Path("system.reg").c_str(), times, 0), 0);
    }
    // Gives no value when the file, the key or the value is missing, and also when the file is
    // malformed.
    std::optional<std::string> Read() { return platform::RegistryReadString(kLm, "K", "Value"); }

    dvtest::TempPrefix prefix_;
};

TEST_F(RegistryCache, ReparsesWhenSizeMtimeOrInodeChanges) {
    WriteValue("one");
    const timespec fixed = {1700000000, 123456789};
    SetMtime(fixed);
    EXPECT_EQ(Read(), "one");

    // Same size, inode and time: the parsed hive is reused, not re-read.
    WriteValue("two");
    // one and two have the same length, so with the time set back nothing visible tells the
    // versions apart. The stale answer below is expected: it proves the hive came from the cache.
    SetMtime(fixed);
    EXPECT_EQ(Read(), "one");

    // Only the nanoseconds of the time differ.
    SetMtime({fixed.tv_sec, fixed.tv_nsec + 1});
    // The file was not written again. It has held two since the step before, and the new time
    // alone makes the cache look.
    EXPECT_EQ(Read(), "two");

    // Only the size differs.
    WriteValue("three");
    SetMtime({fixed.tv_sec, fixed.tv_nsec + 1});
    EXPECT_EQ(Read(), "three");

    // Only the inode differs.
    ReplaceValue("four!");
    // four! has five characters like three, and the time is set to the same value, which leaves
    // the inode from the rename as the one difference.
    SetMtime({fixed.tv_sec, fixed.tv_nsec + 1});
    EXPECT_EQ(Read(), "four!");

    ASSERT_EQ(unlink(prefix_.Path("system.reg").c_str()), 0);
    // Removing the file must empty the hive; the last parsed version may not live on.
    EXPECT_EQ(Read(), std::nullopt);
    WriteValue("five");
    EXPECT_EQ(Read(), "five");
}

TEST_F(RegistryCache, MalformedVersionReportedOnceThenRecovered) {
    prefix_.WriteFile("system.reg", "not a registry file\r\n");
    {
        CaptureFd errors(STDERR_FILENO);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Read(), std::nullopt);
        const std::string report = errors.Text();
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    }
    // The failure is remembered for that version only, so a repaired file is read at once and
    // without a further report.
    WriteValue("fixed");
    CaptureFd errors(STDERR_FILENO);
    EXPECT_EQ(Read(), "fixed");
    EXPECT_EQ(errors.Text(), "");
}

// Within a snapshot every read sees the version of its first read; a nested
// snapshot defers to the outer one, and other threads are not pinned.
TEST_F(RegistryCache, SnapshotPinsOneVersionPerThread) {
    WriteValue("one");
    {
        const platform::RegistrySnapshot snapshot;
        EXPECT_EQ(Read(), "one");
        ReplaceValue("two");
        EXPECT_EQ(Read(), "one");
        {
            const platform::RegistrySnapshot inner;
            EXPECT_EQ(Read(), "one");
        }
        EXPECT_EQ(Read(), "one");  // still pinned after the inner one ended
        std::optional<std::string> elsewhere;
        // The join comes before the check, so the other thread has finished writing elsewhere when
        // this one reads it.
        std::thread([&] { elsewhere = Read(); }).join();
        EXPECT_EQ(elsewhere, "two");
    }
    EXPECT_EQ(Read(), "two");

    // Pinned at the first read, not when the snapshot was made.
    const platform::RegistrySnapshot snapshot;
    // No read has happened since this snapshot was made, so nothing is pinned yet and the
    // replacement is still seen. The read after it does the pinning, which is why four stays
    // hidden.
    ReplaceValue("three");
    EXPECT_EQ(Read(), "three");
    ReplaceValue("four");
    EXPECT_EQ(Read(), "three");
}

// Readers on several threads while the file is replaced: each read sees one
// whole version or the other.
TEST_F(RegistryCache, ConcurrentReadersWhileFileIsReplaced) {
    WriteValue("a");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        // The lambdas refer to stop and bad by reference, so the threads must be joined before
        // those go out of scope.
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::optional<std::string> value = Read();
                // An empty optional equals neither text, so a read that finds the file missing or
                // half-parsed is counted as bad too.
                if (value != "a" && value != "bb") bad.fetch_add(1);
                if (!platform::RegistryKeyExists(kLm, "K")) bad.fetch_add(1);
            }
        });
    }
    // Even rounds write bb and odd ones a, so neighbouring versions also differ in size and the
    // cache has to parse again and again while the readers run.
    for (int i = 0; i < 100; ++i) ReplaceValue(i % 2 == 0 ? "bb" : "a");
    stop.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
