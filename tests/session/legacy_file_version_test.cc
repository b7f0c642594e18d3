// getVersion with the real broker: PE fixtures below the known folders of the
// test's prefix, named by encrypted sub-paths and names as a page sends them.
#include <string>

#include "tests/platform/pe_fixture.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"

namespace dvtest {
namespace {

using nlohmann::json;
using petest::MakePeImage;
using petest::PeFlaw;
using petest::PeFormat;

// Asks getVersion about files placed below the prefix's known folders and compares the exact reply
// text. The fixture writes good and flawed files before opening the client; Element and GetVersion
// build the command and Run sends it. Two outcomes must be kept apart: an element whose path can
// be formed is reported, with "-1000" when no version can be read, while an element without a
// usable path is left out of the reply.
constexpr int kProgramFiles = 0x26;
constexpr int kSystem = 0x25;

// csidl is json so that a test can send true or 38.9 in place of an integer.
json Element(const json& csidl, const std::string& subPath, const std::string& name) {
    return {{"csidl", csidl}, {"addPath", Encrypt(subPath)}, {"name", Encrypt(name)}};
}

// A null addOpt leaves the member out of the command altogether, so the nullptr case below tests
// its absence, not a null value.
json GetVersion(const json& elements, const json& addOpt = nullptr) {
    json command = {{"funType", "getVersion"}, {"chkFileInfo", elements}};
    if (!addOpt.is_null()) command["addOpt"] = addOpt;
    return command;
}

class LegacyFileVersionTest : public BrokerTest {
protected:
    void SetUp() override {
        BrokerTest::SetUp();
        prefix_.WriteFile("drive_c/Program Files/Dovrane/App/App.exe",
                          MakePeImage(PeFormat::Pe32, {10, 0, 19041, 1}, {9, 9, 9, 9}));
        prefix_.WriteFile("drive_c/windows/system32/Wide.dll",
                          MakePeImage(PeFormat::Pe32Plus, {10, 0, 19041, 1}, {1, 2, 3, 4}));
        // Holds a version, but with a size that runs past the end of the file; the expected answer
        // is "-1000", not 1.2.3.4.
        prefix_.WriteFile("drive_c/Program Files/Dovrane/App/Lying.dll",
                          MakePeImage(PeFormat::Pe32, {1, 2, 3, 4}, {1, 2, 3, 4}, PeFlaw::VersionSizeBeyondFile));
        prefix_.WriteFile("drive_c/Program Files/Dovrane/App/readme.txt", "not a PE file");
        OpenClient(client_);
    }

    std::string Run(const json& command) { return RunCommand(client_, command); }

