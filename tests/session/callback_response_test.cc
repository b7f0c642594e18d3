// callback_response against the real broker: taken on any connection, handed
// to the proxy with its status as a 32-bit integer, never answered, and
// members of any type never end the broker.
#include <chrono>
#include <future>
#include <string>

#include "platform/pipe.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"

namespace dvtest {
namespace {

using nlohmann::json;
using CallbackResponseTest = BrokerTest;
constexpr std::chrono::seconds kHangGuard{20};

TEST_F(CallbackResponseTest, TheStatusReachesTheWaitingRuntimeAsA32BitInteger) {
    struct Case {
        std::string members;  // the response's members after "requestId", as JSON text
        std::string reply;    // what the runtime gets after its "requestId"
    };
    const Case cases[] = {
        {R"("httpStatus":200,"body":"b","error":"")", R"("body":"b","error":"","httpStatus":200)"},
        {R"("httpStatus":1e300,"body":[1],"error":{"e":1})", R"("body":"","error":"","httpStatus":0)"},
        {R"("httpStatus":-404.9)", R"("body":"","error":"","httpStatus":-404)"},
        {R"("httpStatus":4294967496)", R"("body":"","error":"","httpStatus":200)"},
        {R"("httpStatus":18446744073709551615)", R"("body":"","error":"","httpStatus":-1)"},
        {R"("httpStatus":"500","error":"e")", R"("body":"","error":"e","httpStatus":0)"},
    };
    WssClient page;
    const json ack = json::parse(OpenSession(page, "https://app.example.test", json::array({"/"})), nullptr, false);
    const std::string pipeName = ack.value("pipeName", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        auto reply = std::async(std::launch::async, [&pipeName] {
            std::string text;
            EXPECT_EQ(platform::CallPipe(pipeName, R"({"url":"https://app.example.test/x"})", text, kHangGuard),
                      platform::PipeStatus::Ok);
            return text;
        });
        const json request = json::parse(page.ReadText(kHangGuard).value_or(""), nullptr, false);
        const std::string id = request.value("requestId", "");
        ASSERT_FALSE(id.empty()) << request;
        ASSERT_TRUE(page.SendText(R"({"type":"callback_response","requestId":")" + id + "\"," + c.members + "}"));
        EXPECT_EQ(reply.get(), "{" + c.reply + R"(,"requestId":")" + id + "\"}");
        // No reply: the next one is the legacy answer to "hello".
        ASSERT_TRUE(page.SendText("hello"));
        EXPECT_EQ(page.ReadText(), "-2002");
    }
}

TEST_F(CallbackResponseTest, ResponsesNobodyWaitsForAreTakenWithoutReply) {
    const std::string texts[] = {
        R"({"type":"callback_response","requestId":"unknown-id","httpStatus":200,"body":"b","error":""})",
        R"({"type":"callback_response","requestId":{},"httpStatus":1e300,"body":[1],"error":{"e":1}})",
        R"({"type":"callback_response","requestId":null,"httpStatus":"500"})",
        R"({"type":"callback_response"})",
    };
    WssClient client;
    OpenClient(client);  // no session_init
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(client.SendText(text));
        ASSERT_TRUE(client.SendText("hello"));
        EXPECT_EQ(client.ReadText(), "-2002");
    }
    ExpectStillServing();
}

}  // namespace
}  // namespace dvtest
