// Pages that try to reach past their own session, against the real broker
// with real pages, pipe clients and launched stand-in runtimes: an Origin
// header too long to keep, an origin declared against the header, a page
// answering or receiving another page's runtime traffic, requests left behind
// by a page or a pipe client that went away, a closing notice forged as an
// HTTP method, URLs and file names that mean something else further on, and
// an allow-list that would grow without bound. Also the inputs at those
// edges that must still be answered (a null allow-list, a pipe message that
// begins with NUL, a launch retried after a refusal), and that a broker
// holding a request nobody can take yet stays idle.
//
// Pipe clients of this test process are not runtimes the broker launched:
// they belong to the active session, the page of the last accepted
// session_init as long as that page stays connected. A stand-in runtime
// launched by transfer_complete belongs to the page that launched it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "tests/bench/proc_figures.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/launch_support.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/wait_until.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using platform::PipeStatus;

// Shorter than the broker's 30-second wait for a page's answer: a reply that
// comes within it was not that time-out.
constexpr auto kHangGuard = 20s;
const std::string kOrigin = "https://app.example.test";
const std::string kOtherOrigin = "https://other.example.test";
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
constexpr const char* kExeTerminated = R"({"type":"exe_terminated"})";
constexpr const char* kCallbackTimeout = R"({"error":"callback timeout"})";

// The text at `pointer` (a JSON pointer) in `message`; "" when there is none,
// as for a message that never came.
std::string TextAt(const json& message, const char* pointer) {
    const json::json_pointer at(pointer);
    if (!message.contains(at) || !message.at(at).is_string()) return "";
    return message.at(at).get<std::string>();
}

// The number of elements at `pointer` in `message`; 0 when there is none.
std::size_t SizeAt(const json& message, const char* pointer) {
    const json::json_pointer at(pointer);
    return message.contains(at) ? message.at(at).size() : 0;
}

std::string PipeNameOf(const std::string& sessionAck) {
    return TextAt(json::parse(sessionAck, nullptr, false), "/pipeName");
}

// What the stand-in runtime reported in the body of its report request.
json ReportIn(const json& request) { return json::parse(TextAt(request, "/body"), nullptr, false); }

std::string UrlRequest(const std::string& url) { return json{{"url", url}}.dump(); }

// True when `reply` is exactly the pipe server's refusal of a URL.
bool IsUrlRefusal(const std::string& reply) {
    const json parsed = json::parse(reply, nullptr, false);
    return parsed.is_object() && parsed.size() == 2 && TextAt(parsed, "/error") == "URL not allowed" &&
           std::regex_match(TextAt(parsed, "/requestId"), kUuid);
}

// A file_start with a name the receiver refuses: a session that may upload
// answers with a file_result, any other connection with "-2002".
constexpr const char* kUploadProbe = R"({"type":"file_start","fileName":"a/b","fileSize":1})";

class PageBoundaryTest : public BrokerTest {
protected:
    std::string Exchange(WssClient& client, const std::string& text) {
        EXPECT_TRUE(client.SendText(text));
        return client.ReadText(kHangGuard).value_or("(no reply)");
    }

    // One pipe exchange on a thread of its own; "(no reply)", with a test
    // failure, when no reply came within the hang guard.
    std::future<std::string> CallAsync(const std::string& pipeName, const std::string& request) {
        return std::async(std::launch::async, [pipeName, request] {
            std::string reply;
            const platform::Result<PipeStatus> status = platform::CallPipe(pipeName, request, reply, kHangGuard);
            EXPECT_EQ(status, PipeStatus::Ok) << "no reply to " << request;
            return status == PipeStatus::Ok ? reply : std::string("(no reply)");
        });
    }

    std::string Call(const std::string& pipeName, const std::string& request) {
        return CallAsync(pipeName, request).get();
    }

    static void Answer(WssClient& page, const json& request, const std::string& body) {
        EXPECT_TRUE(page.SendText(json{{"type", "callback_response"},
                                       {"requestId", TextAt(request, "/requestId")},
                                       {"httpStatus", 200},
                                       {"body", body}}
                                      .dump()));
    }

