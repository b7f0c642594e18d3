// set_add_param against the real broker: accepted silently, or refused with
// set_add_param_ack, which closes the upload path until the next accepted
// session_init.
#include <string>

#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"

namespace dvtest {
namespace {

using nlohmann::json;
using SetAddParamTest = BrokerTest;

constexpr const char* kRefusedAck = R"({"error":"invalid addParam","result":"error","type":"set_add_param_ack"})";
// A file_start the receiver refuses: a valid session answers with a
// file_result, any other connection with "-2002".
constexpr const char* kUploadProbe = R"({"type":"file_start","fileName":"a/b"})";
constexpr const char* kUploadProbeAnswer = R"({"error":"Invalid filename: a/b","result":"error","type":"file_result"})";

TEST_F(SetAddParamTest, AcceptedSilentlyOrRefusedWithTheSessionsValidity) {
    struct Case {
        std::string label;
        json data;
        bool accepted;
    };
    const Case cases[] = {
        {"8192 allowed characters", std::string(8192, 'A'), true},
        {"8193 characters", std::string(8193, 'A'), false},
        {"too long is told before bad characters", std::string(8193, '-'), false},
        {"empty", "", true},
        {"every allowed class", "Base64+/=user@Host09", true},
        {"a hyphen", "abc-def", false},
        {"a space", "abc def", false},
        {"a non-ASCII letter", "caf\xC3\xA9", false},
        {"a NUL byte hiding the rest", std::string("abc\0^x", 6), false},
        {"not a text reads empty", json{{"a", 1}}, true},
    };
    const std::string origin = "https://app.example.test";
    WssClient client;
    OpenSession(client, origin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(client.SendText(json{{"type", "set_add_param"}, {"data", c.data}}.dump()));
        if (!c.accepted) {
            EXPECT_EQ(client.ReadText(), kRefusedAck);
        }
        // An accepted parameter has no reply, so the probe's answer is next.
        ASSERT_TRUE(client.SendText(kUploadProbe));
        EXPECT_EQ(client.ReadText(), c.accepted ? kUploadProbeAnswer : "-2002");
        if (!c.accepted) {
            // A new session_init makes the session valid again.
            ASSERT_TRUE(client.SendText(SessionInitText(TokenFor("sid", origin))));
            EXPECT_TRUE(IsAcceptedSessionAck(client.ReadText().value_or("")));
        }
    }

    // No session needed: a connection without one is refused the same way.
    WssClient stranger;
    OpenClient(stranger);
    ASSERT_TRUE(stranger.SendText(R"({"type":"set_add_param","data":"a;b"})"));
    EXPECT_EQ(stranger.ReadText(), kRefusedAck);
}

}  // namespace
}  // namespace dvtest
