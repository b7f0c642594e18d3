/*
 * Drives one TLS connection at a time over a blocking socket, from TCP connect to WebSocket
 * frames. ConnectTcp or AdoptTcp fills fd_, HandshakeTls then creates ssl_ on it, and Upgrade
 * sends the HTTP request whose response head opens the way for frames. Bytes that arrive behind
 * that head wait in buffered_, which the later readers empty before they touch the TLS layer.
 * Close drops both ssl_ and fd_, and connecting again starts with it, while the context and the
 * trust settings last as long as the client.
 */
#include "tests/support/wss_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace dvtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string ServerCertificatePath() { return std::string(DVZEL_TEST_SECRETS_DIR) + "/server.crt"; }

}  // namespace

WssClient::WssClient() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_, ServerCertificatePath().c_str(), nullptr);
    // Lets a chain end at the loaded certificate even when that one is not self-signed; without
    // the flag OpenSSL would go on looking for a root.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx_), X509_V_FLAG_PARTIAL_CHAIN);
}

WssClient::~WssClient() {
    Close();
    SSL_CTX_free(ctx_);
}

bool WssClient::ConnectTls(int port, const std::string& serverName) {
    return ConnectTcp(port) && HandshakeTls(serverName);
}

bool WssClient::ConnectTcp(int port) {
    Close();
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.is_open()) return false;
    int one = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Ten seconds for each blocking receive or send, so that a silent server makes SSL_connect,
    // SSL_read or SSL_write fail instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void WssClient::AdoptTcp(platform::UniqueFd connected) {
    Close();
    fd_ = std::move(connected);
    if (!fd_.is_open()) return;
    int one = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WssClient::HandshakeTls(const std::string& serverName) {
    // One handshake for each connection: ssl_ stays set after a failed one too, so another try
    // needs ConnectTcp or AdoptTcp first, which clear it through Close.
    if (!fd_.is_open() || ssl_ != nullptr) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_.get());
    // The certificate is checked against this address whatever serverName says; the SNI name below
    // only goes out to the server and plays no part in verification.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    if (!authoritiesFile_.empty()) {
        // This store replaces the context's for the verification of this connection only.
        // SSL_set1_verify_cert_store takes a reference of its own, so the local one is released on
        // success and failure alike.
        X509_STORE* store = X509_STORE_new();
        const bool loaded = store != nullptr && X509_STORE_load_file(store, authoritiesFile_.c_str()) == 1 &&
                            SSL_set1_verify_cert_store(ssl_, store) == 1;
        X509_STORE_free(store);
        if (!loaded) return false;
    }
    if (offeredSession_ != nullptr) SSL_set_session(ssl_, offeredSession_);
    if (!serverName.empty() && SSL_set_tlsext_host_name(ssl_, serverName.c_str()) != 1) return false;
    if (SSL_connect(ssl_) != 1) {
        // OpenSSL's error queue belongs to the thread, so entries left here could be taken for the
        // failure of a later call.
        ERR_clear_error();
        return false;
    }
    return true;
}

int WssClient::Upgrade(const UpgradeRequest& request) {
    std::string head = "GET / HTTP/1.1\r\nHost: " + request.host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (request.withKey) head += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    head += "Sec-WebSocket-Version: 13\r\n";
    if (!request.protocol.empty()) head += "Sec-WebSocket-Protocol: " + request.protocol + "\r\n";
    if (request.origin) head += "Origin: " + *request.origin + "\r\n";
    head += "\r\n";
    if (!SendRaw(head)) return 0;
    return ReadResponseHead();
}

