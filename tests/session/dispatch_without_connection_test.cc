// DispatchText needs no connection: with a null one (as the session fuzz
// target drives it) the routing and the handlers run as on the network, and
// the reply stays queued in the record.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "broker/legacy/legacy_commands.h"
#include "broker/session/broker_service.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"
#include "tests/session/legacy_commands.h"
#include "tests/support/temp_prefix.h"

namespace dvtest {
namespace {

TEST(DispatchWithoutConnectionTest, RepliesStayInTheRecord) {
    TempPrefix prefix;
    BrokerService service;
    struct Case {
        std::string text;
        std::string reply;
    };
    const Case cases[] = {
        {"hello", "-2002"},
        {R"({"type":"file_start","fileName":"a.pdf"})", "-2002"},  // needs a session
        {"[DVZEL]e30=Type=json", R"({"errCode":0})"},              // the command {}
        {"[DVZEL]e30=Type=json&callback=cb", R"(cb({"errCode":0}))"},
        {R"({"type":"session_init","sessionToken":"x"})",
         R"({"error":"legacy tokens not allowed","result":"error","type":"session_ack"})"},
        {R"({"type":"set_add_param","data":"a\u0000b"})",
         R"({"error":"invalid addParam","result":"error","type":"set_add_param_ack"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SessionRecord record;
        record.service = &service;
        record.sessionId = service.NewSessionId();
        DispatchText(nullptr, record, c.text);
        ASSERT_EQ(record.outgoing.size(), 1u);
        EXPECT_EQ(record.outgoing.Pop(), c.reply);
    }
}

// Each legacy command's code is both the reply's "errCode" and the shared
// errCode, whatever the command before it left there; a command text that is
// no JSON runs no command and leaves the shared code alone.
TEST(DispatchWithoutConnectionTest, EachCommandSetsTheSharedCodeToItsOwn) {
    TempPrefix prefix;
    BrokerService service;
    SessionRecord record;
    record.service = &service;
    record.sessionId = service.NewSessionId();
    struct Case {
        std::string command;  // a command text in the envelope
        std::string reply;
        int shared;           // errCode afterwards
    };
    const Case cases[] = {
        {R"({"funType":"getClientInfo"})", R"({"errCode":-6000})", -6000},
        {R"({"funType":"executeBinary"})", R"({"errCode":0})", 0},
        {R"({"funType":"updatePrinterDAT"})", R"({"errCode":-3000})", -3000},
        {R"({"funType":"getVersion"})", R"({"errCode":0})", 0},
        {R"({"funType":"getPrintInfo"})", R"({"errCode":-5000})", -5000},
        {R"({"funType":"getPrintInfo","printInfo":{"csidl":7}})", R"({"errCode":-5001})", -5001},
        {"not json", "-2003", -5001},
        {R"({"funType":"nothing known"})", R"({"errCode":0})", 0},
        {R"({"funType":"getPrintInfo"})", R"({"errCode":-5000})", -5000},
        {R"({"funType":"getUseWebSocket"})", R"({"errCode":0,"useWebSocket":0})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        DispatchText(nullptr, record, Envelope(c.command));
        ASSERT_EQ(record.outgoing.size(), 1u);
        EXPECT_EQ(record.outgoing.Pop(), c.reply);
        EXPECT_EQ(errCode, c.shared);
    }
}

}  // namespace
}  // namespace dvtest