    // The page's next message is the answer to "hello": nothing of another
    // page's runtime was queued for it.
    void ExpectNothingQueuedFor(WssClient& page) { EXPECT_EQ(Exchange(page, "hello"), "-2002"); }
};

// ---------------------------------------------------------------------------
// Which origin a session is bound to.

using PageBoundaryOriginTest = PageBoundaryTest;

TEST_F(PageBoundaryOriginTest, AnOverlongOriginHeaderIsUnknownAndTheMessageCannotStandInForIt) {
    // The record keeps 255 bytes of the header. A longer header is not "no
    // header": the page did send one, so what the message declares must not
    // take its place.
    const std::string fits = "https://" + std::string(255 - 13, 'f') + ".test";
    const std::string oneOver = "https://" + std::string(256 - 13, 'o') + ".test";
    const std::string longHost = "https://" + std::string(250, 'h');
    ASSERT_EQ(fits.size(), 255u);
    ASSERT_EQ(oneOver.size(), 256u);
    const std::string unknownActual = "origin mismatch (token=" + kOrigin + ", actual=(unknown))";
    struct Case {
        std::string label;
        std::optional<std::string> header;
        std::string tokenOrigin;
        std::string declared;  // the message's "origin"
        std::string ack;       // "" for an accepted session_ack
    };
    const Case cases[] = {
        // A connection that truly came without the header is bound by the message.
        {"no header", std::nullopt, kOrigin, kOrigin, ""},
        {"no header, another origin declared", std::nullopt, kOrigin, kOtherOrigin,
         RefusedSessionAck("origin mismatch (token=" + kOrigin + ", actual=" + kOtherOrigin + ")")},
        {"a header of 255 bytes", fits, fits, fits, ""},
        {"a header of 256 bytes", oneOver, kOrigin, kOrigin, RefusedSessionAck(unknownActual)},
        {"a host name of 250 characters", longHost, kOrigin, kOrigin, RefusedSessionAck(unknownActual)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WssClient page;
        OpenClient(page, {.origin = c.header});
        const std::string ack = Exchange(page, SessionInitText(TokenFor("sid", c.tokenOrigin), c.declared));
        if (c.ack.empty()) {
            EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        } else {
            EXPECT_EQ(ack, c.ack);
            EXPECT_EQ(Exchange(page, kUploadProbe), "-2002") << "the refused page may upload";
        }
    }
}

TEST_F(PageBoundaryOriginTest, TheDeclaredOriginMustBeThePagesOwn) {
    // The token and the Origin header agree; only the message's "origin",
    // which becomes the origin of every URL the runtime may have relayed,
    // names another.
    const auto mismatch = [](const std::string& declared) {
        return RefusedSessionAck("origin mismatch (message=" + declared + ", actual=" + kOrigin + ")");
    };
    struct Case {
        json declared;    // null: no "origin" member
        std::string ack;  // "" for an accepted session_ack
    };
    const Case cases[] = {
        {kOtherOrigin, mismatch(kOtherOrigin)},
        {"https://app.example.test:8443", mismatch("https://app.example.test:8443")},
        {"http://app.example.test", mismatch("http://app.example.test")},
        {"https://app.example.test.other.test", mismatch("https://app.example.test.other.test")},
        // The same origin in another spelling.
        {"HTTPS://App.Example.Test:443/", ""},
        // Nothing declared: accepted, and no URL is relayed for it.
        {"", ""},
        {nullptr, ""},
    };
    const std::string token = TokenFor("sid", kOrigin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared.dump());
        WssClient page;
        OpenClient(page, {.origin = kOrigin});
        const std::string ack = Exchange(page, SessionInitText(token, c.declared, json::array({"/api/"})));
        if (!c.ack.empty()) {
            EXPECT_EQ(ack, c.ack);
            EXPECT_EQ(Exchange(page, kUploadProbe), "-2002") << "the refused page may upload";
            continue;
        }
        ASSERT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        if (c.declared.is_null() || c.declared == "") {
            EXPECT_TRUE(IsUrlRefusal(Call(PipeNameOf(ack), UrlRequest(kOrigin + "/api/x"))));
            ExpectNothingQueuedFor(page);
        }
    }
}

