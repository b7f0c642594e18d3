// Hostile launches against the real broker with the signed stand-in runtime
// installed: shell and command-interpreter signs in the runtime's additional
// parameter, in document names and in the legacy executeBinary parameter,
// and a runtime file swapped back and forth while pages launch it. No shell
// ever reads a command line, and no file but the verified one ever runs: an
// injected command would create the marker file "pwned" in the prefix.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"
#include "tests/session/launch_support.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;
const std::string kOrigin = "https://app.example.test";
constexpr const char* kRefusedAddParam = R"({"error":"invalid addParam","result":"error","type":"set_add_param_ack"})";
constexpr const char* kExeTerminated = R"({"type":"exe_terminated"})";

// A prefix with the signed stand-in runtime (and the development code-signing
// root), and a session token for kOrigin that every page of the test uses.
class RuntimeAttackTest : public BrokerTest {
protected:
    void SetUp() override {
        InstallSignedRuntime(prefix_);
        if (HasFatalFailure()) return;
        BrokerTest::SetUp();
        if (HasFatalFailure()) return;
        token_ = TokenFor("attack-sid", kOrigin);
    }

    // Opens `page` with an accepted session that allows /api/ on kOrigin;
    // returns the pipe name of the session_ack.
    std::string OpenPage(WssClient& page) {
        EXPECT_TRUE(page.Open({.origin = kOrigin})) << page.responseHead();
        return InitSession(page);
    }

    std::string InitSession(WssClient& page) {
        EXPECT_TRUE(page.SendText(SessionInitText(token_, kOrigin, json::array({"/api/"}))));
        const std::string ack = page.ReadText().value_or("");
        EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        return json::parse(ack, nullptr, false).value("pipeName", "");
    }

    std::string Exchange(WssClient& page, const std::string& text) {
        EXPECT_TRUE(page.SendText(text));
        return page.ReadText(kHangGuard).value_or("(no reply)");
    }

    void SetAddParam(WssClient& page, const std::string& data) {
        ASSERT_TRUE(page.SendText(json{{"type", "set_add_param"}, {"data", data}}.dump()));
    }

    std::string RuntimePath() const { return prefix_.Path(kRuntimeInPrefix); }
    std::string Marker() const { return prefix_.Path("pwned"); }

    std::string token_;
};

TEST_F(RuntimeAttackTest, ShellSignsInTheAdditionalParameterAreRefusedAndNothingStarts) {
    const std::string refused[] = {
        "abc\"def", "a&b", "a^b", "100%", "a\nb", "a\r\nb", "a|b", "a;b", "a<b", "a>b", "$(id)", "`id`", "a'b",
    };
    WssClient page;
    OpenPage(page);
    UploadFile(page, "doc.pdf", "doc");
    for (const std::string& data : refused) {
        SCOPED_TRACE(testing::PrintToString(data));
        SetAddParam(page, data);
        EXPECT_EQ(page.ReadText(), kRefusedAddParam);
        // The refusal ends the session: the launch is not even considered.
        EXPECT_EQ(Exchange(page, R"({"type":"transfer_complete"})"), "-2002");
        InitSession(page);
    }
    // The same page launches with an allowed parameter.
    SetAddParam(page, RuntimeScript({{{"do", "exe_closing"}}}));
    EXPECT_EQ(json::parse(Exchange(page, R"({"type":"transfer_complete"})"), nullptr, false).value("result", ""), "ok");
    // Its closing notice, then the watch's.
    EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
    EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
    // One runtime only: no further notice comes.
    EXPECT_EQ(Exchange(page, "hello"), "-2002");
}

TEST_F(RuntimeAttackTest, ShellSignsInDocumentNamesReachTheRuntimeLiterally) {
    // Names the receiver accepts; each would create the marker if a shell
    // (or cmd, for the %...%) read the command line.
    const std::string names[] = {
        "a & cd $DVZEL_PREFIX && touch pwned & .pdf",
        "b; cd $DVZEL_PREFIX; touch pwned; .pdf",
        "c$(cd $DVZEL_PREFIX; touch pwned).pdf",
        "d`cd $DVZEL_PREFIX; touch pwned`.pdf",
        "e' ; cd $DVZEL_PREFIX; touch pwned ; '.pdf",
        // ("^", cmd's escape, separates the runtime's paths and is refused.)
        "f & cd %DVZEL_PREFIX% & copy nul pwned 100%.pdf",
    };
    WssClient page;
    const std::string pipeName = OpenPage(page);
    const std::string addParam =
        RuntimeScript({{{"do", "report"}, {"url", kOrigin + "/api/report"}}, {{"do", "exe_closing"}}});
    SetAddParam(page, addParam);
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(UploadFile(page, name, "content of " + name));
    ASSERT_EQ(json::parse(Exchange(page, R"({"type":"transfer_complete"})"), nullptr, false).value("result", ""), "ok");

    const json request = ReadJson(page);
    ASSERT_EQ(request.value("type", ""), "callback_request") << request;
    ASSERT_TRUE(page.SendText(
        json{{"type", "callback_response"}, {"requestId", request.value("requestId", "")}, {"httpStatus", 200}}.dump()));
    const json report = json::parse(request.value("body", ""), nullptr, false);
    ASSERT_TRUE(report.is_object()) << request;

    std::string joined;
    for (const std::string& path : paths) joined += (joined.empty() ? "" : "|") + path;
    EXPECT_EQ(report.value("commandLine", ""), "\"" + RuntimePath() + "\" dvpagorix://?localfile" + addParam + "^" +
                                                   joined + "^" + Base64(pipeName) + "^app.example.test");
    // The runtime found each document under its exact name.
    ASSERT_EQ(report["documents"].size(), std::size(names));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(report["documents"][i].value("path", ""), paths[i]);
        EXPECT_EQ(report["documents"][i].value("sha256", ""), Sha256Hex("content of " + names[i], false));
    }
    // The closing notice, then the watch: the runtime has ended.
    EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
    EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
    EXPECT_FALSE(fs::exists(Marker()));
}

