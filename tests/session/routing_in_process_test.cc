// How a whole text message is routed and decided, in-process: a page's
// Connection over a transport without a network (as the session fuzz target
// drives it), so the routing and the handlers run as on the network and each
// reply comes back as the frame written for it. What needs the network
// (framing, bursts, pieces of large messages) is tested against a broker in
// routing_test.cc.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/embedded/embedded_settings.h"
#include "broker/legacy/legacy_commands.h"
#include "broker/session/broker_service.h"
#include "tests/session/legacy_commands.h"
#include "tests/session/session_tokens.h"
#include "tests/support/offline_page.h"
#include "tests/support/temp_prefix.h"

namespace dvtest {
namespace {

std::string RefusedSessionAck(const std::string& error) {
    return R"({"error":")" + error + R"(","result":"error","type":"session_ack"})";
}
const std::string kLegacyTokenAck = RefusedSessionAck("legacy tokens not allowed");

class RoutingInProcessTest : public ::testing::Test {
protected:
    // The key the broker loads at start.
    RoutingInProcessTest() {
        EXPECT_TRUE(service_.verifier().LoadPublicKeyFromString(kEmbeddedTokenPublicKey, kEmbeddedTokenPublicKeyLength));
    }

    // A new connection from `origin` ("" for none).
    OfflinePage& NewPage(const std::string& origin = "") {
        pages_.push_back(std::make_unique<OfflinePage>(service_, origin));
        return *pages_.back();
    }

    // The replies to `text`, in order.
    static std::vector<std::string> Dispatch(OfflinePage& page, const std::string& text) { return page.SendText(text); }

    TempPrefix prefix_;
    BrokerService service_;
    std::vector<std::unique_ptr<OfflinePage>> pages_;
};

TEST_F(RoutingInProcessTest, EachMessageGetsItsReply) {
    struct Case {
        std::string text;
        std::string reply;
    };
    const Case cases[] = {
        {"hello", "-2002"},
        {R"({"type":"file_start","fileName":"a.pdf"})", "-2002"},  // needs a session
        {"[DVZEL]e30=Type=json", R"({"errCode":0})"},              // the command {}
        {"[DVZEL]e30=Type=json&callback=cb", R"(cb({"errCode":0}))"},
        {R"({"type":"session_init","sessionToken":"x"})", kLegacyTokenAck},
        {R"({"type":"set_add_param","data":"a\u0000b"})",
         R"({"error":"invalid addParam","result":"error","type":"set_add_param_ack"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Dispatch(NewPage(), c.text), std::vector<std::string>{c.reply});
    }
}

// Each legacy command's reply carries its own "errCode", whatever the
// command before it in the same session returned; a command text that is no
// JSON runs no command.
TEST_F(RoutingInProcessTest, EachCommandRepliesWithItsOwnCode) {
    struct Case {
        std::string command;  // a command text in the envelope
        std::string reply;
    };
    const Case cases[] = {
        {R"({"funType":"getClientInfo"})", R"({"errCode":-6000})"},
        {R"({"funType":"executeBinary"})", R"({"errCode":0})"},
        {R"({"funType":"updatePrinterDAT"})", R"({"errCode":-3000})"},
        {R"({"funType":"getVersion"})", R"({"errCode":0})"},
        {R"({"funType":"getPrintInfo"})", R"({"errCode":-5000})"},
        {R"({"funType":"getPrintInfo","printInfo":{"csidl":7}})", R"({"errCode":-5001})"},
        {"not json", "-2003"},
        {R"({"funType":"nothing known"})", R"({"errCode":0})"},
        {R"({"funType":"getPrintInfo"})", R"({"errCode":-5000})"},
        {R"({"funType":"getUseWebSocket"})", R"({"errCode":0,"useWebSocket":0})"},
    };
    OfflinePage& page = NewPage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Dispatch(page, Envelope(c.command)), std::vector<std::string>{c.reply});
    }
}

// JSON messages go to their handler by "type" and the session condition;
// whatever is not such a message goes to the legacy envelope, which answers
// "-2002" to a text without its marker.
TEST_F(RoutingInProcessTest, TextGoesToItsHandlerOrToTheLegacyEnvelope) {
    struct Case {
        std::string text;
        std::string reply;
    };
    const Case cases[] = {
        {"hello", "-2002"},
        {"", "-2002"},
        {"{", "-2002"},
        {"{\"type\": \"session_init\" // comment\n}", "-2002"},
        {"[1,2,3]", "-2002"},
        {" {\"type\":\"session_init\"}", "-2002"},
        {"{\"no\":\"type\"}", "-2002"},
        {"{\"type\":5}", "-2002"},
        {"{\"type\":null}", "-2002"},
        {"{\"type\":[\"session_init\"]}", "-2002"},
        {"{\"type\":\"unknown_type\"}", "-2002"},
        {"{\"type\":\"file_start\",\"fileName\":\"a.pdf\"}", "-2002"},  // needs a session
        {"{\"type\":\"transfer_complete\"}", "-2002"},
        {"{\"type\":\"phase2_complete\"}", "-2002"},
        {"{\"type\":\"session_init\",\"sessionToken\":\"x\"}", kLegacyTokenAck},
        {"{\"type\":\"session_init\",\"sessionToken\":42,\"allowedPaths\":7}",
         RefusedSessionAck("invalid allowedPaths")},
        {"{\"type\":\"Session_Init\"}", "-2002"},
        {std::string("{\"type\":\"session_init\",\"x\":\"\xff\xfe\"}"), "-2002"},  // invalid UTF-8 is not JSON
    };
    OfflinePage& page = NewPage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Dispatch(page, c.text), std::vector<std::string>{c.reply});
    }
}