// ---------------------------------------------------------------------------
// Runtimes the broker launched belong to the page that launched them.

class PageBoundaryRuntimeTest : public PageBoundaryTest {
protected:
    void SetUp() override {
        InstallSignedRuntime(prefix_);
        if (HasFatalFailure()) return;
        PageBoundaryTest::SetUp();
    }

    void TearDown() override {
        PageBoundaryTest::TearDown();
        EndLeftoverRuntimes();
    }

    // A runtime that a failed test left waiting for an answer runs on for
    // minutes; each runs the copy in this test's prefix, so only this test's
    // runtimes are ended.
    void EndLeftoverRuntimes() const {
        const std::string program = prefix_.Path(kRuntimeInPrefix);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            std::string argv0;
            std::getline(cmdline, argv0, '\0');
            if (argv0 == program) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
        }
    }

    // Sets the runtime's script, uploads one document and launches; returns
    // the document's local path.
    std::string Launch(WssClient& page, const json& steps, const std::string& document) {
        EXPECT_TRUE(page.SendText(json{{"type", "set_add_param"}, {"data", RuntimeScript(steps)}}.dump()));
        const std::string path = UploadFile(page, document, "content of " + document);
        const json ack = json::parse(Exchange(page, R"({"type":"transfer_complete"})"), nullptr, false);
        EXPECT_EQ(TextAt(ack, "/result"), "ok") << ack;
        return path;
    }

    // The next message of `page`, which must be a callback_request for `url`.
    static json NextRequest(WssClient& page, const std::string& url) {
        const json request = ReadJson(page, kHangGuard);
        EXPECT_EQ(TextAt(request, "/type"), "callback_request") << request;
        EXPECT_EQ(TextAt(request, "/url"), url) << request;
        return request;
    }

    // Uploads the metadata file and completes phase 2; returns its path.
    std::string HandOverMetadata(WssClient& page, const std::string& name) {
        const std::string path = UploadFile(page, name, "{\"from\":\"" + name + "\"}");
        EXPECT_EQ(TextAt(json::parse(Exchange(page, R"({"type":"phase2_complete"})"), nullptr, false), "/localPath"),
                  path);
        return path;
    }
};

json ScriptFor(const std::string& tag) {
    return json::array({{{"do", "relay"}, {"url", kOrigin + "/api/" + tag + "/hello"}},
                        {{"do", "meta_wait"}},
                        {{"do", "report"}, {"url", kOrigin + "/api/" + tag + "/report"}},
                        {{"do", "exe_closing"}}});
}

