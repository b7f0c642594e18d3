// The runtime bridge end to end: real pipe clients talk to the real broker,
// whose page is a real TLS WebSocket client. Requests reach an otherwise
// idle page, answers go back in order, the allow-list holds, the metadata
// file is handed over once, and the closing notice reaches the page.
#include <filesystem>
#include <future>
#include <regex>
#include <string>

#include "platform/pipe.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/wait_until.h"

namespace dvtest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using platform::PipeStatus;

constexpr auto kHangGuard = 20s;
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

class RelayTest : public BrokerTest {
protected:
    // Opens the page's session, allowing /api/ on its origin, and takes the
    // pipe name from its session_ack.
    void SetUp() override {
        BrokerTest::SetUp();
        if (HasFatalFailure()) return;
        const json ack = json::parse(OpenSession(page_, "https://app.example.test", json::array({"/api/"})),
                                     nullptr, false);
        ASSERT_TRUE(ack.is_object());
        pipeName_ = ack.value("pipeName", "");
    }

    // Sends `request` on a pipe client of its own thread; the reply comes later.
    std::future<std::string> CallAsync(const std::string& request) {
        return std::async(std::launch::async, [this, request] {
            std::string reply;
            EXPECT_EQ(platform::CallPipe(pipeName_, request, reply, kHangGuard), PipeStatus::Ok) << request;
            return reply;
        });
    }

    std::string Call(const std::string& request) { return CallAsync(request).get(); }

    json ReadPageMessage() { return json::parse(page_.ReadText(kHangGuard).value_or(""), nullptr, false); }

    WssClient page_;
    std::string pipeName_;
};

TEST_F(RelayTest, SessionAckNamesThePipeTheBrokerStarted) {
    EXPECT_EQ(pipeName_.size(), 57u);
    EXPECT_EQ(pipeName_.substr(0, 21), "\\\\.\\pipe\\DvZelBroker_");
    EXPECT_TRUE(std::regex_match(pipeName_.substr(21), kUuid)) << pipeName_;
    EXPECT_EQ(Call(R"({"type":"exe_closing"})"), R"({"result":"ok"})");
}

TEST_F(RelayTest, RequestReachesTheIdlePageAndItsAnswerGoesBack) {
    auto reply = CallAsync(R"({"url":"https://app.example.test/api/print?id=7","method":"POST",)"
                           R"("body":"a=1&b=ü","contentType":"text/plain"})");
    // The page has sent nothing since session_init: only the relayed request
    // can have woken the broker.
    const std::string text = page_.ReadText(kHangGuard).value_or("");
    const json request = json::parse(text, nullptr, false);
    ASSERT_TRUE(request.is_object()) << text;
    const std::string id = request.value("requestId", "");
    EXPECT_TRUE(std::regex_match(id, kUuid)) << text;
    EXPECT_EQ(text, R"({"body":"a=1&b=ü","contentType":"text/plain","method":"POST","requestId":")" + id +
                        R"(","type":"callback_request","url":"https://app.example.test/api/print?id=7"})");

    ASSERT_TRUE(page_.SendText(json{{"type", "callback_response"},
                                    {"requestId", id},
                                    {"httpStatus", 201},
                                    {"body", "{\"printed\":true}"},
                                    {"error", ""}}
                                   .dump()));
    EXPECT_EQ(reply.get(), R"({"body":"{\"printed\":true}","error":"","httpStatus":201,"requestId":")" + id + "\"}");
}

TEST_F(RelayTest, QueuedRequestsReachThePageOneByOneInOrder) {
    std::vector<std::future<std::string>> replies;
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        replies.push_back(CallAsync(R"({"url":"https://app.example.test/api/)" + std::to_string(i) + "\"}"));
        const json request = ReadPageMessage();
        EXPECT_EQ(request.value("url", ""), "https://app.example.test/api/" + std::to_string(i));
        ids.push_back(request.value("requestId", ""));
    }
    // Answered in reverse order, each reaches its own client.
    for (int i = 4; i >= 0; --i) {
        ASSERT_TRUE(page_.SendText(
            json{{"type", "callback_response"}, {"requestId", ids[i]}, {"httpStatus", 200 + i}}.dump()));
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(replies[i].get(),
                  R"({"body":"","error":"","httpStatus":)" + std::to_string(200 + i) + R"(,"requestId":")" + ids[i] + "\"}");
    }
}

