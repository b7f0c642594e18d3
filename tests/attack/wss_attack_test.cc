// Hostile peers on the broker's port: a page that names another host in its
// TLS server name and Host header, and clients that speak plain HTTP to the
// TLS port. The broker serves every TLS client alike with the build's
// certificate, whose only name is the address 127.0.0.1, so no browser
// accepts it for another host; plain text never gets an HTTP answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>

#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"

namespace dvtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParsePem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return certificate;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

using ForeignNameTest = BrokerTest;

TEST_F(ForeignNameTest, AnotherHostNameIsServedWithTheSameAddressOnlyCertificate) {
    struct Case {
        std::string label;
        std::string serverName;  // SNI; "" sends none
        std::string host;        // the Host header
    };
    const Case cases[] = {
        {"SNI and Host of another name", "evil.example", "evil.example"},
        {"SNI of another name, Host of the address", "evil.example", "127.0.0.1:19877"},
        {"no SNI, Host of another name with the port", "", "evil.example:19877"},
        {"localhost", "localhost", "localhost:19877"},
    };
    const std::string buildCertificate = ReadWholeFile(std::string(DVZEL_TEST_SECRETS_DIR) + "/server.crt");
    const std::string origin = "https://evil.example";
    const std::string token = TokenFor("foreign-name", origin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WssClient client;
        ASSERT_TRUE(client.ConnectTls(kBrokerPort, c.serverName));
        const std::string pem = client.PeerCertificatePem();
        EXPECT_EQ(pem, buildCertificate);
        // The defence: the certificate names 127.0.0.1 and nothing else, so
        // a browser that asked for another name refuses it.
        const X509Ptr certificate = ParsePem(pem);
        ASSERT_TRUE(certificate);
        const std::string asked = c.serverName.empty() ? c.host.substr(0, c.host.find(':')) : c.serverName;
        EXPECT_NE(X509_check_host(certificate.get(), asked.data(), asked.size(), 0, nullptr), 1) << asked;
        EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.1", 0), 1);

        // Otherwise an ordinary connection: the upgrade, a session, an answer.
        ASSERT_EQ(client.Upgrade({.origin = origin, .host = c.host}), 101) << client.responseHead();
        ASSERT_TRUE(client.SendText(SessionInitText(token, origin)));
        EXPECT_TRUE(IsAcceptedSessionAck(client.ReadText().value_or(""))) << c.host;
        ASSERT_TRUE(client.SendText("hello"));
        EXPECT_EQ(client.ReadText(), "-2002");
    }
}

// What a raw TCP client got back before the broker closed the connection.
struct RawOutcome {
    bool closed = false;  // the broker ended the connection (not the hang guard)
    std::string received;
};

RawOutcome SendPlainText(const std::string& request) {
    RawOutcome outcome;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kBrokerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            outcome.received.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        outcome.closed = got == 0 || errno == ECONNRESET;
        break;
    }
    ::close(fd);
    return outcome;
}

using PlainTextTest = BrokerTest;

TEST_F(PlainTextTest, PlainHttpOnTheTlsPortIsClosedWithoutAnHttpAnswer) {
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:19877\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: wss-protocol\r\nOrigin: https://app.example.test\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET / HTTP/1.0\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, request.find('\r')));
        const RawOutcome outcome = SendPlainText(request);
        EXPECT_TRUE(outcome.closed) << "the connection stayed open";
        EXPECT_EQ(outcome.received.find("HTTP/"), std::string::npos) << outcome.received;
    }
    ExpectStillServing();
    // Only the client of ExpectStillServing ever became a connection (its
    // line is written before its answer).
    EXPECT_EQ(Count(broker_->Stdout(), "Client connected"), 1u);
}

}  // namespace
}  // namespace dvtest
