// How received frames reach the message handlers over the network: text
// gathered into whole messages (fragments, large messages, bursts read before
// any reply), floods bounded, binary frames dropped without a session. Where
// a whole message goes once gathered is tested in-process
// (routing_in_process_test.cc).
#include <string>
#include <vector>

#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"

namespace dvtest {
namespace {

using RoutingTest = BrokerTest;

// A session_init reaches its handler: the answer is a refusal with the
// handler's own error text.
std::string RefusedSessionAck(const std::string& error) {
    return R"({"error":")" + error + R"(","result":"error","type":"session_ack"})";
}
const std::string kLegacyTokenAck = RefusedSessionAck("legacy tokens not allowed");

TEST_F(RoutingTest, MessagesArrivingTogetherAreEachAnsweredInOrder) {
    // All in one write, so the broker reads them before it can send a reply.
    struct Exchange {
        std::string text;
        std::string reply;
    };
    std::vector<Exchange> exchanges = {
        {Envelope(R"({"funType":"getUseWebSocket"})", "first"), R"(first({"errCode":0,"useWebSocket":0}))"},
        {Envelope(R"({"funType":"getUseWebSocket"})", "second"), R"(second({"errCode":0,"useWebSocket":0}))"},
        {R"({"type":"session_init","sessionToken":"abc"})", kLegacyTokenAck},
        {R"({"type":"session_init"})", RefusedSessionAck("empty token")},
    };
    for (int i = 0; i < 200; ++i) exchanges.push_back({"hello", "-2002"});
    exchanges.push_back({Envelope(R"({"funType":"nothing"})", "last"), R"(last({"errCode":0}))"});

    std::string burst;
    std::vector<unsigned char> frame;
    const unsigned char mask[4] = {1, 2, 3, 4};
    for (const Exchange& exchange : exchanges) {
        EncodeClientFrame(1, exchange.text, true, mask, frame);
        burst.append(frame.begin(), frame.end());
    }
    WssClient client;
    OpenClient(client);
    ASSERT_TRUE(client.SendRaw(burst));
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        ASSERT_EQ(client.ReadText(), exchanges[i].reply) << "reply " << i;
    }
    EXPECT_FALSE(client.ReadText(std::chrono::milliseconds(200)).has_value());
}

TEST_F(RoutingTest, AFloodBeyondWhatMayWaitClosesTheConnection) {
    // The broker reads the whole flood before it can write, so the replies
    // pile up and the page's further messages wait for them; more than may
    // wait end the connection, and the broker goes on serving others.
    constexpr int kMessages = 200000;
    std::string flood;
    std::vector<unsigned char> frame;
    const unsigned char mask[4] = {1, 2, 3, 4};
    EncodeClientFrame(1, "hello", true, mask, frame);
    for (int i = 0; i < kMessages; ++i) flood.append(frame.begin(), frame.end());
    WssClient client;
    OpenClient(client);
    client.SendRaw(flood);  // may fail once the broker has closed
    EXPECT_TRUE(client.WaitForPeerHangup(std::chrono::seconds(20)));
    // The bound that closed it is told in the log alone.
    EXPECT_TRUE(broker_->WaitForStdout("Too many messages waiting for their replies (16384, "));
    int replies = 0;
    while (client.ReadText(std::chrono::seconds(5)).has_value()) ++replies;
    EXPECT_LT(replies, kMessages);
    ExpectStillServing();
}

TEST_F(RoutingTest, ALargeTextMessageIsHandledWhole) {
    // 20000 bytes arrive in several reads; as pieces they would each be
    // answered "-2002", as one message it is a session_init.
    std::string token(20000 - 50, 'A');
    std::string message = R"({"type":"session_init","sessionToken":")" + token + R"("})";
    WssClient client;
    OpenClient(client);
    ASSERT_TRUE(client.SendText(message));
    EXPECT_EQ(client.ReadText(), kLegacyTokenAck);
    ASSERT_TRUE(client.SendText("hello"));
    EXPECT_EQ(client.ReadText(), "-2002");
}

TEST_F(RoutingTest, AFragmentedMessageIsHandledWhole) {
    WssClient client;
    OpenClient(client);
    ASSERT_TRUE(client.SendFrame(1, R"({"type":"sess)", false));
    ASSERT_TRUE(client.SendFrame(0, R"(ion_init","session)", false));
    ASSERT_TRUE(client.SendFrame(0, R"(Token":"abc"})", true));
    EXPECT_EQ(client.ReadText(), kLegacyTokenAck);
}

TEST_F(RoutingTest, AMessageOverTheReceiveBufferIsHandledInPieces) {
    std::string message = R"({"type":"session_init","sessionToken":")" + std::string(60000, 'A') + R"("})";
    WssClient client;
    OpenClient(client);
    ASSERT_TRUE(client.SendText(message));
    // Each piece (50000 bytes, then the rest) is a text of its own without
    // the envelope marker, and each is answered.
    EXPECT_EQ(client.ReadText(), "-2002");
    EXPECT_EQ(client.ReadText(), "-2002");
    ASSERT_TRUE(client.SendText(R"({"type":"session_init"})"));
    EXPECT_EQ(client.ReadText(), RefusedSessionAck("empty token"));
}

TEST_F(RoutingTest, BinaryFramesWithoutASessionAreDroppedSilently) {
    WssClient client;
    OpenClient(client);
    ASSERT_TRUE(client.SendBinary(std::string(1000, '\x01')));
    ASSERT_TRUE(client.SendBinary(std::string(70000, '\x02')));
    ASSERT_TRUE(client.SendText("hello"));
    EXPECT_EQ(client.ReadText(), "-2002");
}

}  // namespace
}  // namespace dvtest
