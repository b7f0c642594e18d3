// A bare upload server, the yardstick of the upload benchmark: the same
// libwebsockets, receive buffer size and certificate as the broker, and
// nothing else. It takes file_start, the binary frames and file_end, writes
// the bytes into FOLDER/fileName and hashes them with SHA-256 as they arrive,
// and answers file_result with the hash it computed.
//
//   bare_upload_server PORT CERT.pem KEY.pem FOLDER
//
// Everything runs on the main thread; SIGTERM or SIGINT ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <libwebsockets.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker/session/backlog_limits.h"
#include "broker/session/callback_wss.h"

namespace {

// Written by the signal handler and polled by the loop in main; this type is what the language
// lets a handler store to.
volatile std::sig_atomic_t stopRequested = 0;
lws_context* theContext = nullptr;
std::string outputFolder;

// One connection's upload; lives in the library's per-session memory, which
// is zero-filled, so it holds only pointers and plain values.
struct Upload {
    // Minus one means no upload is open, which OnBinary and file_end both test. Zero-filled memory
    // would read as descriptor 0, so the callback sets -1 when a connection is established.
    int fd;
    EVP_MD_CTX* sha;
    std::string* text;   // the text message being gathered
    std::string* reply;  // the reply waiting for the writeable turn
    unsigned long long received;
    char name[256];
};

// High four bits first, so the byte 0xa7 gives "a7".
std::string Hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Without the casts, a char above 0x7f could reach tolower as a negative number, which is
        // undefined.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// May be called repeatedly: after the first call the descriptor is -1 and nothing is closed twice.
void CloseFile(Upload& upload) {
    if (upload.fd >= 0) close(upload.fd);
    upload.fd = -1;
}

// Only stores the text and asks for a writeable turn; Callback sends it then. There is one slot,
// so a later reply replaces one still waiting.
void Reply(lws* wsi, Upload& upload, const nlohmann::json& message) {
    *upload.reply = message.dump();
    lws_callback_on_writable(wsi);
}

void OnText(lws* wsi, Upload& upload, const std::string& text) {
    // With exceptions off, malformed text yields a discarded value, which is no object and is
    // ignored without an answer.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const std::string type = message.value("type", "");
    const std::string name = message.value("fileName", "");
    if (type == "file_start") {
        // A new file_start abandons an upload still open: its file keeps the bytes so far and gets
        // no result.
        CloseFile(upload);
        // A plain name only: the folder is the benchmark's own.
        if (name.empty() || name.size() >= sizeof upload.name || name.find('/') != std::string::npos ||
            name.find("..") != std::string::npos) {
            Reply(wsi, upload, {{"type", "file_result"}, {"result", "error"}, {"error", "bad name"}});
            return;
        }
        std::strcpy(upload.name, name.c_str());
        const std::string path = outputFolder + "/" + name;
        upload.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Starts the hash afresh, so one context serves successive uploads on the same connection.
        EVP_DigestInit_ex(upload.sha, EVP_sha256(), nullptr);
        upload.received = 0;
        if (upload.fd < 0) Reply(wsi, upload, {{"type", "file_result"}, {"result", "error"}, {"error", "open"}});
    } else if (type == "file_end" && upload.fd >= 0) {
        // From here the descriptor is -1, so later binary frames are dropped and a repeated
        // file_end gets no answer.
        CloseFile(upload);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(upload.sha, digest, &length);
        const std::string computed = Hex(digest, length);
        // A missing sha256 reads as "", which can't equal the 64 digits computed, so the result is
        // "error".
        const bool ok = EqualIgnoringCase(computed, message.value("sha256", ""));
        Reply(wsi, upload,
              {{"type", "file_result"},
               {"result", ok ? "ok" : "error"},
               {"fileName", name},
               {"sha256", computed},
               {"received", upload.received}});
    }
}

void OnBinary(lws* wsi, Upload& upload, const unsigned char* data, std::size_t length) {
    // Frames that follow a failed open or write land here; the error reply was already queued.
    if (upload.fd < 0) return;
    std::size_t done = 0;
    while (done < length) {
        // A write may take only part: of 1000 bytes it may accept 600, and the next turn offers
        // the 400 from offset 600.
        const ssize_t n = write(upload.fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            CloseFile(upload);
            Reply(wsi, upload, {{"type", "file_result"}, {"result", "error"}, {"error", "write"}});
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // Reached once the whole piece is written, so the hash and the count leave out a piece whose
    // write failed.
    EVP_DigestUpdate(upload.sha, data, length);
    upload.received += length;
}

int Callback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, std::size_t len) {
    auto* upload = static_cast<Upload*>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        upload->fd = -1;
        upload->sha = EVP_MD_CTX_new();
        upload->text = new std::string();
        upload->reply = new std::string();
        break;
    case LWS_CALLBACK_RECEIVE:
        if (upload->sha == nullptr) break;
        if (lws_frame_is_binary(wsi)) {
            OnBinary(wsi, *upload, static_cast<const unsigned char*>(in), len);
            break;
        }
        // A text message may come in pieces of one read each.
        upload->text->append(static_cast<const char*>(in), len);
        // The final flag holds for every piece of the last frame, so the payload must be used up
        // too. A 10000-byte frame read as 4096, 4096 and 1808 leaves 5904, 1808 and then 0, and
        // only the last piece triggers OnText.
        if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
            const std::string text = std::move(*upload->text);
            // A moved-from string has unspecified contents; the next message must start empty.
            upload->text->clear();
            OnText(wsi, *upload, text);
        }
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (upload->reply != nullptr && !upload->reply->empty()) {
            // The library writes the frame header into the LWS_PRE bytes before the payload, so
            // they must belong to the buffer.
            std::vector<unsigned char> buffer(LWS_PRE + upload->reply->size());
            std::memcpy(buffer.data() + LWS_PRE, upload->reply->data(), upload->reply->size());
            lws_write(wsi, buffer.data() + LWS_PRE, upload->reply->size(), LWS_WRITE_TEXT);
            upload->reply->clear();
        }
        break;
    case LWS_CALLBACK_CLOSED:
        // The file is still open if the peer left before file_end.
        CloseFile(*upload);
        EVP_MD_CTX_free(upload->sha);
        delete upload->text;
        delete upload->reply;
        upload->sha = nullptr;
        upload->text = nullptr;
        upload->reply = nullptr;
        break;
    default:
        break;
    }
    // Zero keeps the connection open; upload failures are told in the reply instead.
    return 0;
}