    WssClient client_;
};

// Without dots the four numbers are simply joined: 10, 0, 19041 and 1 become "100190411".
TEST_F(LegacyFileVersionTest, VersionTextWithAndWithoutDots) {
    const json elements = {Element(kProgramFiles, "Dovrane\\App", "App.exe"), Element(kSystem, "", "Wide.dll")};
    const std::string dotted =
        R"({"errCode":0,"fileVerRet":[{"name":"App.exe","version":"10.0.19041.1"},{"name":"Wide.dll","version":"10.0.19041.1"}]})";
    const std::string plain =
        R"({"errCode":0,"fileVerRet":[{"name":"App.exe","version":"100190411"},{"name":"Wide.dll","version":"100190411"}]})";
    struct Case {
        json addOpt;
        // A reference to one of the two texts above, which outlive the table.
        const std::string& reply;
    };
    // Dots appear when addDot reads as the integer 1: true counts as 1 and 1.7 is cut to 1, while
    // 2, 0, the text "1" and null do not qualify. An addOpt that is not an object counts as no
    // option.
    const Case cases[] = {
        {{{"addDot", 1}}, dotted},
        {{{"addDot", true}}, dotted},
        {{{"addDot", 1.7}}, dotted},
        {nullptr, plain},
        {{{"addDot", 2}}, plain},
        {{{"addDot", 0}}, plain},
        {{{"addDot", "1"}}, plain},
        {{{"addDot", nullptr}}, plain},
        {"addDot", plain},
        {json::array({json{{"addDot", 1}}}), plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addOpt.dump());
        EXPECT_EQ(Run(GetVersion(elements, c.addOpt)), c.reply);
    }
}

// Thirteen elements give five results, in element order and with no placeholder for those left
// out, so a result cannot be matched to its element by position.
TEST_F(LegacyFileVersionTest, FilesWithoutVersionAndElementsWithoutPath) {
    // With 250 bytes of sub-path, a separator and the 7 bytes of App.exe the path has 258 before
    // the known folder is added, which takes it over 260. The fixture creates no Other folder, so
    // "Other\.." must be resolved in the text of the path. 38.9 is cut to 38, and forward slashes
    // are accepted, leading and trailing ones too.
    const json elements = {
        Element(kProgramFiles, "Dovrane\\App", "Missing.exe"),
        Element(0x05, "Dovrane\\App", "App.exe"),              // no such known folder
        Element(kProgramFiles, "Dovrane\\App", "Lying.dll"),
        Element(kProgramFiles, "Dovrane\\App", "readme.txt"),
        Element(kProgramFiles, "..\\..\\..", "App.exe"),       // would leave drive_c
        Element(kProgramFiles, "\\\\host\\share", "App.exe"),  // UNC
        Element(kProgramFiles, "C:\\Dovrane", "App.exe"),      // drive-qualified
        Element(kProgramFiles, std::string(250, 'a'), "App.exe"),  // over 260 bytes in all
        Element(kProgramFiles, std::string(300, 'a'), "App.exe"),  // over the decrypted area
        Element(kProgramFiles, "Dovrane\\App", std::string(300, 'b')),
        Element(kProgramFiles, "Dovrane\\Other\\..\\App\\.", "App.exe"),
        Element(true, "", "App.exe"),  // csidl 1: no folder
        Element(38.9, "/Dovrane/App/", "App.exe"),
    };
    EXPECT_EQ(Run(GetVersion(elements, {{"addDot", 1}})),
              R"({"errCode":0,"fileVerRet":[)"
              R"({"name":"Missing.exe","version":"-1000"},)"
              R"({"name":"Lying.dll","version":"-1000"},)"
              R"({"name":"readme.txt","version":"-1000"},)"
              R"({"name":"App.exe","version":"10.0.19041.1"},)"
              R"({"name":"App.exe","version":"10.0.19041.1"}]})");
    // Nothing to report: no "fileVerRet" at all.
    EXPECT_EQ(Run(GetVersion(json::array({Element(0x05, "", "App.exe")}))), R"({"errCode":0})");
}

TEST_F(LegacyFileVersionTest, ChkFileInfoOfEveryJsonType) {
    const json valid = Element(kProgramFiles, "Dovrane\\App", "App.exe");
    // A bare object, even a valid element, is not taken as a list of one.
    const json notArrays[] = {nullptr, json::object(), valid, "App.exe", 5, 1.5, true, json::array()};
    for (const json& info : notArrays) {
        SCOPED_TRACE(info.dump());
        EXPECT_EQ(Run(GetVersion(info)), R"({"errCode":0})");
    }
    EXPECT_EQ(Run({{"funType", "getVersion"}}), R"({"errCode":0})");
    // Elements that are not objects are skipped; members of other types read
    // as their defaults.
    const json elements = {nullptr, 38, "x", json::array({valid}), valid,
                           {{"csidl", "38"}, {"addPath", 5}, {"name", json::array()}},
                           {{"csidl", kProgramFiles}, {"addPath", valid}, {"name", Encrypt("App.exe")}}};
    // The nested array is not unpacked. Of the last two elements, the first has no usable member
    // and is dropped; the second keeps its folder and name but loses its sub-path, so App.exe is
    // sought directly in Program Files, where there is none.
    EXPECT_EQ(Run(GetVersion(elements)),
              R"({"errCode":0,"fileVerRet":[{"name":"App.exe","version":"100190411"},)"
              R"({"name":"App.exe","version":"-1000"}]})");
}

TEST_F(LegacyFileVersionTest, NamesAreReportedAsDecryptedUtf8) {
    prefix_.WriteFile("drive_c/Program Files/Dovrane/App/\xc3\xa9t\xc3\xa9.dll",
                      MakePeImage(PeFormat::Pe32, {1, 2, 3, 4}, {1, 2, 3, 4}));
    // The second name matches no file, yet it is reported: each of its two invalid bytes becomes
    // one U+FFFD (EF BF BD), which keeps the reply valid UTF-8.
    const json elements = {Element(kProgramFiles, "Dovrane\\App", "\xc3\xa9t\xc3\xa9.dll"),
                           Element(kProgramFiles, "Dovrane\\App", "bad\xff\xfe.dll")};
    // Non-ASCII as it is, invalid bytes as U+FFFD.
    EXPECT_EQ(Run(GetVersion(elements, {{"addDot", 1}})),
              "{\"errCode\":0,\"fileVerRet\":[{\"name\":\"\xc3\xa9t\xc3\xa9.dll\",\"version\":\"1.2.3.4\"},"
              "{\"name\":\"bad\xef\xbf\xbd\xef\xbf\xbd.dll\",\"version\":\"-1000\"}]}");
}

}  // namespace
}  // namespace dvtest