TEST_F(PageBoundaryRuntimeTest, EachPageGetsOnlyItsOwnRuntimesRequestsMetadataAndEnd) {
    // Two pages of one origin; both sessions open before either launches, so
    // the later session_init is B's while A's runtime runs.
    WssClient pageA;
    WssClient pageB;
    OpenSession(pageA, kOrigin, json::array({"/api/"}));
    OpenSession(pageB, kOrigin, json::array({"/api/"}));
    const std::string documentA = Launch(pageA, ScriptFor("a"), "a.pdf");
    const std::string documentB = Launch(pageB, ScriptFor("b"), "b.pdf");

    const json helloA = NextRequest(pageA, kOrigin + "/api/a/hello");
    ASSERT_FALSE(HasFailure());
    const json helloB = NextRequest(pageB, kOrigin + "/api/b/hello");
    ASSERT_FALSE(HasFailure());
    Answer(pageA, helloA, "hello a");
    Answer(pageB, helloB, "hello b");

    // Both runtimes now wait for metadata; A's page hands over its file first.
    const std::string metaA = HandOverMetadata(pageA, "meta-a.json");
    const json reportA = NextRequest(pageA, kOrigin + "/api/a/report");
    ASSERT_FALSE(HasFailure());
    const json bodyA = ReportIn(reportA);
    EXPECT_EQ(TextAt(bodyA, "/meta/path"), metaA) << bodyA;
    EXPECT_EQ(TextAt(bodyA, "/documents/0/path"), documentA);
    EXPECT_NE(TextAt(bodyA, "/replies/0").find("hello a"), std::string::npos) << bodyA;
    Answer(pageA, reportA, "done");
    // A's closing notice, then A's watch.
    EXPECT_EQ(pageA.ReadText(kHangGuard), kExeTerminated);
    EXPECT_EQ(pageA.ReadText(kHangGuard), kExeTerminated);

    // B's runtime still waits for B's own file, and nothing of A's came to B.
    ExpectNothingQueuedFor(pageB);
    const std::string metaB = HandOverMetadata(pageB, "meta-b.json");
    const json reportB = NextRequest(pageB, kOrigin + "/api/b/report");
    ASSERT_FALSE(HasFailure());
    const json bodyB = ReportIn(reportB);
    EXPECT_EQ(TextAt(bodyB, "/meta/path"), metaB) << bodyB;
    EXPECT_EQ(TextAt(bodyB, "/documents/0/path"), documentB);
    EXPECT_NE(TextAt(bodyB, "/replies/0").find("hello b"), std::string::npos) << bodyB;
    Answer(pageB, reportB, "done");
    EXPECT_EQ(pageB.ReadText(kHangGuard), kExeTerminated);
    EXPECT_EQ(pageB.ReadText(kHangGuard), kExeTerminated);
    ExpectNothingQueuedFor(pageA);
}

TEST_F(PageBoundaryRuntimeTest, APageOfAnotherOriginNeitherReceivesNorAnswersAnotherPagesRuntime) {
    WssClient pageA;
    OpenSession(pageA, kOrigin, json::array({"/api/"}));
    // A's runtime asks its own page, then tries a URL on B's origin.
    Launch(pageA,
           json::array({{{"do", "relay"}, {"url", kOrigin + "/api/first"}},
                        {{"do", "relay"}, {"url", kOtherOrigin + "/account"}},
                        {{"do", "report"}, {"url", kOrigin + "/api/report"}},
                        {{"do", "exe_closing"}}}),
           "doc.pdf");
    const json first = NextRequest(pageA, kOrigin + "/api/first");
    ASSERT_FALSE(HasFailure());
    const std::string id = TextAt(first, "/requestId");

    // B opens a session (later, and allowing everything on its origin) and
    // answers A's request it was never sent.
    WssClient pageB;
    OpenSession(pageB, kOtherOrigin, json::array({"/"}));
    Answer(pageB, first, "forged by B");
    // B's messages are handled in order: once "hello" is answered, so was the forgery.
    EXPECT_EQ(Exchange(pageB, "hello"), "-2002");
    Answer(pageA, first, "answered by A");

    const json report = NextRequest(pageA, kOrigin + "/api/report");
    ASSERT_FALSE(HasFailure());
    const json body = ReportIn(report);
    EXPECT_EQ(SizeAt(body, "/replies"), 2u) << body;
    EXPECT_EQ(TextAt(body, "/replies/0"),
              json({{"body", "answered by A"}, {"error", ""}, {"httpStatus", 200}, {"requestId", id}}).dump());
    EXPECT_TRUE(IsUrlRefusal(TextAt(body, "/replies/1"))) << body;
    Answer(pageA, report, "done");
    EXPECT_EQ(pageA.ReadText(kHangGuard), kExeTerminated);
    EXPECT_EQ(pageA.ReadText(kHangGuard), kExeTerminated);

    // Neither A's request on B's origin nor A's closing notice reached B.
    ExpectNothingQueuedFor(pageB);
}