// executeBinary takes a parameter with "//?" only when what precedes it is a
// URL scheme of the product ("dv", letters, digits, "+", "-", ".", then ":")
// and what follows passes the parameter policy: no page can hand a signed
// program arguments of its choosing.
class ExecuteBinaryAttackTest : public RuntimeAttackTest {
protected:
    void SetUp() override {
        RuntimeAttackTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(prefix_.Path("started"));
        // A shell script that records its arguments, one per line in brackets,
        // and the whole command line.
        const std::string record = RecordPath();
        prefix_.WriteFile(kProgram, "#!/bin/sh\n"
                                    "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$DVZEL_COMMAND_LINE\"; } > '" +
                                        record + ".tmp' && mv '" + record + ".tmp' '" + record + "'\nexit 0\n");
        ASSERT_EQ(::chmod(prefix_.Path(kProgram).c_str(), 0755), 0);
        const ProcessResult signing =
            RunProcess({DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "sign", prefix_.Path(kProgram)});
        ASSERT_EQ(signing.status, 0) << signing.errors;
        OpenClient(client_);
    }

    std::string RecordPath() const { return prefix_.Path("started/Recorder.exe"); }

    // What the program recorded; waits for it to appear (with a hang guard).
    std::string TakeRecord() {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!fs::exists(RecordPath()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        const std::string record = ReadWholeFile(RecordPath());
        fs::remove(RecordPath());
        return record;
    }

    static constexpr const char* kProgram = "drive_c/Program Files/Dovrane/Tools/Recorder.exe";
    WssClient client_;
};

TEST_F(ExecuteBinaryAttackTest, OnlyAProductSchemeMayPrecedeTheMarker) {
    struct Case {
        std::string parameter;
        bool starts;  // otherwise refused with -4005
    };
    const Case cases[] = {
        {"dvpagorix://?localfile", true},
        {"dv://?abc", true},
        {"dv+x.y-z9://?abc", true},
        {"DVX://?abc", false},  // the product's schemes begin with "dv"
        {"dvx//?abc", false},   // no colon
        {"dvx:?//?abc", false},
        {"dv x://?abc", false},
        {"dv\tx://?abc", false},
        {"dv\"x\"://?abc", false},
        {"dv \"--config=/tmp/x\" --upload-to x & other //?ok", false},
        {"dv&cd $DVZEL_PREFIX&&touch pwned&//?abc", false},
        {"dv\ncd $DVZEL_PREFIX\ntouch pwned\n//?abc", false},
        {"dv^&%DVZEL_PREFIX%|touch pwned//?abc", false},
        {"dv$(cd $DVZEL_PREFIX;touch pwned)//?abc", false},
        {"dv`cd $DVZEL_PREFIX;touch pwned`//?abc", false},
        {"dv\" & cd $DVZEL_PREFIX & touch pwned & \"//?abc", false},
        {"dvx://?a b", false},  // the text after the marker keeps its own policy
    };
    const std::string program = prefix_.Path(kProgram);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameter);
        const json entry = {{"parameter", c.parameter},
                            {"csidl", 0x26},
                            {"addPath", Encrypt("Dovrane\\Tools")},
                            {"name", Encrypt("Recorder.exe")}};
        const std::string reply =
            RunCommand(client_, {{"funType", "executeBinary"}, {"executeBinaryInfo", json::array({entry})}});
        if (!c.starts) {
            EXPECT_EQ(reply,
                      R"({"errCode":0,"executeBinaryRet":[{"executeFlag":"false","executeRet":-4005,"fileName":"Recorder.exe"}]})");
            continue;
        }
        EXPECT_EQ(reply,
                  R"({"errCode":0,"executeBinaryRet":[{"executeFlag":"true","executeRet":0,"fileName":"Recorder.exe"}]})");
        // The whole parameter reaches the program as one argument.
        EXPECT_EQ(TakeRecord(), "1\n[" + c.parameter + "]\n\"" + program + "\" " + c.parameter + "\n");
    }
    // Nothing refused ever started: no record beyond the accepted ones.
    EXPECT_FALSE(fs::exists(RecordPath()));
    EXPECT_FALSE(fs::exists(Marker()));
}

