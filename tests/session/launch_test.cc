// The main road end to end: a page opens a session, uploads its documents
// and has the real, signed stand-in runtime launched on them; the runtime
// relays requests, collects the metadata file and reports what it was given,
// and the page learns of its end. Also every refusal of the launch.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"
#include "tests/session/launch_support.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/environment.h"
#include "tests/support/wait_until.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;
const std::string kOrigin = "https://app.example.test:8443";

// A prefix with the signed stand-in runtime installed, and a page with an
// accepted session that allows /api/.
class LaunchTest : public BrokerTest {
protected:
    void SetUp() override {
        InstallRuntime();
        BrokerTest::SetUp();
        if (HasFatalFailure()) return;
        OpenSession(page_, kOrigin, json::array({"/api/"}));
    }

    virtual void InstallRuntime() { InstallSignedRuntime(prefix_); }

    std::string RuntimePath() const { return prefix_.Path(kRuntimeInPrefix); }

    void SetAddParam(const std::string& data) {
        ASSERT_TRUE(page_.SendText(json{{"type", "set_add_param"}, {"data", data}}.dump()));
    }

    json TransferComplete() {
        EXPECT_TRUE(page_.SendText(R"({"type":"transfer_complete"})"));
        return ReadJson(page_);
    }

    // Answers the next relayed request; returns it.
    json AnswerNextRequest(int status = 200, const std::string& body = "ok") {
        const json request = ReadJson(page_);
        EXPECT_EQ(request.value("type", ""), "callback_request") << request;
        page_.SendText(json{{"type", "callback_response"},
                            {"requestId", request.value("requestId", "")},
                            {"httpStatus", status},
                            {"body", body}}
                           .dump());
        return request;
    }

    // Nothing runs: no runtime process, and within a while in which a
    // runtime started without a script would have announced its end, the
    // page `launcher` hears nothing.
    void ExpectNoRuntime(WssClient& launcher) {
        EXPECT_EQ(launcher.ReadText(500ms), std::nullopt);
        EXPECT_EQ(RunningProcessesOf(RuntimePath()), std::vector<pid_t>());
    }

    WssClient page_;
};

TEST_F(LaunchTest, TheWholeRoad) {
    const std::string addParam = RuntimeScript({{{"do", "relay"}, {"url", kOrigin + "/api/hello"}},
                                         {{"do", "meta_wait"}},
                                         {{"do", "report"}, {"url", kOrigin + "/api/report"}},
                                         {{"do", "exe_closing"}}});
    SetAddParam(addParam);
    const std::string first = UploadFile(page_, "first.pdf", "%PDF first");
    const std::string second = UploadFile(page_, "second.pdf", std::string(100000, 's'));
    const json ack = TransferComplete();
    ASSERT_EQ(ack.value("result", ""), "ok") << ack;
    const std::string tempDir = ack.value("tempDir", "");
    EXPECT_EQ(fs::path(first).parent_path(), fs::path(tempDir));

    EXPECT_EQ(AnswerNextRequest(200, "hello back").value("url", ""), kOrigin + "/api/hello");

    const std::string meta = UploadFile(page_, "meta.json", "{\"copies\":2}");
    ASSERT_TRUE(page_.SendText(R"({"type":"phase2_complete"})"));
    EXPECT_EQ(ReadJson(page_).value("localPath", ""), meta);

    const json reportRequest = AnswerNextRequest();
    EXPECT_EQ(reportRequest.value("url", ""), kOrigin + "/api/report");
    EXPECT_EQ(reportRequest.value("method", ""), "POST");
    const json report = json::parse(reportRequest.value("body", ""), nullptr, false);
    ASSERT_TRUE(report.is_object()) << reportRequest;

    // The command line, exactly as the broker built it.
    const std::string pipeName = report.value("pipeName", "");
    EXPECT_EQ(pipeName.substr(0, 21), "\\\\.\\pipe\\DvZelBroker_");
    EXPECT_EQ(report.value("commandLine", ""), "\"" + RuntimePath() + "\" dvpagorix://?localfile" + addParam + "^" +
                                                   first + "|" + second + "^" + Base64(pipeName) + "^app.example.test");
    ASSERT_EQ(report["documents"].size(), 2u);
    EXPECT_EQ(report["documents"][0].value("sha256", ""), Sha256Hex("%PDF first", false));
    EXPECT_EQ(report["documents"][1].value("size", 0), 100000);
    EXPECT_EQ(report["meta"].value("path", ""), meta);
    EXPECT_EQ(report["meta"].value("sha256", ""), Sha256Hex("{\"copies\":2}", false));
    EXPECT_NE(report["replies"][0].get<std::string>().find("hello back"), std::string::npos);

    // The closing notice, then the runtime's end seen by its watch.
    EXPECT_EQ(page_.ReadText(kHangGuard), R"({"type":"exe_terminated"})");
    EXPECT_EQ(page_.ReadText(kHangGuard), R"({"type":"exe_terminated"})");

    // One launch per session.
    EXPECT_EQ(TransferComplete(), json({{"type", "transfer_complete_ack"}, {"result", "ok"}, {"tempDir", tempDir}}));

    page_.Close();
    EXPECT_TRUE(WaitUntilGone(tempDir, kHangGuard)) << "session folder left behind";
}