// ---------------------------------------------------------------------------
// Pipe clients of this process, which belong to the active session.

class PageBoundaryPipeTest : public PageBoundaryTest {
protected:
    // Opens `page` with an accepted session that allows /api/ on kOrigin;
    // returns the pipe name.
    std::string OpenPage(WssClient& page) {
        return PipeNameOf(OpenSession(page, kOrigin, json::array({"/api/"})));
    }

    // Closes `page`, a page with an open session, and waits until the
    // broker has ended its session: its folder goes after that.
    void ClosePage(WssClient& page) {
        const std::filesystem::path folder = std::filesystem::path(UploadFile(page, "gone.txt", "g")).parent_path();
        ASSERT_FALSE(folder.empty());
        page.Close();
        ASSERT_TRUE(WaitUntilGone(folder, kHangGuard)) << folder;
    }

    // No more than 5 % of one core over a few idle seconds.
    void ExpectBrokerIdles() {
        constexpr auto kWindow = 3s;
        const double before = CpuSeconds(broker_->pid());
        std::this_thread::sleep_for(kWindow);
        const double after = CpuSeconds(broker_->pid());
        ASSERT_GE(before, 0);
        ASSERT_GE(after, before);
        const double used = after - before;
        EXPECT_LT(used, 0.05 * std::chrono::duration<double>(kWindow).count()) << "CPU seconds used while idle";
    }
};

TEST_F(PageBoundaryPipeTest, WithoutAnActiveSessionPipeClientsAreAnsweredAtOnceAndNothingWaitsForALaterPage) {
    WssClient first;
    const std::string pipeName = OpenPage(first);
    ClosePage(first);
    ASSERT_FALSE(HasFatalFailure());
    // A connection that never authenticated is no session.
    WssClient bystander;
    OpenClient(bystander, {.origin = kOrigin});
    EXPECT_EQ(Exchange(bystander, "hello"), "-2002");

    // A client that gives up at once: it sends and disconnects.
    const std::string abandoned = UrlRequest(kOrigin + "/api/abandoned");
    {
        platform::PipeConnection connection;
        ASSERT_EQ(platform::ConnectPipe(pipeName, connection), PipeStatus::Ok);
        ASSERT_EQ(connection.WriteMessage(abandoned, kHangGuard), PipeStatus::Ok);
    }
    // Nothing a client sees tells that the server has read it.
    EXPECT_TRUE(broker_->WaitForStdout("DvPipeServer::HandleClient received: " + abandoned, kHangGuard));

    // One that waits is refused at once, not after the broker's time-out.
    EXPECT_TRUE(IsUrlRefusal(Call(pipeName, UrlRequest(kOrigin + "/api/orphan"))));
    // A closing notice is taken, and dropped.
    EXPECT_EQ(Call(pipeName, R"({"type":"exe_closing"})"), R"({"result":"ok"})");

    // None of it reaches a page that opens a session afterwards.
    WssClient later;
    OpenPage(later);
    ExpectNothingQueuedFor(later);
    ExpectNothingQueuedFor(bystander);
}

TEST_F(PageBoundaryPipeTest, WhenTheOwningPageClosesItsWaitingClientsAreAnsweredAtOnce) {
    WssClient earlier;
    OpenPage(earlier);
    WssClient owner;
    const std::string pipeName = OpenPage(owner);
    std::future<std::string> one = CallAsync(pipeName, UrlRequest(kOrigin + "/api/one"));
    std::future<std::string> two = CallAsync(pipeName, UrlRequest(kOrigin + "/api/two"));
    std::set<std::string> urls;
    for (int i = 0; i < 2; ++i) urls.insert(TextAt(ReadJson(owner, kHangGuard), "/url"));
    EXPECT_EQ(urls, (std::set<std::string>{kOrigin + "/api/one", kOrigin + "/api/two"}));

    owner.Close();
    // Within the hang guard, so before the broker's 30-second time-out.
    EXPECT_EQ(one.get(), kCallbackTimeout);
    EXPECT_EQ(two.get(), kCallbackTimeout);
    // Neither was handed on to the other page that is still open.
    ExpectNothingQueuedFor(earlier);
}