// While a thread keeps exchanging the signed runtime and an unsigned script
// at the runtime's path, pages launch: each launch runs the signed runtime
// or is refused, and the script never runs.
TEST_F(RuntimeAttackTest, ARuntimeSwappedDuringTheLaunchNeverRunsTheSwappedFile) {
    const std::string evil = prefix_.Path("drive_c/Program Files/Dovrane/dvzelrt/ZelmoraRT.evil");
    prefix_.WriteFile("drive_c/Program Files/Dovrane/dvzelrt/ZelmoraRT.evil",
                      "#!/bin/sh\ntouch '" + Marker() + "'\nexit 0\n");
    ASSERT_EQ(::chmod(evil.c_str(), 0755), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            // Both names always exist: each exchange is atomic.
            if (::renameat2(AT_FDCWD, RuntimePath().c_str(), AT_FDCWD, evil.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            std::this_thread::yield();
        }
    });

    // Until both outcomes were seen a few times, so the race was really run.
    constexpr int kEachAtLeast = 10;
    constexpr int kMaxAttempts = 300;
    int launched = 0;
    int refused = 0;
    for (int attempt = 0; attempt < kMaxAttempts && (launched < kEachAtLeast || refused < kEachAtLeast); ++attempt) {
        WssClient page;
        OpenPage(page);
        UploadFile(page, "doc.pdf", "doc");
        const json ack = json::parse(Exchange(page, R"({"type":"transfer_complete"})"), nullptr, false);
        if (ack.value("result", "") == "ok") {
            ++launched;
            // The signed runtime's closing notice, then the watch: the swapped
            // script would send no notice, and the second would never come.
            EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
            EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
        } else {
            ++refused;
            EXPECT_EQ(ack.value("error", ""), "exe not found or signature invalid") << ack;
        }
        if (HasFailure()) break;
    }
    stop.store(true);
    swapper.join();
    EXPECT_GE(launched, kEachAtLeast) << "swaps: " << swaps.load();
    EXPECT_GE(refused, kEachAtLeast) << "swaps: " << swaps.load();
    EXPECT_FALSE(fs::exists(Marker()));
}

TEST_F(RuntimeAttackTest, AtMost16RuntimesRunAtOnce) {
    constexpr std::size_t kMaxRunning = 16;
    const std::string tooMany =
        json{{"type", "transfer_complete_ack"}, {"result", "error"}, {"error", "too many runtimes running (16)"}}.dump();
    // Each runtime relays one request to its page and ends once it is answered.
    const std::string waitsForItsPage = RuntimeScript({{{"do", "relay"}, {"url", kOrigin + "/api/wait"}}});
    auto launch = [&](WssClient& page) {
        OpenPage(page);
        SetAddParam(page, waitsForItsPage);
        UploadFile(page, "doc.pdf", "doc");
        return Exchange(page, R"({"type":"transfer_complete"})");
    };
    auto answer = [](WssClient& page, const json& request) {
        EXPECT_TRUE(page.SendText(
            json{{"type", "callback_response"}, {"requestId", request.value("requestId", "")}, {"httpStatus", 200}}
                .dump()));
    };

    // Pages that each launched a runtime still running, with its request.
    std::vector<std::unique_ptr<WssClient>> pages;
    std::vector<json> requests;
    for (std::size_t i = 0; i < kMaxRunning; ++i) {
        pages.push_back(std::make_unique<WssClient>());
        ASSERT_EQ(json::parse(launch(*pages.back()), nullptr, false).value("result", ""), "ok") << "runtime " << i;
        requests.push_back(ReadJson(*pages.back()));
        ASSERT_EQ(requests.back().value("type", ""), "callback_request") << requests.back();
    }
    // Pages that reconnect keep launching: the 17th is refused, also when it
    // asks again, and starts nothing.
    WssClient late;
    EXPECT_EQ(launch(late), tooMany);
    EXPECT_EQ(Exchange(late, R"({"type":"transfer_complete"})"), tooMany);
    EXPECT_EQ(RunningProcessesOf(RuntimePath()).size(), kMaxRunning);

    // One ends; once its watch has seen it, a later transfer_complete starts one.
    answer(*pages[0], requests[0]);
    EXPECT_EQ(pages[0]->ReadText(kHangGuard), kExeTerminated);
    EXPECT_EQ(json::parse(Exchange(late, R"({"type":"transfer_complete"})"), nullptr, false).value("result", ""), "ok");
    const json lateRequest = ReadJson(late);
    ASSERT_EQ(lateRequest.value("type", ""), "callback_request") << lateRequest;

    answer(late, lateRequest);
    EXPECT_EQ(late.ReadText(kHangGuard), kExeTerminated);
    for (std::size_t i = 1; i < kMaxRunning; ++i) {
        answer(*pages[i], requests[i]);
        EXPECT_EQ(pages[i]->ReadText(kHangGuard), kExeTerminated) << "runtime " << i;
    }
}

}  // namespace
}  // namespace dvtest