// The pid of the process running `program`, found through /proc.
pid_t FindProcess(const std::string& program) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::vector<pid_t> pids = RunningProcessesOf(program); !pids.empty()) return pids.front();
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

TEST_F(LaunchTest, ARuntimeKilledWithoutClosingNoticeIsStillReported) {
    SetAddParam(RuntimeScript({{{"do", "sleep"}, {"ms", 60000}}}));
    UploadFile(page_, "doc.pdf", "doc");
    ASSERT_EQ(TransferComplete().value("result", ""), "ok");
    const pid_t runtime = FindProcess(RuntimePath());
    ASSERT_GT(runtime, 0);
    ASSERT_EQ(::kill(runtime, SIGKILL), 0);
    // The page is idle: only the watch can bring this.
    EXPECT_EQ(page_.ReadText(kHangGuard), R"({"type":"exe_terminated"})");
}

TEST_F(LaunchTest, LaunchIsRefusedUntilEveryFileIsVerified) {
    EXPECT_EQ(TransferComplete(),
              json({{"type", "transfer_complete_ack"}, {"result", "error"}, {"error", "no verified file"}}));
    // A refusal is no launch: the next attempt is checked again.
    EXPECT_EQ(TransferComplete().value("error", ""), "no verified file");

    WssClient other;
    OpenSession(other, kOrigin);
    UploadFile(other, "a.pdf", "a");
    other.SendText(json{{"type", "file_start"}, {"fileName", "b.pdf"}, {"fileSize", 1}, {"expectedHash", ""}}.dump());
    other.SendBinary("b");
    other.SendText(json{{"type", "file_end"}, {"fileName", "b.pdf"}, {"sha256", Sha256Hex("x", false)}}.dump());
    EXPECT_EQ(ReadJson(other).value("result", ""), "error");
    UploadFile(other, "c.pdf", "c");
    other.SendText(R"({"type":"transfer_complete"})");
    EXPECT_EQ(ReadJson(other), json({{"type", "transfer_complete_ack"},
                                     {"result", "error"},
                                     {"error", "file not verified: index=1"}}));
    ExpectNoRuntime(other);
}

TEST_F(LaunchTest, OnlyTheSessionThatStartedTheRuntimeIsToldOk) {
    SetAddParam(RuntimeScript({{{"do", "relay"}, {"url", kOrigin + "/api/wait"}}}));
    UploadFile(page_, "first.pdf", "first");
    const json launched = TransferComplete();
    ASSERT_EQ(launched.value("result", ""), "ok") << launched;
    const json request = ReadJson(page_);
    ASSERT_EQ(request.value("type", ""), "callback_request") << request;
    // Asked again by the same session: the same answer, and nothing new runs.
    EXPECT_EQ(TransferComplete(), launched);

    // A new session of the page uploads into a folder of its own; nothing
    // was started on its files, and it is told so, also when it asks again.
    ASSERT_TRUE(page_.SendText(SessionInitText(TokenFor("later-sid", kOrigin), kOrigin, json::array({"/api/"}))));
    ASSERT_TRUE(IsAcceptedSessionAck(page_.ReadText().value_or("")));
    const std::string second = UploadFile(page_, "second.pdf", "second");
    EXPECT_NE(fs::path(second).parent_path().string(), launched.value("tempDir", ""));
    const json refused = {
        {"type", "transfer_complete_ack"}, {"result", "error"}, {"error", "runtime already started on this connection"}};
    EXPECT_EQ(TransferComplete(), refused);
    EXPECT_EQ(TransferComplete(), refused);
    EXPECT_EQ(RunningProcessesOf(RuntimePath()).size(), 1u);

    // The runtime still answers to this page.
    page_.SendText(json{{"type", "callback_response"}, {"requestId", request.value("requestId", "")}, {"httpStatus", 200}}
                       .dump());
    EXPECT_EQ(page_.ReadText(kHangGuard), R"({"type":"exe_terminated"})");
}

// Runtimes that must never start, each in a prefix of its own.
struct BadRuntime {
    const char* name;
    void (*spoil)(const std::string& runtimePath);
};

void Remove(const std::string& path) { fs::remove(path); }

void Unsign(const std::string& path) {
    // The same program without its signature trailer.
    fs::copy_file(DVZEL_RUNTIME_BINARY, path, fs::copy_options::overwrite_existing);
}

void Tamper(const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(200);
    file.put('\x7f');
}

void ReplaceByFolder(const std::string& path) {
    fs::remove(path);
    fs::create_directory(path);
}