TEST_F(PageBoundaryPipeTest, AClosingNoticeCannotComeAsAnHttpMethod) {
    WssClient page;
    const std::string pipeName = OpenPage(page);
    EXPECT_EQ(Call(pipeName, json{{"url", kOrigin + "/api/x"}, {"method", "CLOSE"}}.dump()),
              R"({"error":"invalid request"})");
    ExpectNothingQueuedFor(page);
}

TEST_F(PageBoundaryPipeTest, UrlsWithControlBytesNeverReachThePage) {
    // A browser drops tabs and line feeds from a URL before it resolves dot
    // segments, so ".\t." is ".." by the time the page calls it.
    const std::string refused[] = {
        "/api/.\t./admin",
        "/api/.\n./admin",
        "/api/a b",
        "/api/a\rb",
        "/api/a\nb",
        "/api/a\x7f",
        "/api/\x01x",
        "/api/x\x1f",
        std::string("/api/a\0b", 8),
    };
    WssClient page;
    const std::string pipeName = OpenPage(page);
    std::vector<std::future<std::string>> replies;
    for (const std::string& path : refused) replies.push_back(CallAsync(pipeName, UrlRequest(kOrigin + path)));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::string reply = replies[i].get();
        EXPECT_TRUE(IsUrlRefusal(reply)) << testing::PrintToString(refused[i]) << ": " << reply;
    }
    // Percent-encoded, a control byte is plain text: the next thing the page
    // sees is this request.
    std::future<std::string> encoded = CallAsync(pipeName, UrlRequest(kOrigin + "/api/%0a"));
    const json request = ReadJson(page, kHangGuard);
    EXPECT_EQ(TextAt(request, "/url"), kOrigin + "/api/%0a") << request;
    Answer(page, request, "encoded");
    EXPECT_NE(encoded.get().find("\"body\":\"encoded\""), std::string::npos);
}

TEST_F(PageBoundaryPipeTest, AMessageBeginningWithNulIsAnsweredAsUnparsable) {
    WssClient page;
    const std::string pipeName = OpenPage(page);
    for (const std::string& message : {std::string("\0{}", 3), std::string(1, '\0')}) {
        SCOPED_TRACE(testing::PrintToString(message));
        EXPECT_EQ(Call(pipeName, message), R"({"error":"JSON parse failed"})");
    }
    ExpectNothingQueuedFor(page);
}

TEST_F(PageBoundaryPipeTest, TheBrokerIdlesWhileARequestWaitsForAnAnswerOrForASession) {
    // A page that only sends legacy commands stays connected throughout.
    WssClient legacy;
    OpenClient(legacy, {.origin = kOrigin});
    EXPECT_EQ(Exchange(legacy, "hello"), "-2002");

    // The page has the request and does not answer it yet.
    WssClient page;
    const std::string pipeName = OpenPage(page);
    std::future<std::string> pending = CallAsync(pipeName, UrlRequest(kOrigin + "/api/slow"));
    const json request = ReadJson(page, kHangGuard);
    ASSERT_EQ(TextAt(request, "/type"), "callback_request") << request;
    {
        SCOPED_TRACE("a request delivered and not answered");
        ExpectBrokerIdles();
    }
    EXPECT_EQ(Exchange(legacy, "hello"), "-2002");
    Answer(page, request, "late");
    EXPECT_NE(pending.get().find("\"body\":\"late\""), std::string::npos);

    // The only authenticated page goes, and then a request comes.
    ClosePage(page);
    ASSERT_FALSE(HasFatalFailure());
    const std::string orphanRequest = UrlRequest(kOrigin + "/api/orphan");
    std::future<std::string> orphan = CallAsync(pipeName, orphanRequest);
    // Nothing a client sees tells that the server has read it.
    EXPECT_TRUE(broker_->WaitForStdout("DvPipeServer::HandleClient received: " + orphanRequest, kHangGuard));
    {
        SCOPED_TRACE("a request with no session to take it");
        ExpectBrokerIdles();
    }
    EXPECT_EQ(Exchange(legacy, "hello"), "-2002");
    EXPECT_TRUE(IsUrlRefusal(orphan.get()));
}