TEST_F(RelayTest, RefusedUrlNeverReachesThePage) {
    const std::string refused[] = {
        R"({"url":"https://evil.example.test/api/x"})",
        R"({"url":"https://app.example.test/admin"})",
        R"({"url":"https://app.example.test/api/../admin"})",
    };
    for (const std::string& request : refused) {
        const json reply = json::parse(Call(request), nullptr, false);
        EXPECT_EQ(reply.value("error", ""), "URL not allowed") << request;
        EXPECT_TRUE(std::regex_match(reply.value("requestId", ""), kUuid)) << reply;
        EXPECT_EQ(reply.size(), 2u);
    }
    // The next thing the page sees is the next allowed request.
    auto allowed = CallAsync(R"({"url":"https://app.example.test/api/ok"})");
    const json request = ReadPageMessage();
    EXPECT_EQ(request.value("url", ""), "https://app.example.test/api/ok");
    page_.SendText(json{{"type", "callback_response"}, {"requestId", request.value("requestId", "")}}.dump());
    EXPECT_NE(allowed.get().find("\"httpStatus\":0"), std::string::npos);
}

TEST_F(RelayTest, MetadataFileIsHandedOverOnceBeforeOrAfterTheWait) {
    // Ready before the wait: answered at once.
    const std::string first = UploadFile(page_, "first.meta", "{\"m\":1}");
    ASSERT_TRUE(page_.SendText(R"({"type":"phase2_complete"})"));
    EXPECT_EQ(ReadPageMessage(), json({{"type", "phase2_complete_ack"}, {"result", "ok"}, {"localPath", first}}));
    EXPECT_EQ(Call(R"({"type":"meta_wait"})"), json({{"metaPath", first}, {"result", "ok"}}).dump());

    // Waiting first: answered when the page completes the next file.
    auto waiting = CallAsync(R"({"type":"meta_wait"})");
    // Nothing a client sees tells that the server has read the wait.
    ASSERT_TRUE(broker_->WaitForStdout("DvPipeServer::HandleClient meta_wait received     ", kHangGuard));
    const std::string second = UploadFile(page_, "second.meta", "{\"m\":2}");
    ASSERT_TRUE(page_.SendText(R"({"type":"phase2_complete"})"));
    EXPECT_EQ(ReadPageMessage().value("localPath", ""), second);
    EXPECT_EQ(waiting.get(), json({{"metaPath", second}, {"result", "ok"}}).dump());
}

TEST_F(RelayTest, ClosingNoticeReachesThePageAsExeTerminated) {
    EXPECT_EQ(Call(R"({"type":"exe_closing"})"), R"({"result":"ok"})");
    EXPECT_EQ(page_.ReadText(kHangGuard), R"({"type":"exe_terminated"})");
}

TEST_F(RelayTest, APeerThatIsNoRuntimeBelongsToTheLastSessionInitWhileItIsOpen) {
    WssClient second;
    OpenSession(second, "https://app.example.test", json::array({"/api/"}));
    auto reply = CallAsync(R"({"url":"https://app.example.test/api/second"})");
    const json request = json::parse(second.ReadText(kHangGuard).value_or(""), nullptr, false);
    EXPECT_EQ(request.value("url", ""), "https://app.example.test/api/second");
    second.SendText(json{{"type", "callback_response"}, {"requestId", request.value("requestId", "")}}.dump());
    EXPECT_NE(reply.get().find("requestId"), std::string::npos);
    const std::filesystem::path secondFolder = std::filesystem::path(UploadFile(second, "s.txt", "s")).parent_path();
    ASSERT_FALSE(secondFolder.empty());

    // Once it is gone no session is active: the earlier page is not handed
    // what was never meant for it, and the request is refused at once. Its
    // folder goes after its session has ended.
    second.Close();
    ASSERT_TRUE(WaitUntilGone(secondFolder, kHangGuard)) << secondFolder;
    const json refused = json::parse(Call(R"({"url":"https://app.example.test/api/first"})"), nullptr, false);
    EXPECT_EQ(refused.value("error", ""), "URL not allowed") << refused;
    EXPECT_EQ(Call(R"({"type":"exe_closing"})"), R"({"result":"ok"})");
    // That the notice went nowhere is seen in the log alone.
    EXPECT_TRUE(broker_->WaitForStdout("DvPipeServer::HandleClient exe_closing dropped: no session", kHangGuard));

    // A new session_init makes the first page active again.
    page_.SendText(SessionInitText(TokenFor("sid", "https://app.example.test"), "https://app.example.test"));
    ASSERT_TRUE(IsAcceptedSessionAck(page_.ReadText(kHangGuard).value_or("")));
    auto later = CallAsync(R"({"url":"https://app.example.test/api/first"})");
    const json again = ReadPageMessage();
    EXPECT_EQ(again.value("url", ""), "https://app.example.test/api/first");
    page_.SendText(json{{"type", "callback_response"}, {"requestId", again.value("requestId", "")}}.dump());
    EXPECT_NE(later.get().find("requestId"), std::string::npos);
}

TEST_F(RelayTest, HostilePipeClientsLeaveTheBrokerServing) {
    EXPECT_EQ(Call("not json"), R"({"error":"JSON parse failed"})");
    EXPECT_EQ(Call(R"([{"type":"exe_closing"}])"), R"({"error":"invalid request"})");
    EXPECT_EQ(Call(R"({"type":{"nested":true}})"), R"({"error":"invalid request"})");
    EXPECT_EQ(Call(std::string(70000, '{')), R"({"error":"message too long"})");
    for (int i = 0; i < 10; ++i) {
        platform::PipeConnection dropped;
        ASSERT_EQ(platform::ConnectPipe(pipeName_, dropped), PipeStatus::Ok);
    }
    // A page answering requests it was never sent changes nothing.
    page_.SendText(R"({"type":"callback_response","requestId":"made-up","httpStatus":"x","body":5})");
    EXPECT_EQ(Call(R"({"type":"exe_closing"})"), R"({"result":"ok"})");
    EXPECT_EQ(page_.ReadText(kHangGuard), R"({"type":"exe_terminated"})");
    ExpectStillServing();
}

}  // namespace
}  // namespace dvtest