int WssClient::ReadResponseHead() {
    responseHead_.clear();
    buffered_.clear();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    std::string received;
    while (Clock::now() < deadline) {
        char chunk[1024];
        pollfd pfd{fd_.get(), POLLIN, 0};
        // Decrypted bytes may already sit inside ssl_, where poll cannot see them, so SSL_pending
        // is asked first. The 100 ms slices bring the loop back to its deadline check.
        if (SSL_pending(ssl_) == 0 && poll(&pfd, 1, 100) <= 0) continue;
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
        auto end = received.find("\r\n\r\n");
        if (end != std::string::npos) {
            responseHead_ = received.substr(0, end + 4);
            // One read can take in the start of what follows the head, such as a first frame sent
            // right after the 101; ReadExact and ReadUntilClosed start from these bytes.
            buffered_ = received.substr(end + 4);
            break;
        }
    }
    ERR_clear_error();
    // The shortest usable head is "HTTP/1.1 101": nine characters up to the status, then its three
    // digits. An empty head, left by a time-out or a close, fails here as well.
    if (responseHead_.size() < 12 || responseHead_.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(responseHead_.c_str() + 9);
}

bool WssClient::Open(const UpgradeRequest& request) { return ConnectTls() && Upgrade(request) == 101; }

bool WssClient::SendRaw(std::string_view bytes) {
    if (ssl_ == nullptr) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void EncodeClientFrame(int opcode, std::string_view payload, bool fin, const unsigned char (&mask)[4],
                       std::vector<unsigned char>& out) {
    const std::size_t length = payload.size();
    // The longest header is 2 bytes, 8 of extended length and 4 of key, which makes 14.
    unsigned char head[14];
    std::size_t headLength = 0;
    head[headLength++] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | (opcode & 0x0f));
    // The second byte carries the mask bit and a 7-bit length, where 126 and 127 announce a longer
    // big-endian field. So 125 gives FD, 126 gives FE 00 7E, and 65536 gives FF 00 00 00 00 00 01
    // 00 00.
    if (length < 126) {
        head[headLength++] = static_cast<unsigned char>(0x80 | length);
    } else if (length <= 0xffff) {
        head[headLength++] = 0x80 | 126;
        head[headLength++] = static_cast<unsigned char>(length >> 8);
        head[headLength++] = static_cast<unsigned char>(length & 0xff);
    } else {
        head[headLength++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) head[headLength++] = static_cast<unsigned char>((length >> shift) & 0xff);
    }
    std::memcpy(head + headLength, mask, 4);
    headLength += 4;

    // resize() on storage of the same size neither allocates nor fills.
    out.resize(headLength + length);
    std::memcpy(out.data(), head, headLength);
    const auto* source = reinterpret_cast<const unsigned char*>(payload.data());
    unsigned char* target = out.data() + headLength;
    // The key repeats every 4 bytes, so two copies of it mask 8 bytes at once.
    unsigned char doubled[8];
    std::memcpy(doubled, mask, 4);
    std::memcpy(doubled + 4, mask, 4);
    // Key and payload are both loaded with memcpy, so the XOR pairs the same bytes on either byte
    // order, and neither buffer has to be aligned.
    std::uint64_t wide = 0;
    std::memcpy(&wide, doubled, 8);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, source + i, 8);
        word ^= wide;
        std::memcpy(target + i, &word, 8);
    }
    // i is a multiple of 8 here, so the key starts over at its first byte. With 11 bytes, one word
    // covers 0 to 7 and this loop masks 8, 9 and 10 with mask[0], mask[1] and mask[2].
    for (; i < length; ++i) target[i] = source[i] ^ mask[i % 4];
}

bool WssClient::SendFrame(int opcode, std::string_view payload, bool fin) {
    // One generator per thread: clients on several threads draw no key from
    // a shared state, and each thread's keys stay reproducible.
    thread_local std::mt19937 random(12345);
    unsigned char mask[4];
    for (unsigned char& byte : mask) byte = static_cast<unsigned char>(random());
    EncodeClientFrame(opcode, payload, fin, mask, frame_);
    return SendRaw(std::string_view(reinterpret_cast<const char*>(frame_.data()), frame_.size()));
}