void OnStopSignal(int) {
    // The flag is set before the wake-up, so the loop sees it when lws_service returns.
    stopRequested = 1;
    if (theContext != nullptr) lws_cancel_service(theContext);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT CERT.pem KEY.pem FOLDER\n", argv[0]);
        return 2;
    }
    outputFolder = argv[4];
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);

    // Static because the context goes on using the table; the null entry ends it.
    static const lws_protocols protocols[] = {
        {kBrokerProtocolName, Callback, sizeof(Upload), BacklogLimits::kTextMessageBytes, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    lws_context_creation_info info{};
    info.iface = "127.0.0.1";
    info.port = std::atoi(argv[1]);
    info.protocols = protocols;
    info.ssl_cert_filepath = argv[2];
    info.ssl_private_key_filepath = argv[3];
    // Minus one leaves the process's group and user unchanged.
    info.gid = static_cast<gid_t>(-1);
    info.uid = static_cast<uid_t>(-1);
    info.pt_serv_buf_size = kReadBufferBytes;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_IPV6;
    theContext = lws_create_context(&info);
    if (theContext == nullptr) {
        std::fprintf(stderr, "bare_upload_server: no context\n");
        return 1;
    }
    struct sigaction action {};
    // Installed once the context exists, so the handler has something to wake.
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    while (stopRequested == 0) {
        if (lws_service(theContext, 50) < 0) break;
    }
    lws_context_destroy(theContext);
    return 0;
}
