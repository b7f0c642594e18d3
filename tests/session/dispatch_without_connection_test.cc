// DispatchText needs no connection: with a null one (as the session fuzz
// target drives it) the routing and the handlers run as on the network, and
// the reply stays queued in the record.
#include <gtest/gtest.h>

#include <string>

#include "broker/session/broker_service.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"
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

}  // namespace
}  // namespace dvtest
