// The legacy dispatcher with the real broker: the substring dispatch in its
// order, the codes of the functions that are not implemented, and the
// WebSocket switch read from the registry file of the test's prefix.
#include <filesystem>
#include <string>

#include "tests/session/broker_fixture.h"
#include "tests/session/legacy_commands.h"

namespace dvtest {
namespace {

using LegacyCommandsTest = BrokerTest;

TEST_F(LegacyCommandsTest, FunTypeIsMatchedAsASubstringInTheDispatchOrder) {
    struct Case {
        std::string funType;
        std::string reply;
    };
    const Case cases[] = {
        {"getClientInfo", R"({"errCode":-6000})"},
        {"updatePrinterDAT", R"({"errCode":-3000})"},
        {"nothing", R"({"errCode":0})"},
        {"", R"({"errCode":0})"},
        {"xxgetUseWebSocketyy", R"({"errCode":0,"useWebSocket":0})"},
        {"GetClientInfo", R"({"errCode":0})"},  // case-sensitive
        {"getClientInf", R"({"errCode":0})"},
        // Earlier names win wherever they stand in the text.
        {"updatePrinterDAT getClientInfo", R"({"errCode":-6000})"},
        {"getUseWebSocket updatePrinterDAT", R"({"errCode":-3000})"},
        {"getClientInfo executeBinary", R"({"errCode":0})"},  // executeBinary without entries
        {"getPrintInfo updatePrinterDAT", R"({"errCode":-5000})"},  // getPrintInfo without printInfo
        {"executeBinary getVersion", R"({"errCode":0})"},
    };
    WssClient client;
    OpenClient(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.funType);
        EXPECT_EQ(RunCommand(client, {{"funType", c.funType}}), c.reply);
    }
    EXPECT_EQ(RunCommand(client, nlohmann::json::object()), R"({"errCode":0})");
}

TEST_F(LegacyCommandsTest, UseWebSocketComesFromTheUserRegistry) {
    const std::string debug =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]\r\n\"DbgLog\"=dword:00000003\r\n\r\n";
    const std::string key = "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\ZelNoAXReport\\WebSocket]\r\n";
    struct Case {
        std::string name;
        std::string registry;  // written after the header and the debug section
        std::string reply;
    };
    // The value's type is not checked: up to four bytes fill the number
    // (little-endian), a longer value leaves 0.
    const Case cases[] = {
        {"no key", "", R"({"errCode":0,"useWebSocket":0})"},
        {"one", key + "\"UseWebSocket\"=dword:00000001\r\n", R"({"errCode":0,"useWebSocket":1})"},
        {"other value only", key + "\"UseWebSockets\"=dword:00000001\r\n", R"({"errCode":0,"useWebSocket":0})"},
        {"names without case", "[HKEY_CURRENT_USER\\software\\DOVRANE\\zelnoaxreport\\websocket]\r\n"
                               "\"usewebsocket\"=dword:00000002\r\n",
         R"({"errCode":0,"useWebSocket":2})"},
        {"signed", key + "\"UseWebSocket\"=dword:ffffffff\r\n", R"({"errCode":0,"useWebSocket":-1})"},
        {"text of one character", key + "\"UseWebSocket\"=\"1\"\r\n", R"({"errCode":0,"useWebSocket":49})"},
        {"long text", key + "\"UseWebSocket\"=\"1234\"\r\n", R"({"errCode":0,"useWebSocket":0})"},
        {"two bytes", key + "\"UseWebSocket\"=hex:01,02\r\n", R"({"errCode":0,"useWebSocket":513})"},
    };
    WssClient client;
    OpenClient(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry file is replaced while the broker runs (a new file,
        // so the change shows whatever the clock's granularity).
        prefix_.WriteFile("user.reg.new", debug + c.registry);
        std::filesystem::rename(prefix_.Path("user.reg.new"), prefix_.Path("user.reg"));
        EXPECT_EQ(RunCommand(client, {{"funType", "getUseWebSocket"}}), c.reply);
    }
}

// The registry value is there before the broker starts.
class LegacyUseWebSocketAtStartTest : public BrokerTest {
protected:
    void SetUp() override {
        prefix_.WriteFile("user.reg",
                          "Windows Registry Editor Version 5.00\r\n\r\n"
                          "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]\r\n\"DbgLog\"=dword:00000003\r\n\r\n"
                          "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\ZelNoAXReport\\WebSocket]\r\n"
                          "\"UseWebSocket\"=dword:00000001\r\n");
        ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
        broker_.emplace(prefix_);
        ASSERT_TRUE(broker_->Start());
        ASSERT_TRUE(broker_->WaitUntilListening()) << broker_->Stderr();
    }
};

TEST_F(LegacyUseWebSocketAtStartTest, IsReported) {
    WssClient client;
    OpenClient(client);
    ASSERT_TRUE(client.SendText(Envelope(R"({"funType":"getUseWebSocket","callback":"ignored"})", "cb")));
    EXPECT_EQ(client.ReadText(), R"(cb({"errCode":0,"useWebSocket":1}))");
}

}  // namespace
}  // namespace dvtest
