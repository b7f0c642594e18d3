// executeBinary with the real broker: stand-in programs below the Program
// Files folder of the test's prefix (shell scripts that record how they were
// started), signed by `dvzel-dev sign` with the development certificate,
// named by encrypted sub-paths and names as a page sends them.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"
#include "tests/support/run_process.h"

namespace dvtest {
namespace {

using nlohmann::json;

constexpr int kProgramFiles = 0x26;
const std::string kToolsPath = "Dovrane\\Tools";

// parameter and csidl are json, not fixed types, so that a case can send the wrong type, such as 5
// or the text "38". The parameter travels in plain text; only the sub-path and the name are
// encrypted.
json Entry(const json& parameter, const json& csidl, const std::string& subPath, const std::string& name) {
    return {{"parameter", parameter}, {"csidl", csidl}, {"addPath", Encrypt(subPath)}, {"name", Encrypt(name)}};
}

json ExecuteBinary(const json& entries) { return {{"funType", "executeBinary"}, {"executeBinaryInfo", entries}}; }

// dump() sorts the keys and adds no spaces, so a start of a.exe gives
// {"executeFlag":"true","executeRet":0,"fileName":"a.exe"}, which must match the reply byte for
// byte. The flag is a text, not a boolean.
std::string Ret(const std::string& fileName, bool started, int code) {
    return json{{"fileName", fileName}, {"executeFlag", started ? "true" : "false"}, {"executeRet", code}}.dump();
}

class LegacyExecuteTest : public BrokerTest {
protected:
    void SetUp() override {
        BrokerTest::SetUp();
        // The development code-signing root into trust/roots.pem.
        const ProcessResult layout =
            RunProcess({DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "prefix", prefix_.root()});
        ASSERT_EQ(layout.status, 0) << layout.errors;
        // The scripts write into this folder but do not create it; without it a started program
        // would leave no record.
        std::filesystem::create_directories(prefix_.Path("started"));
        Program("Recorder.exe", true);
        // Executable like Recorder.exe, so the absent signature is the one reason to refuse it.
        Program("Unsigned.exe", false);
        // Signed, so it passes the signature check, but mode 0644 has no execute bit: the start
        // itself fails with EACCES (13) rather than -4003.
        Program("NotExecutable.exe", true, 0644);
        OpenClient(client_);
    }

    // A shell script that writes its argument count, its arguments and the
    // whole command line to started/NAME once it runs; signed on request.
    void Program(const std::string& name, bool sign, mode_t mode = 0755) {
        const std::string record = prefix_.Path("started/" + name);
        const std::string relative = "drive_c/Program Files/Dovrane/Tools/" + name;
        // The record is written under a .tmp name and then renamed in the same folder, so a
        // waiting test never reads half a record. The quoted "$@" keeps an argument with spaces in
        // one pair of brackets, and the count shows any splitting.
        prefix_.WriteFile(relative,
                          "#!/bin/sh\n"
                          "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$DVZEL_COMMAND_LINE\"; } > '" +
                              record + ".tmp' && mv '" + record + ".tmp' '" + record + "'\nexit 0\n");
        ASSERT_EQ(::chmod(prefix_.Path(relative).c_str(), mode), 0);
        if (!sign) return;
        const ProcessResult signing =
            RunProcess({DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "sign", prefix_.Path(relative)});
        ASSERT_EQ(signing.status, 0) << signing.errors;
    }

    // The broker is expected to put this full path, in quotes, at the head of the command line;
    // "Program Files" contains a space.
    std::string ProgramPath(const std::string& name) const {
        return prefix_.Path("drive_c/Program Files/Dovrane/Tools/" + name);
    }

    // What a started program recorded; waits for it (with a hang guard).
    std::string Recorded(const std::string& name) const {
        const std::string path = prefix_.Path("started/" + name);
        // 2000 tries of 10 ms give a started program about 20 seconds to record itself.
        for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return prefix_.ReadFile("started/" + name);
    }

    // False means no record yet, not that none will come; the refusal test therefore first waits
    // for a program started later.
    bool Started(const std::string& name) const { return std::filesystem::exists(prefix_.Path("started/" + name)); }

    std::string Run(const json& command) { return RunCommand(client_, command); }