// ---------------------------------------------------------------------------
// Launch and upload.

class PageBoundaryLaunchTest : public PageBoundaryRuntimeTest {};

TEST_F(PageBoundaryLaunchTest, ALaunchRefusedForItsFilesRunsOnceTheFilesAreGood) {
    struct Case {
        std::string label;
        bool failedUploadFirst;   // "doc.pdf" first arrives with bytes that do not match its hash
        std::string firstAnswer;  // the refusal of a transfer_complete before the good upload; "" for none
    };
    const Case cases[] = {
        {"retried after no file", false, "no verified file"},
        {"retried after a failed upload", true, "file not verified: index=0"},
        {"a failed upload replaced before the first try", true, ""},
    };
    const std::string failedStart =
        json{{"type", "file_start"}, {"fileName", "doc.pdf"}, {"fileSize", 3}, {"expectedHash", ""}}.dump();
    const std::string failedEnd =
        json{{"type", "file_end"}, {"fileName", "doc.pdf"}, {"sha256", Sha256Hex("good", false)}}.dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WssClient page;
        OpenSession(page, kOrigin, json::array({"/api/"}));
        const std::string script =
            RuntimeScript({{{"do", "report"}, {"url", kOrigin + "/api/report"}}, {{"do", "exe_closing"}}});
        ASSERT_TRUE(page.SendText(json{{"type", "set_add_param"}, {"data", script}}.dump()));
        if (c.failedUploadFirst) {
            ASSERT_TRUE(page.SendText(failedStart));
            ASSERT_TRUE(page.SendBinary("bad"));
            const json result = json::parse(Exchange(page, failedEnd), nullptr, false);
            EXPECT_EQ(TextAt(result, "/result"), "error") << result;
        }
        if (!c.firstAnswer.empty()) {
            EXPECT_EQ(Exchange(page, R"({"type":"transfer_complete"})"),
                      json({{"type", "transfer_complete_ack"}, {"result", "error"}, {"error", c.firstAnswer}}).dump());
        }
        const std::string document = UploadFile(page, "doc.pdf", "good");
        const json ack = json::parse(Exchange(page, R"({"type":"transfer_complete"})"), nullptr, false);
        EXPECT_EQ(ack, json({{"type", "transfer_complete_ack"},
                             {"result", "ok"},
                             {"tempDir", fs::path(document).parent_path().string()}}));

        // The runtime really runs, on the good file alone.
        const json report = NextRequest(page, kOrigin + "/api/report");
        if (TextAt(report, "/type") != "callback_request") continue;
        const json body = ReportIn(report);
        EXPECT_EQ(SizeAt(body, "/documents"), 1u) << body;
        EXPECT_EQ(TextAt(body, "/documents/0/path"), document);
        EXPECT_EQ(TextAt(body, "/documents/0/sha256"), Sha256Hex("good", false));
        Answer(page, report, "done");
        EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
        EXPECT_EQ(page.ReadText(kHangGuard), kExeTerminated);
    }
}

using PageBoundaryUploadTest = PageBoundaryTest;

