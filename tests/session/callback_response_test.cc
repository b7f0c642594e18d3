// callback_response against the real broker: taken on any connection, handed
// to the proxy with its status as a 32-bit integer, never answered, and
// members of any type never end the broker.
#include <string>

#include "tests/session/broker_fixture.h"

namespace dvtest {
namespace {

using CallbackResponseTest = BrokerTest;

TEST_F(CallbackResponseTest, TakenFromAnyConnectionWithoutReply) {
    struct Case {
        std::string text;
        std::string logged;  // "id=[...] status=[...]"
    };
    const Case cases[] = {
        {R"({"type":"callback_response","requestId":"unknown-id","httpStatus":200,"body":"b","error":""})",
         "id=[unknown-id] status=[200]"},
        {R"({"type":"callback_response","requestId":{},"httpStatus":1e300,"body":[1],"error":{"e":1}})",
         "id=[] status=[0]"},
        {R"({"type":"callback_response","requestId":"r-neg","httpStatus":-404.9})", "id=[r-neg] status=[-404]"},
        {R"({"type":"callback_response","requestId":"r-wrap","httpStatus":4294967496})", "id=[r-wrap] status=[200]"},
        {R"({"type":"callback_response","requestId":"r-big","httpStatus":18446744073709551615})",
         "id=[r-big] status=[-1]"},
        {R"({"type":"callback_response","requestId":null,"httpStatus":"500"})", "id=[] status=[0]"},
        {R"({"type":"callback_response"})", "id=[] status=[0]"},
    };
    WssClient client;
    OpenClient(client);  // no session_init
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(client.SendText(c.text));
        // No reply: the next one is the legacy answer to "hello".
        ASSERT_TRUE(client.SendText("hello"));
        EXPECT_EQ(client.ReadText(), "-2002");
        EXPECT_TRUE(broker_->WaitForStdout("<callback_wss> callback_response " + c.logged + "     ["));
    }
    // The proxy itself decides about an id that nobody waits for.
    EXPECT_TRUE(broker_->WaitForStdout("DvCallbackProxy::SetResponse id=[unknown-id] status=[200]"));
    ExpectStillServing();
}

}  // namespace
}  // namespace dvtest
