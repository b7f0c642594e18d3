// dvzel-webapp: the development web application. Serves the demo page from
// a folder and the dynamic endpoints of routes.h over HTTPS on 127.0.0.1,
// with the build's development server certificate, on libwebsockets' HTTP
// serving: one mount per endpoint prefix with this file's protocol callback,
// and a file mount for everything else. Single-threaded: every callback runs
// on the service loop in main.
//
//   dvzel-webapp [--port N] [--secrets DIR] [--www DIR]
//
// Prints "dvzel-webapp: serving <url>" once it listens, and one line per
// dynamic request. SIGINT or SIGTERM ends it with status 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <libwebsockets.h>

#include "tools/dvzel-webapp/routes.h"

namespace {

constexpr std::size_t kMaxRequestBody = 1024 * 1024;
constexpr int kDefaultPort = 8443;
constexpr const char* kUsage = "usage: dvzel-webapp [--port N] [--secrets DIR] [--www DIR]\n";

volatile std::sig_atomic_t interrupted = 0;

void OnSignal(int) { interrupted = 1; }

dvwebapp::WebApp webApp;

// One HTTP transaction of a connection; lws keeps a zero-filled `Slot` per
// connection, which owns at most one exchange at a time.
struct Exchange {
    dvwebapp::Request request;
    std::string response;  // LWS_PRE bytes of head room, then the body
    bool bodyTooLarge = false;
};
struct Slot {
    Exchange* exchange;
};

void EndExchange(Slot* slot) {
    if (!slot) return;
    delete slot->exchange;
    slot->exchange = nullptr;
}

std::string Header(lws* wsi, lws_token_indexes token) {
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0) return {};
    std::string value(static_cast<std::size_t>(length) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), length + 1, token) < 0) return {};
    value.resize(static_cast<std::size_t>(length));
    return value;
}

void ReadQuery(lws* wsi, dvwebapp::Request& request) {
    char fragment[4096];
    for (int index = 0;; ++index) {
        const int length = lws_hdr_copy_fragment(wsi, fragment, sizeof fragment, WSI_TOKEN_HTTP_URI_ARGS, index);
        if (length < 0) break;
        const std::string_view text(fragment, static_cast<std::size_t>(length));
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            request.query.emplace(std::string(text), std::string());
        } else {
            request.query.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
}

struct Method {
    lws_token_indexes token;
    const char* name;
    bool hasBody;  // answered at LWS_CALLBACK_HTTP_BODY_COMPLETION
};
// Every answer has a body, so HEAD is not among them: such a request
// closes its connection.
constexpr Method kMethods[] = {
    {WSI_TOKEN_GET_URI, "GET", false},       {WSI_TOKEN_POST_URI, "POST", true},
    {WSI_TOKEN_PUT_URI, "PUT", true},        {WSI_TOKEN_PATCH_URI, "PATCH", true},
    {WSI_TOKEN_DELETE_URI, "DELETE", false}, {WSI_TOKEN_OPTIONS_URI, "OPTIONS", false},
};

// Answers the collected request: headers now, the body in the writeable turn.
int Respond(lws* wsi, Slot* slot) {
    Exchange& exchange = *slot->exchange;
    dvwebapp::Reply reply =
        exchange.bodyTooLarge ? dvwebapp::Reply{413, "application/json", R"({"error":"request body too large"})"}
                              : dvwebapp::Route(webApp, exchange.request);
    std::printf("dvzel-webapp: %s %s %d\n", exchange.request.method.c_str(), exchange.request.path.c_str(),
                reply.status);
    std::fflush(stdout);

    unsigned char headers[LWS_PRE + 1024];
    unsigned char* start = headers + LWS_PRE;
    unsigned char* p = start;
    unsigned char* end = headers + sizeof headers - 1;
    static constexpr char kNoStore[] = "no-store";
    if (lws_add_http_common_headers(wsi, static_cast<unsigned>(reply.status), reply.contentType.c_str(),
                                    reply.body.size(), &p, end) ||
        lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("cache-control:"),
                                    reinterpret_cast<const unsigned char*>(kNoStore), sizeof kNoStore - 1, &p,
                                    end) ||
        lws_finalize_write_http_header(wsi, start, &p, end)) {
        return 1;
    }
    exchange.response.assign(LWS_PRE, '\0');
    exchange.response += reply.body;
    lws_callback_on_writable(wsi);
    return 0;
}

