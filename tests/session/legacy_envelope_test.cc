// The legacy command envelope with the real broker and a real client: where
// the parts are found, what is answered and what is not, the callback
// wrapping, and messages at the receive buffer's size.
#include <optional>
#include <string>

#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"

namespace dvtest {
namespace {

using LegacyEnvelopeTest = BrokerTest;

// A case without a reply is followed by "hello", whose "-2002" must be the
// next frame.
const std::optional<std::string> kNoReply;

TEST_F(LegacyEnvelopeTest, PartsAreFoundByTheirMarkersAndAnswered) {
    const std::string empty = Base64("{}");  // e30=
    struct Case {
        std::string text;
        std::optional<std::string> reply;
    };
    const Case cases[] = {
        {"hello", "-2002"},
        {R"({"type":"not_a_session_message"})", "-2002"},
        {"[DVZEL" + empty + "[DVZELEOF]Type=json", "-2002"},
        {"[DVZEL]" + empty + "[DVZELEOF]", kNoReply},
        {"[DVZEL]" + empty + "[DVZELEOF]type=json", kNoReply},  // the tag is case-sensitive
        {"[DVZEL]" + empty + "[DVZELEOF]Type=json", R"({"errCode":0})"},
        {"[DVZEL]" + empty + "[DVZELEOF]Type=json&callback=cb", R"(cb({"errCode":0}))"},
        {"[DVZEL]" + empty + "[DVZELEOF]Type=json&callback=cb&x=1", R"(cb({"errCode":0}))"},
        {"[DVZEL]" + empty + "[DVZELEOF]Type=json callback=cb more", R"(cb({"errCode":0}))"},
        {"[DVZEL]" + empty + "[DVZELEOF]Type=json&callback=", R"({"errCode":0})"},
        {"[DVZEL]" + empty + "[DVZELEOF]Type=json&callback=&x", R"({"errCode":0})"},
        // The tag and the callback may stand before the marker; a callback
        // there runs on until '&', ' ' or the end.
        {"Type=json&callback=cb&[DVZEL]" + empty, R"(cb({"errCode":0}))"},
        {"callback=cb[DVZEL]" + empty + "[DVZELEOF]Type=json",
         "cb[DVZEL]" + empty + R"([DVZELEOF]Type=json({"errCode":0}))"},
        // Line feeds are removed from the finished reply.
        {"[DVZEL]" + empty + "[DVZELEOF]Type=json&callback=c\nb\n", R"(cb({"errCode":0}))"},
        // Decoding stops at the first character outside the alphabet.
        {"[DVZEL]" + empty + " Type=json", R"({"errCode":0})"},
        {"[DVZEL]e30Type=json", "-2003"},  // "{}" cut short by the tag's letters: not JSON
        {"[DVZEL]" + Base64("not json") + "[DVZELEOF]Type=json", "-2003"},
        {"[DVZEL][DVZELEOF]Type=json", "-2003"},
        {"[DVZEL]!e30=[DVZELEOF]Type=json", "-2003"},
        {"[DVZEL]" + Base64("{\"a\":\"\xff\"}") + "[DVZELEOF]Type=json", "-2003"},  // invalid UTF-8 is not JSON
        // The first marker counts; the end marker is looked for after it.
        {"[DVZELEOF][DVZEL]" + empty + "[DVZELEOF][DVZEL]!!Type=json", R"({"errCode":0})"},
        {"[DVZEL]" + empty + "[DVZEL]" + Base64("x") + "Type=json", R"({"errCode":0})"},
        {Envelope(R"({"funType":"getClientInfo"})", "f"), R"(f({"errCode":-6000}))"},
    };
    WssClient client;
    OpenClient(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(client.SendText(c.text));
        if (c.reply) {
            EXPECT_EQ(client.ReadText(), c.reply);
        } else {
            ASSERT_TRUE(client.SendText("hello"));
            EXPECT_EQ(client.ReadText(), "-2002");
        }
    }
    ExpectStillServing();
}

TEST_F(LegacyEnvelopeTest, CommandsThatAreJsonButNotTheExpectedShapeAreAnsweredAsUnknown) {
    struct Case {
        std::string command;
        std::string reply;
    };
    const Case cases[] = {
        {"[1,2,3]", R"({"errCode":0})"},
        {R"("getClientInfo")", R"({"errCode":0})"},
        {"42", R"({"errCode":0})"},
        {"null", R"({"errCode":0})"},
        {"true", R"({"errCode":0})"},
        {R"({"funType":5})", R"({"errCode":0})"},
        {R"({"funType":["getClientInfo"]})", R"({"errCode":0})"},
        {R"({"funType":{"getClientInfo":1}})", R"({"errCode":0})"},
        {R"({"funType":"getClientInfo","callback":{"x":[1]},"addOpt":"s"})", R"({"errCode":-6000})"},
        {R"({"funType":"getClientInfo","addOpt":[1,2]})", R"({"errCode":-6000})"},
    };
    WssClient client;
    OpenClient(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(client.SendText(Envelope(c.command)));
        EXPECT_EQ(client.ReadText(), c.reply);
    }
    // A deeply nested "addOpt" is copied and dropped without harm.
    const std::string deep = std::string(18000, '[') + std::string(18000, ']');
    ASSERT_TRUE(client.SendText(Envelope(R"({"funType":"getVersion","addOpt":{"a":)" + deep + "}}")));
    EXPECT_EQ(client.ReadText(), R"({"errCode":0})");
    ExpectStillServing();
}

TEST_F(LegacyEnvelopeTest, MessagesAtTheReceiveBufferSize) {
    WssClient client;
    OpenClient(client);

    // 50000 bytes with the tag in the last nine: handled as one message.
    const std::string head = "[DVZEL]" + Base64(R"({"funType":"getClientInfo"})") + "[DVZELEOF]&";
    const std::string whole = head + std::string(50000 - head.size() - 9, 'x') + "Type=json";
    ASSERT_EQ(whole.size(), 50000u);
    ASSERT_TRUE(client.SendText(whole));
    EXPECT_EQ(client.ReadText(), R"({"errCode":-6000})");

    // With the tag just past 50000 bytes the message is handled in two
    // pieces: the first has no tag and is not answered, the second (the tag
    // alone) has no marker.
    const std::string longer = head + std::string(50000 - head.size(), 'x') + "Type=json";
    ASSERT_TRUE(client.SendText(longer));
    EXPECT_EQ(client.ReadText(), "-2002");
    ASSERT_TRUE(client.SendText(Envelope("{}", "next")));
    EXPECT_EQ(client.ReadText(), R"(next({"errCode":0}))");
}

}  // namespace
}  // namespace dvtest