TEST_F(RoutingInProcessTest, MessagesWithoutAReplyAreTakenSilently) {
    OfflinePage& page = NewPage();
    for (const char* text : {R"({"type":"callback_response","requestId":"r1","httpStatus":"200"})",
                             R"({"type":"set_add_param","data":{"a":1}})"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(Dispatch(page, text).empty());
    }
    EXPECT_EQ(Dispatch(page, "hello"), std::vector<std::string>{"-2002"});
}

// A session_init refused for its allow-list hands the proxy nothing: neither
// its paths on a new connection nor its origin on an open session.
TEST_F(RoutingInProcessTest, ARefusedAllowListChangesNoDecisionOfTheProxy) {
    const std::string origin = "https://app.example.test";
    const std::string token = TokenFor("sid", origin);
    const std::string invalidPaths = RefusedSessionAck("invalid allowedPaths");

    OfflinePage& refused = NewPage(origin);
    EXPECT_EQ(Dispatch(refused, SessionInitText(token, origin, nlohmann::json::array({"/kept", 1}))),
              std::vector<std::string>{invalidPaths});
    EXPECT_FALSE(service_.proxy().IsUrlAllowed(refused.connection().sessionId(), origin + "/kept/x"));
    EXPECT_FALSE(service_.proxy().IsUrlAllowed(refused.connection().sessionId(), origin + "/"));

    OfflinePage& open = NewPage(origin);
    const std::vector<std::string> ack = Dispatch(open, SessionInitText(token, origin, nlohmann::json::array({"/api"})));
    ASSERT_EQ(ack.size(), 1u);
    ASSERT_TRUE(IsAcceptedSessionAck(ack[0])) << ack[0];
    EXPECT_TRUE(service_.proxy().IsUrlAllowed(open.connection().sessionId(), origin + "/api/x"));
    EXPECT_EQ(Dispatch(open, SessionInitText(token, "https://else.example.test", 7)),
              std::vector<std::string>{invalidPaths});
    EXPECT_TRUE(service_.proxy().IsUrlAllowed(open.connection().sessionId(), origin + "/api/x"));
    EXPECT_FALSE(service_.proxy().IsUrlAllowed(open.connection().sessionId(), "https://else.example.test/api/x"));
}

}  // namespace
}  // namespace dvtest
