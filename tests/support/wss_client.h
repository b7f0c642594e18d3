// A small, deliberately low-level TLS WebSocket client for tests: it can
// speak the protocol correctly, and it can also misbehave on purpose (no
// key, fragments, raw bytes, a drop at any point).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "platform/unique_fd.h"

namespace dvtest {

struct WsFrame {
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    bool fin = true;
    std::string payload;
};

struct UpgradeRequest {
    std::optional<std::string> origin = std::string("https://app.example.test");
    std::string protocol = "wss-protocol";
    bool withKey = true;
    std::string host = "127.0.0.1:19877";  // the Host header
};

// Encodes one client frame into `out`, replacing its content but keeping its
// storage, so that a caller sending many frames allocates once: the header,
// the 4-byte `mask`, then `payload` masked with it, 8 bytes at a time.
void EncodeClientFrame(int opcode, std::string_view payload, bool fin, const unsigned char (&mask)[4],
                       std::vector<unsigned char>& out);

class WssClient {
public:
    WssClient();
    ~WssClient();
    WssClient(const WssClient&) = delete;
    WssClient& operator=(const WssClient&) = delete;

    // TCP connection and TLS handshake with 127.0.0.1:port; the server
    // certificate must chain to the build's server.crt and hold the IP
    // address 127.0.0.1. `serverName`, when not empty, goes out as the SNI
    // host name (none is sent otherwise, as for an address).
    bool ConnectTls(int port = 19877, const std::string& serverName = "");
    // From now on the server certificate must chain to the authorities in
    // `pemFile` instead (an installed broker's own); read at each handshake.
    void TrustAuthoritiesOf(const std::string& pemFile) { authoritiesFile_ = pemFile; }
    // The two halves of ConnectTls, for timing each.
    bool ConnectTcp(int port = 19877);
    // Takes a TCP socket connected elsewhere (by another user's process,
    // say) as this client's connection, for HandshakeTls and the rest.
    void AdoptTcp(platform::UniqueFd connected);
    bool HandshakeTls(const std::string& serverName = "");

    // TLS session resumption: the next handshake offers `session` (which the
    // caller keeps owning); Session() is this connection's session, owned by
    // the caller (null when none); SessionReused() tells whether the
    // handshake resumed one.
    void OfferSession(SSL_SESSION* session) { offeredSession_ = session; }
    SSL_SESSION* Session() const { return ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr; }
    bool SessionReused() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

    // Sends the HTTP upgrade and reads the response head; returns the status
    // code (101 on success), or 0 when no response came.
    int Upgrade(const UpgradeRequest& request = {});

    // Reads an HTTP response head; its status code, or 0 when none came.
    int ReadResponseHead();

    // Convenience: ConnectTls + Upgrade == 101.
    bool Open(const UpgradeRequest& request = {});

    // The response head of the upgrade (or of a raw request).
    const std::string& responseHead() const { return responseHead_; }

    bool SendText(std::string_view text) { return SendFrame(1, text, true); }
    bool SendBinary(std::string_view bytes) { return SendFrame(2, bytes, true); }
    // Each frame is masked with a fresh key from a fixed-seed generator of the
    // calling thread (so a run is reproducible, and clients may send from
    // several threads at once) and goes out in one SSL_write.
    bool SendFrame(int opcode, std::string_view payload, bool fin);
    bool SendRaw(std::string_view bytes);

    // Reads one frame (answering nothing); nothing on time-out, close or error.
    std::optional<WsFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Reads the next text frame's payload; "" with ok=false on failure.
    std::optional<std::string> ReadText(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Reads raw bytes until the peer closes or `timeout`; for plain HTTP replies.
    std::string ReadUntilClosed(std::chrono::milliseconds timeout);

    // The cipher suite of the TLS connection; "" when not connected.
    std::string CipherName() const;

    // The server certificate of the handshake, as PEM.
    std::string PeerCertificatePem() const;

    // Waits until the peer has ended its side of the TCP connection (a FIN
    // or a reset), without reading what it sent before: a page that reads
    // nothing still learns that it was closed. False on time-out.
    bool WaitForPeerHangup(std::chrono::milliseconds timeout);

    // Ends the sending half of the TCP connection, with neither a close frame
    // nor a TLS close_notify, as a browser that is killed does; what the
    // peer still sends stays readable until it closes its end.
    bool ShutdownSending();

    void Close();
    // Close, after a TLS close_notify: the TLS session stays resumable (one
    // ended without it is not).
    void CloseTls();

private:
    bool ReadExact(char* data, std::size_t length, std::chrono::milliseconds timeout);

    std::string authoritiesFile_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    SSL_SESSION* offeredSession_ = nullptr;
    platform::UniqueFd fd_;
    std::string responseHead_;
    std::string buffered_;  // bytes read past the response head
    std::vector<unsigned char> frame_;  // the frame being sent, reused
};

}  // namespace dvtest