// Fills all of `data` or returns false, with one deadline for the whole length. Bytes taken before
// a failure are not put back, so after false the stream may stand in the middle of a frame.
bool WssClient::ReadExact(char* data, std::size_t length, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::size_t got = 0;
    std::size_t fromBuffer = std::min(length, buffered_.size());
    std::memcpy(data, buffered_.data(), fromBuffer);
    buffered_.erase(0, fromBuffer);
    got = fromBuffer;
    while (got < length) {
        if (ssl_ == nullptr) return false;
        if (SSL_pending(ssl_) == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd pfd{fd_.get(), POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
        }
        int n = SSL_read(ssl_, data + got, static_cast<int>(length - got));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<WsFrame> WssClient::ReadFrame(std::chrono::milliseconds timeout) {
    unsigned char head[2];
    // Header, extended length and payload are read separately, each with the full timeout, so a
    // slow frame may take longer than one timeout in total.
    if (!ReadExact(reinterpret_cast<char*>(head), 2, timeout)) return std::nullopt;
    WsFrame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0f;
    // The mask bit is dropped and no key is read: frames from a server are unmasked, and the
    // payload follows the length directly.
    std::uint64_t length = head[1] & 0x7f;
    if (length == 126) {
        unsigned char ext[2];
        if (!ReadExact(reinterpret_cast<char*>(ext), 2, timeout)) return std::nullopt;
        length = (static_cast<std::uint64_t>(ext[0]) << 8) | ext[1];
    } else if (length == 127) {
        unsigned char ext[8];
        if (!ReadExact(reinterpret_cast<char*>(ext), 8, timeout)) return std::nullopt;
        length = 0;
        for (unsigned char byte : ext) length = (length << 8) | byte;
    }
    // The length comes from the peer, so it is limited to 64 MiB before the buffer is sized by it.
    if (length > (64u << 20)) return std::nullopt;
    frame.payload.resize(static_cast<std::size_t>(length));
    if (length > 0 && !ReadExact(frame.payload.data(), frame.payload.size(), timeout)) return std::nullopt;
    return frame;
}

std::optional<std::string> WssClient::ReadText(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = ReadFrame(left);
        if (!frame) return std::nullopt;
        // Frames of other kinds, pings and continuations among them, are skipped within the same
        // deadline. The fin bit is not looked at, so a fragmented text yields its first fragment
        // only.
        if (frame->opcode == 1) return frame->payload;
        if (frame->opcode == 8) return std::nullopt;
    }
}

std::string WssClient::ReadUntilClosed(std::chrono::milliseconds timeout) {
    std::string received = std::move(buffered_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buffered_.clear();
    auto deadline = Clock::now() + timeout;
    while (ssl_ != nullptr) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Running out of time is no error here: what has arrived so far is returned, just as after
        // a close.
        if (left <= 0) break;
        if (SSL_pending(ssl_) == 0) {
            pollfd pfd{fd_.get(), POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
        }
        char chunk[4096];
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return received;
}

std::string WssClient::CipherName() const {
    if (ssl_ == nullptr) return {};
    const char* name = SSL_get_cipher_name(ssl_);
    return name != nullptr ? name : "";
}

std::string WssClient::PeerCertificatePem() const {
    if (ssl_ == nullptr) return {};
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (certificate == nullptr) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed. The certificate came
    // with a reference of its own, which X509_free gives back.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    X509_free(certificate);
    return pem;
}

bool WssClient::WaitForPeerHangup(std::chrono::milliseconds timeout) {
    if (!fd_.is_open()) return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Not POLLIN: what the peer sent before it went stays unread.
        pollfd pfd{fd_.get(), POLLRDHUP, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        // poll reports POLLHUP and POLLERR without being asked, so a reset is noticed as well as a
        // FIN. An interrupted poll goes round again with the time that is left.
        if (ready > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool WssClient::ShutdownSending() { return fd_.is_open() && shutdown(fd_.get(), SHUT_WR) == 0; }

void WssClient::CloseTls() {
    // Called once, this sends our close_notify and does not wait for the peer's.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    Close();
}

void WssClient::Close() {
    if (ssl_ != nullptr) {
        // SSL_set_fd leaves the descriptor with its caller, so freeing ssl_ does not close it; fd_
        // does that afterwards. The null pointer is what the other methods take as "no TLS".
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    fd_.reset();
}

}  // namespace dvtest
