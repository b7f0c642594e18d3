// The broker's listening socket, TLS, the WebSocket handshake and the
// connection lifecycle, against the real broker process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/listening_sockets.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"

namespace dvtest {
namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

using ConnectionTest = BrokerTest;

TEST_F(ConnectionTest, PresentsTheBuildCertificateAndListensOnLoopbackOnly) {
    WssClient client;
    ASSERT_TRUE(client.ConnectTls());
    EXPECT_EQ(client.PeerCertificatePem(), ReadWholeFile(std::string(DVZEL_TEST_SECRETS_DIR) + "/server.crt"));

    // /proc/net/tcp lists the listening socket (state 0A) by local address:
    // 0100007F:4DA5 is 127.0.0.1:19877.
    std::string table = ReadWholeFile("/proc/net/tcp") + ReadWholeFile("/proc/net/tcp6");
    std::istringstream lines(table);
    std::string line;
    int listeners = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != ":4DA5") continue;
        ++listeners;
        EXPECT_EQ(local, "0100007F:4DA5");
    }
    EXPECT_EQ(listeners, 1);
}

TEST_F(ConnectionTest, AcceptsItsProtocolAndAnswersPlainText) {
    WssClient client;
    OpenClient(client, {.origin = "https://shop.example.test:8443"});
    EXPECT_NE(client.responseHead().find("Sec-WebSocket-Protocol: wss-protocol"), std::string::npos);
    ASSERT_TRUE(client.SendText("hello"));
    EXPECT_EQ(client.ReadText(), "-2002");
}

TEST_F(ConnectionTest, MissingOrOverlongOriginIsUnknown) {
    // A token bound to an origin, offered without one in the message: the
    // refusal quotes the connection's own origin.
    const std::string token = TokenFor("sid", "https://app.example.test");
    const std::string refused = nlohmann::json{{"type", "session_ack"},
                                               {"result", "error"},
                                               {"error", "origin mismatch (token=https://app.example.test, "
                                                         "actual=(unknown))"}}
                                    .dump();
    const std::optional<std::string> origins[] = {std::nullopt, std::string(300, 'o')};
    for (const auto& origin : origins) {
        SCOPED_TRACE(origin.value_or("no Origin header"));
        WssClient client;
        OpenClient(client, {.origin = origin});
        ASSERT_TRUE(client.SendText(SessionInitText(token)));
        EXPECT_EQ(client.ReadText(), refused);
    }
}

TEST_F(ConnectionTest, BrokenPeersDoNotStopTheService) {
    {  // an upgrade without Sec-WebSocket-Key is refused
        WssClient client;
        ASSERT_TRUE(client.ConnectTls());
        EXPECT_NE(client.Upgrade({.withKey = false}), 101);
    }
    // A plain HTTPS request is answered at once and gets no record: the
    // root with the note for a user who came to accept the certificate,
    // anything else 404.
    const std::pair<const char*, int> plainRequests[] = {
        {"/", 200}, {"/?x=1", 200}, {"/index.html", 404}, {"/favicon.ico", 404}};
    for (const auto& [target, status] : plainRequests) {
        WssClient client;
        ASSERT_TRUE(client.ConnectTls());
        ASSERT_TRUE(client.SendRaw(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(client.ReadResponseHead(), status) << target << "\n" << client.responseHead();
        if (status == 200) {
            EXPECT_NE(client.ReadUntilClosed(std::chrono::seconds(10)).find("now accepts its certificate"),
                      std::string::npos);
        }
    }
    {  // a drop right after the TLS handshake
        WssClient client;
        ASSERT_TRUE(client.ConnectTls());
    }
    {  // a drop in the middle of the upgrade request
        WssClient client;
        ASSERT_TRUE(client.ConnectTls());
        ASSERT_TRUE(client.SendRaw("GET / HTTP/1.1\r\nUpgrade: webso"));
    }
    {  // bytes that are not TLS at all
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kBrokerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const char junk[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n\x00\xff\x16\x03";
        ASSERT_GT(write(fd, junk, sizeof junk), 0);
        close(fd);
    }
    {  // a WebSocket client that vanishes without a close frame
        WssClient client;
        OpenClient(client);
        ASSERT_TRUE(client.SendFrame(1, "{\"type\":", false));
    }
    ExpectStillServing();
    // None of them became a page: no connection record was ever made.
    EXPECT_EQ(broker_->Stdout().find("Client connected (origin: (unknown))"), std::string::npos);
}

TEST(BrokerStop, TermAndIntEndTheBrokerCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempPrefix prefix;
        prefix.SetDbgLog(3);
        BrokerProcess broker(prefix);
        ASSERT_TRUE(broker.Start());
        ASSERT_TRUE(broker.WaitUntilListening());
        WssClient client;  // stays connected through the stop
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.SendText("hello"));
        ASSERT_EQ(client.ReadText(), "-2002");
        EXPECT_EQ(broker.Stop(signal, std::chrono::seconds(5)), 0);
        EXPECT_TRUE(client.WaitForPeerHangup(std::chrono::seconds(5)));
        std::string out = broker.Stdout();
        EXPECT_NE(out.find("Stop signal " + std::to_string(signal) + " received"), std::string::npos);
        EXPECT_NE(out.find("Client disconnected"), std::string::npos);
        EXPECT_NE(out.find("Broker stopped"), std::string::npos);
        EXPECT_FALSE(PortAcceptsConnections(kBrokerPort));
    }
}

TEST(BrokerStartup, PortAlreadyTakenEndsWithExitCode1) {
    TempPrefix prefix;
    prefix.SetDbgLog(3);
    const platform::Result<platform::UniqueFd> holder = platform::ListenLoopbackTcp(kBrokerPort);
    ASSERT_TRUE(holder) << holder.error().text();

    BrokerProcess broker(prefix);
    // libwebsockets leaks a little when it fails to create a context; that is
    // the library's, and the process is ending anyway.
    ASSERT_TRUE(broker.Start({"ASAN_OPTIONS=detect_leaks=0"}));
    EXPECT_EQ(broker.WaitForExit(std::chrono::seconds(20)), 1);
}

}  // namespace
}  // namespace dvtest