    WssClient client_;
};

// Refusals are reported per entry: errCode stays 0 and executeRet holds the reason. Here -4005
// stands for a bad parameter, csidl or entry shape, -4004 for a bad sub-path or name text, -4003
// for something present but not validly signed, and -4001 for a file that cannot be found.
TEST_F(LegacyExecuteTest, EachRefusalHasItsStatusAndStartsNothing) {
    struct Case {
        std::string what;
        json entry;
        std::string ret;
    };
    // Length cases: 240 bytes of sub-path, a separator and the 12 bytes of Recorder.exe make 253,
    // and the known folder in front takes the path past 260. At 300 bytes a sub-path gives -4001,
    // but a name gives -4004 and comes back empty.
    const Case cases[] = {
        {"empty parameter", Entry("", kProgramFiles, kToolsPath, "Recorder.exe"), Ret("Recorder.exe", false, -4005)},
        {"parameter with a space", Entry("a b", kProgramFiles, kToolsPath, "Recorder.exe"),
         Ret("Recorder.exe", false, -4005)},
        {"scheme not beginning with dv", Entry("xv://?abc", kProgramFiles, kToolsPath, "Recorder.exe"),
         Ret("Recorder.exe", false, -4005)},
        {"bad text after the scheme", Entry("dvx://?a;b", kProgramFiles, kToolsPath, "Recorder.exe"),
         Ret("Recorder.exe", false, -4005)},
        {"arguments before the marker", Entry(R"(dv "a b" c//?localfile)", kProgramFiles, kToolsPath, "Recorder.exe"),
         Ret("Recorder.exe", false, -4005)},
        {"parameter not a text", Entry(5, kProgramFiles, kToolsPath, "Recorder.exe"), Ret("Recorder.exe", false, -4005)},
        {"csidl 35", Entry("abc", 35, kToolsPath, "Recorder.exe"), Ret("Recorder.exe", false, -4005)},
        {"csidl as text", Entry("abc", "38", kToolsPath, "Recorder.exe"), Ret("Recorder.exe", false, -4005)},
        {"sub-path with a slash", Entry("abc", kProgramFiles, "Dovrane/Tools", "Recorder.exe"),
         Ret("Recorder.exe", false, -4004)},
        {"sub-path climbing", Entry("abc", kProgramFiles, "Dovrane\\Tools\\..\\..", "Recorder.exe"),
         Ret("Recorder.exe", false, -4004)},
        {"empty name", Entry("abc", kProgramFiles, kToolsPath, ""), Ret("", false, -4004)},
        {"name with a slash", Entry("abc", kProgramFiles, "Dovrane", "Tools/Recorder.exe"),
         Ret("Tools/Recorder.exe", false, -4004)},
        {"name with a backslash", Entry("abc", kProgramFiles, "Dovrane", "Tools\\Recorder.exe"),
         Ret("Tools\\Recorder.exe", false, -4004)},
        {"name with a digit", Entry("abc", kProgramFiles, kToolsPath, "Recorder2.exe"),
         Ret("Recorder2.exe", false, -4004)},
        {"name over the decrypted area", Entry("abc", kProgramFiles, kToolsPath, std::string(300, 'a')),
         Ret("", false, -4004)},
        {"name that is the parent folder", Entry("abc", kProgramFiles, kToolsPath, ".."), Ret("..", false, -4003)},
        {"unsigned", Entry("abc", kProgramFiles, kToolsPath, "Unsigned.exe"), Ret("Unsigned.exe", false, -4003)},
        {"missing", Entry("abc", kProgramFiles, kToolsPath, "Missing.exe"), Ret("Missing.exe", false, -4001)},
        {"path over 260 bytes", Entry("abc", kProgramFiles, std::string(240, 'a'), "Recorder.exe"),
         Ret("Recorder.exe", false, -4001)},
        {"sub-path over the decrypted area", Entry("abc", kProgramFiles, std::string(300, 'a'), "Recorder.exe"),
         Ret("Recorder.exe", false, -4001)},
        {"entry not an object", json::array({"abc", kProgramFiles}), Ret("", false, -4005)},
        {"leading backslashes (UNC)", Entry("abc", kProgramFiles, "\\\\Dovrane\\Tools", "Recorder.exe"),
         Ret("Recorder.exe", false, -4001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(ExecuteBinary(json::array({c.entry}))), R"({"errCode":0,"executeBinaryRet":[)" + c.ret + "]}");
    }
    // A start that the system refuses: the file is signed but not executable.
    EXPECT_EQ(Run(ExecuteBinary(json::array({Entry("abc", kProgramFiles, kToolsPath, "NotExecutable.exe")}))),
              R"({"errCode":13,"executeBinaryRet":[)" + Ret("NotExecutable.exe", false, 13) + "]}");

    // The one program started afterwards is the first to record anything.
    EXPECT_EQ(Run(ExecuteBinary(json::array({Entry("last", kProgramFiles, kToolsPath, "Recorder.exe")}))),
              R"({"errCode":0,"executeBinaryRet":[)" + Ret("Recorder.exe", true, 0) + "]}");
    // One argument, the argument in brackets, then the command line with the path quoted and the
    // parameter not.
    EXPECT_EQ(Recorded("Recorder.exe"), "1\n[last]\n\"" + ProgramPath("Recorder.exe") + "\" last\n");
    EXPECT_FALSE(Started("Unsigned.exe"));
    EXPECT_FALSE(Started("NotExecutable.exe"));
}

TEST_F(LegacyExecuteTest, ASignedProgramStartsWithItsSchemeParameterAsOneArgument) {
    // The scheme mixes letters, a digit, "+", "." and "-", and the rest adds "/", "=" and "@", all
    // of which must be accepted. A shell would treat "?" as a wildcard.
    const std::string parameter = "dv+x.y-z9://?localfile+/=@X1";
    EXPECT_EQ(Run(ExecuteBinary(json::array({Entry(parameter, kProgramFiles, kToolsPath, "Recorder.exe")}))),
              R"({"errCode":0,"executeBinaryRet":[)" + Ret("Recorder.exe", true, 0) + "]}");
    // No shell and nothing expanded: the program sees the parameter whole.
    EXPECT_EQ(Recorded("Recorder.exe"),
              "1\n[" + parameter + "]\n\"" + ProgramPath("Recorder.exe") + "\" " + parameter + "\n");
}

TEST_F(LegacyExecuteTest, TwoEntriesTheFirstStartedTheSecondRefused) {
    // Two json objects in braces become an array, because nlohmann builds an object only from
    // pairs that begin with a string.
    const json entries = {Entry("dvpagorix://?localfile", kProgramFiles, kToolsPath, "Recorder.exe"),
                          Entry("abc", kProgramFiles, kToolsPath, "Unsigned.exe")};
    // Results follow the order of the entries, and the refusal of the second neither undoes the
    // first start nor changes errCode.
    EXPECT_EQ(Run(ExecuteBinary(entries)), R"({"errCode":0,"executeBinaryRet":[)" + Ret("Recorder.exe", true, 0) +
                                               "," + Ret("Unsigned.exe", false, -4003) + "]}");
    EXPECT_EQ(Recorded("Recorder.exe"),
              "1\n[dvpagorix://?localfile]\n\"" + ProgramPath("Recorder.exe") + "\" dvpagorix://?localfile\n");
    // errCode is the last start's: a failed start after a good one.
    const json failing = {Entry("abc", kProgramFiles, kToolsPath, "Missing.exe"),
                          Entry("abc", kProgramFiles, kToolsPath, "NotExecutable.exe"),
                          Entry("", kProgramFiles, kToolsPath, "Recorder.exe")};
    // The 13 comes from the middle entry: the later -4005 does not reset it, and the failed start
    // does not keep the third entry from being judged.
    EXPECT_EQ(Run(ExecuteBinary(failing)), R"({"errCode":13,"executeBinaryRet":[)" + Ret("Missing.exe", false, -4001) +
                                               "," + Ret("NotExecutable.exe", false, 13) + "," +
                                               Ret("Recorder.exe", false, -4005) + "]}");
    EXPECT_FALSE(Started("Unsigned.exe"));
}

// Anything but a non-empty array gives a bare errCode 0 without "executeBinaryRet"; a non-empty
// array gives one result per element, however malformed.
TEST_F(LegacyExecuteTest, ExecuteBinaryInfoOfEveryJsonType) {
    const json valid = Entry("abc", kProgramFiles, kToolsPath, "Recorder.exe");
    // Includes the empty array, and a valid entry that is not wrapped in an array and so must not
    // be started.
    const json notArrays[] = {nullptr, json::array(), valid, "abc", 38, 2.5, false};
    for (const json& info : notArrays) {
        SCOPED_TRACE(info.dump());
        EXPECT_EQ(Run(ExecuteBinary(info)), R"({"errCode":0})");
    }
    // A missing member is answered like a null one.
    EXPECT_EQ(Run({{"funType", "executeBinary"}}), R"({"errCode":0})");
    // None of these elements can supply a name, so fileName is empty in all three results.
    EXPECT_EQ(Run(ExecuteBinary({nullptr, 7, json::array()})),
              R"({"errCode":0,"executeBinaryRet":[)" + Ret("", false, -4005) + "," + Ret("", false, -4005) + "," +
                  Ret("", false, -4005) + "]}");
    EXPECT_FALSE(Started("Recorder.exe"));
}

}  // namespace
}  // namespace dvtest