int CallbackHttp(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
    // lws calls with no per-connection slot for connections that never
    // reached this protocol (static files, failed handshakes).
    Slot* slot = static_cast<Slot*>(user);
    if (!slot) return lws_callback_http_dummy(wsi, reason, user, in, len);
    switch (reason) {
    case LWS_CALLBACK_HTTP: {
        EndExchange(slot);
        slot->exchange = new Exchange;
        dvwebapp::Request& request = slot->exchange->request;
        // lws keeps the path in a header named for the method.
        const Method* method = nullptr;
        for (const Method& candidate : kMethods) {
            if (lws_hdr_total_length(wsi, candidate.token) > 0) {
                method = &candidate;
                break;
            }
        }
        if (!method) return 1;
        request.method = method->name;
        request.path = Header(wsi, method->token);
        request.origin = Header(wsi, WSI_TOKEN_ORIGIN);
        request.host = Header(wsi, WSI_TOKEN_HOST);
        request.contentType = Header(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE);
        ReadQuery(wsi, request);
        if (method->hasBody) return 0;  // the body comes in LWS_CALLBACK_HTTP_BODY
        return Respond(wsi, slot);
    }
    case LWS_CALLBACK_HTTP_BODY:
        if (!slot->exchange) return 1;
        if (slot->exchange->request.body.size() + len > kMaxRequestBody) {
            slot->exchange->bodyTooLarge = true;
        } else {
            slot->exchange->request.body.append(static_cast<const char*>(in), len);
        }
        return 0;
    case LWS_CALLBACK_HTTP_BODY_COMPLETION:
        if (!slot->exchange) return 1;
        return Respond(wsi, slot);
    case LWS_CALLBACK_HTTP_WRITEABLE: {
        if (!slot->exchange || slot->exchange->response.size() < LWS_PRE) break;
        std::string& response = slot->exchange->response;
        const std::size_t length = response.size() - LWS_PRE;
        auto* body = reinterpret_cast<unsigned char*>(response.data()) + LWS_PRE;
        const int written = lws_write(wsi, body, length, LWS_WRITE_HTTP_FINAL);
        EndExchange(slot);
        if (written < 0 || static_cast<std::size_t>(written) != length) return -1;
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    }
    case LWS_CALLBACK_CLOSED_HTTP:
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
        EndExchange(slot);
        break;
    default:
        break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

const lws_protocols kProtocols[] = {
    {"http", CallbackHttp, sizeof(Slot), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

lws_http_mount CallbackMount(const char* mountpoint, const lws_http_mount* next) {
    lws_http_mount mount{};
    mount.mount_next = next;
    mount.mountpoint = mountpoint;
    mount.protocol = "http";
    mount.origin_protocol = LWSMPRO_CALLBACK;
    mount.mountpoint_len = static_cast<unsigned char>(std::strlen(mountpoint));
    return mount;
}

// The files below `folder` at `mountpoint`; `index` answers for a folder.
lws_http_mount FileMount(const char* mountpoint, const char* folder, const char* index, const lws_http_mount* next) {
    lws_http_mount mount{};
    mount.mount_next = next;
    mount.mountpoint = mountpoint;
    mount.origin = folder;
    mount.def = index;
    mount.origin_protocol = LWSMPRO_FILE;
    mount.mountpoint_len = static_cast<unsigned char>(std::strlen(mountpoint));
    return mount;
}

}  // namespace

int main(int argc, char** argv) {
    int port = kDefaultPort;
    std::string secretsDir = DVZEL_DEFAULT_SECRETS_DIR;
    std::string wwwDir = DVZEL_DEFAULT_WWW_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc || (name != "--port" && name != "--secrets" && name != "--www")) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        const std::string value = argv[++i];
        if (name == "--port") {
            char* rest = nullptr;
            const long number = std::strtol(value.c_str(), &rest, 10);
            if (value.empty() || *rest != '\0' || number < 1 || number > 65535) {
                std::fputs("dvzel-webapp: --port needs a number from 1 to 65535\n", stderr);
                return 2;
            }
            port = static_cast<int>(number);
        } else if (name == "--secrets") {
            secretsDir = value;
        } else {
            wwwDir = value;
        }
    }

    std::string error;
    if (!dvwebapp::LoadWebApp(secretsDir, webApp, error)) {
        std::fprintf(stderr, "dvzel-webapp: %s\n", error.c_str());
        return 1;
    }
    webApp.servedOrigin = "https://127.0.0.1:" + std::to_string(port);
    webApp.port = port;

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);

    // The browser client package, which the demo page imports as modules.
    const lws_http_mount client = FileMount("/client", DVZEL_DEFAULT_CLIENT_DIR, nullptr, nullptr);
    const lws_http_mount files = FileMount("/", wwwDir.c_str(), "index.html", &client);
    const lws_http_mount api = CallbackMount("/api", &files);
    const lws_http_mount broker = CallbackMount("/broker", &api);
    const lws_http_mount encrypt = CallbackMount("/encrypt", &broker);
    const lws_http_mount token = CallbackMount("/token", &encrypt);

    const std::string certPath = secretsDir + "/server.crt";
    const std::string keyPath = secretsDir + "/server.key";
    lws_context_creation_info info{};
    info.port = port;
    info.iface = "127.0.0.1";
    info.protocols = kProtocols;
    info.mounts = &token;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    // HTTP/1.1 only: over HTTP/2 this library version never completes a POST
    // whose headers end the stream (no body, no length), and the relayed
    // requests may be exactly that.
    info.alpn = "http/1.1";
    info.ssl_cert_filepath = certPath.c_str();
    info.ssl_private_key_filepath = keyPath.c_str();

    lws_context* context = lws_create_context(&info);
    if (!context) {
        std::fprintf(stderr, "dvzel-webapp: cannot serve on 127.0.0.1:%d (port taken, or %s unreadable)\n", port,
                     certPath.c_str());
        return 1;
    }
    std::printf("dvzel-webapp: serving %s/ from %s\n", webApp.servedOrigin.c_str(), wwwDir.c_str());
    std::fflush(stdout);

    int status = 0;
    while (status >= 0 && !interrupted) status = lws_service(context, 0);
    lws_context_destroy(context);
    std::printf("dvzel-webapp: stopped\n");
    return 0;
}