TEST_F(PageBoundaryUploadTest, NamesThatWouldSplitTheRuntimesCommandLineOrNameTheFolderAreRefused) {
    // The runtime's command line separates its parts with "^" and the
    // documents with "|"; "." and ".." are the folder and its parent.
    const std::string names[] = {"a^b.pdf", "^", "a|b.pdf", ".", ".."};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // A page of its own, so that an accepted name leaves the next case alone.
        WssClient page;
        OpenSession(page);
        const fs::path folder = fs::path(UploadFile(page, "first.pdf", "first")).parent_path();
        ASSERT_TRUE(page.SendText(
            json{{"type", "file_start"}, {"fileName", name}, {"fileSize", 3}, {"expectedHash", ""}}.dump()));
        EXPECT_EQ(page.ReadText(), FileError("Invalid filename: " + name));
        // The bytes that follow a refused start go nowhere, and the page goes
        // on uploading.
        ASSERT_TRUE(page.SendBinary("abc"));
        EXPECT_EQ(Exchange(page, "hello"), "-2002");
        std::set<std::string> present;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) {
            present.insert(entry.path().filename().string());
        }
        EXPECT_EQ(present, std::set<std::string>{"first.pdf"});
        EXPECT_FALSE(UploadFile(page, "second.pdf", "second").empty());
    }
}

// ---------------------------------------------------------------------------
// session_init's allow-list.

using PageBoundaryAllowListTest = PageBoundaryTest;

json NumberedPaths(int count) {
    json paths = json::array();
    for (int i = 0; i < count; ++i) paths.push_back("/p/" + std::to_string(i));
    return paths;
}

TEST_F(PageBoundaryAllowListTest, TheAllowListIsBoundedInDistinctEntries) {
    const std::string tooMany = RefusedSessionAck("too many allowedPaths");
    struct Case {
        std::string label;
        json paths;
        std::string ack;  // "" for an accepted session_ack
    };
    const Case cases[] = {
        {"1024 entries", NumberedPaths(1024), ""},
        {"1025 entries", NumberedPaths(1025), tooMany},
        {"an entry of 2048 bytes", json::array({"/" + std::string(2047, 'l')}), ""},
        {"an entry of 2049 bytes", json::array({"/" + std::string(2048, 'l')}), tooMany},
    };
    const std::string token = TokenFor("sid", kOrigin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WssClient page;
        OpenClient(page, {.origin = kOrigin});
        const std::string ack = Exchange(page, SessionInitText(token, kOrigin, c.paths));
        if (c.ack.empty()) {
            EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        } else {
            EXPECT_EQ(ack, c.ack);
            EXPECT_EQ(Exchange(page, kUploadProbe), "-2002") << "the refused page may upload";
        }
    }

    // The same entries again and again do not count again, as many times as
    // a connection may open a session; the next is refused for that alone.
    WssClient page;
    OpenClient(page, {.origin = kOrigin});
    const std::string again = SessionInitText(token, kOrigin, NumberedPaths(1000));
    for (int i = 0; i < 64; ++i) {
        const std::string ack = Exchange(page, again);
        ASSERT_TRUE(IsAcceptedSessionAck(ack)) << "session_init " << i << ": " << ack;
    }
    EXPECT_EQ(Exchange(page, again), RefusedSessionAck("too many sessions on this connection"));
}

TEST_F(PageBoundaryAllowListTest, NullAllowedPathsIsAbsentAndOtherTypesAreStillRefused) {
    const std::string token = TokenFor("sid", kOrigin);
    const std::string invalid = RefusedSessionAck("invalid allowedPaths");
    const auto withPaths = [&](const std::string& paths) {
        return R"({"type":"session_init","sessionToken":")" + token + R"(","origin":")" + kOrigin +
               R"(","allowedPaths":)" + paths + "}";
    };
    struct Case {
        std::string paths;  // the member's JSON text
        std::string ack;    // "" for an accepted session_ack
    };
    const Case cases[] = {
        {"null", ""}, {"7", invalid}, {"true", invalid}, {"[1]", invalid}, {"[\"/api/\",null]", invalid},
        {"{\"a\":false}", invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths);
        WssClient page;
        OpenClient(page, {.origin = kOrigin});
        const std::string ack = Exchange(page, withPaths(c.paths));
        if (c.ack.empty()) {
            EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        } else {
            EXPECT_EQ(ack, c.ack);
        }
    }
}

}  // namespace
}  // namespace dvtest