class BadRuntimeTest : public LaunchTest, public ::testing::WithParamInterface<BadRuntime> {
protected:
    void InstallRuntime() override {
        LaunchTest::InstallRuntime();
        GetParam().spoil(RuntimePath());
    }
};

TEST_P(BadRuntimeTest, NeverStarts) {
    UploadFile(page_, "doc.pdf", "doc");
    EXPECT_EQ(TransferComplete(), json({{"type", "transfer_complete_ack"},
                                       {"result", "error"},
                                       {"error", "exe not found or signature invalid"}}));
    ExpectNoRuntime(page_);
}

// The programs the broker starts, the runtime and executeBinary's, get an
// environment made for them: what the broker holds beyond the listed
// variables (here a secret) never reaches them; the listed ones do, as the
// broker has them. Both programs are signed scripts that record theirs.
class LaunchEnvironmentTest : public LaunchTest {
protected:
    std::vector<std::string> BrokerEnvironment() const override {
        return {"DVZEL_SECRET_TEST=x", "LANG=C.UTF-8", "HOME=/tmp/dvz-home-test"};
    }

    void InstallRuntime() override {
        LaunchTest::InstallRuntime();  // the prefix's layout and trust roots
        Recorder(kRuntimeInPrefix, "runtime.env");
        Recorder(kToolInPrefix, "tool.env");
    }

    // A signed script at `relative` that records its environment in `record`.
    void Recorder(const std::string& relative, const std::string& record) {
        prefix_.WriteFile(relative, EnvironmentRecorder(prefix_.Path(record)));
        ASSERT_EQ(::chmod(prefix_.Path(relative).c_str(), 0755), 0);
        const ProcessResult signing =
            RunProcess({DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "sign", prefix_.Path(relative)});
        ASSERT_EQ(signing.status, 0) << signing.errors;
    }

    // What the program recorded, once it has (with a hang guard).
    std::map<std::string, std::string> Recorded(const std::string& record) const {
        WaitUntilExists(prefix_.Path(record), kHangGuard);
        return ParseEnvironment(prefix_.ReadFile(record));
    }

    static constexpr const char* kToolInPrefix = "drive_c/Program Files/Dovrane/Tools/EnvTool.exe";
};

TEST_F(LaunchEnvironmentTest, StartedProgramsGetOnlyTheListedVariables) {
    UploadFile(page_, "doc.pdf", "doc");
    ASSERT_EQ(TransferComplete().value("result", ""), "ok");
    const json executeBinary = {{"funType", "executeBinary"},
                                {"executeBinaryInfo",
                                 json::array({{{"parameter", "dvtest://?x"},
                                               {"csidl", 0x26},
                                               {"addPath", Encrypt("Dovrane\\Tools")},
                                               {"name", Encrypt("EnvTool.exe")}}})}};
    WssClient legacy;
    OpenClient(legacy);
    EXPECT_NE(RunCommand(legacy, executeBinary).find(R"("executeFlag":"true")"), std::string::npos);

    const struct {
        const char* program;
        const char* record;
        std::string commandLineStart;
    } launches[] = {
        {"runtime", "runtime.env", "\"" + RuntimePath() + "\" dvpagorix://?localfile^"},
        {"executeBinary", "tool.env", "\"" + prefix_.Path(kToolInPrefix) + "\" dvtest://?x"},
    };
    for (const auto& launch : launches) {
        SCOPED_TRACE(launch.program);
        const std::map<std::string, std::string> environment = Recorded(launch.record);
        ASSERT_FALSE(environment.empty()) << "the program recorded nothing";
        EXPECT_EQ(ValueOf(environment, "DVZEL_SECRET_TEST"), std::nullopt);
        EXPECT_EQ(ValueOf(environment, "DVZEL_PREFIX"), prefix_.root());
        EXPECT_EQ(ValueOf(environment, "LANG"), "C.UTF-8");
        EXPECT_EQ(ValueOf(environment, "HOME"), "/tmp/dvz-home-test");
        EXPECT_EQ(ValueOf(environment, "PATH"), ExpectedInChild("PATH"));
        EXPECT_EQ(ValueOf(environment, "ASAN_OPTIONS"), ExpectedInChild("ASAN_OPTIONS"));
        EXPECT_EQ(ValueOf(environment, "DVZEL_COMMAND_LINE").value_or("").rfind(launch.commandLineStart, 0), 0u)
            << ValueOf(environment, "DVZEL_COMMAND_LINE").value_or("(none)");
        for (const auto& [name, value] : environment) {
            EXPECT_EQ(ChildVariables().count(name), 1u) << name << "=" << value;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runtimes, BadRuntimeTest,
                         ::testing::Values(BadRuntime{"Missing", Remove}, BadRuntime{"Unsigned", Unsign},
                                           BadRuntime{"Tampered", Tamper}, BadRuntime{"Folder", ReplaceByFolder}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dvtest
