/*
 * Answers the dynamic requests of the web application with JSON. LoadWebApp must succeed first,
 * since it fills the signing key and the parameter key that the token and encryption handlers use.
 * Route then looks the request path up in a constant table and calls the matching handler, which
 * reads the request and the loaded state and returns a complete reply. Handlers change no shared
 * state, and failures they detect become JSON error replies.
 */
#include "tools/dvzel-webapp/routes.h"

#include <cerrno>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "codec/encrypted_text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/loopback_port.h"
#include "platform/prefix.h"
#include "platform/uuid.h"
#include "tools/token/session_token.h"

namespace dvwebapp {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxKeyFile = 4096;
// A legacy parameter is decrypted into MAX_PATH bytes that keep a terminator.
constexpr std::size_t kMaxParamBytes = platform::kMaxPath - 1;
constexpr std::int64_t kExpiredAgoMillis = 60 * 1000;

// Strings from a request may hold bytes that are not UTF-8, on which a default dump would throw;
// the replace handler writes U+FFFD for them instead. Keys come out in alphabetical order,
// whatever order the caller lists them in.
Reply JsonReply(int status, const json& body) {
    return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Reply Error(int status, const std::string& text) { return JsonReply(status, {{"error", text}}); }

// An absent argument and an empty one look the same here. Encrypt searches the map itself because
// it must tell them apart.
std::string QueryValue(const Request& request, const std::string& name) {
    const auto found = request.query.find(name);
    return found == request.query.end() ? std::string() : found->second;
}

Reply IssueToken(const WebApp& app, const Request& request) {
    dvtoken::TokenClaims claims;
    claims.sid = platform::NewUuid();
    std::string origin = QueryValue(request, "origin");
    if (origin.empty()) origin = request.origin.empty() ? PageOrigin(app, request.host) : request.origin;
    claims.origin = origin;
    const std::int64_t now = platform::NowUnixMillis();
    // Both times are moved back, so an expired token spans the same lifetime as a normal one: with
    // now = 1000000, exp is 940000 and ts lies one default lifetime before that.
    if (QueryValue(request, "expired") == "1") {
        claims.exp = now - kExpiredAgoMillis;
        claims.ts = claims.exp - dvtoken::kDefaultLifetimeMillis;
    } else {
        claims.ts = now;
        claims.exp = now + dvtoken::kDefaultLifetimeMillis;
    }
    const dvtoken::SignedToken token = dvtoken::SignToken(app.tokenKey.get(), claims);
    // Tested before the general failure because the origin can come from the caller, which makes
    // this a 400 and not a 500.
    if (token.failure == dvtoken::TokenFailure::kNotUtf8) return Error(400, "the origin must be UTF-8 text");
    if (token.token.empty()) return Error(500, "signing the token failed");
    return JsonReply(200, {{"token", token.token},
                           {"sid", claims.sid},
                           {"origin", origin},
                           {"ts", claims.ts},
                           {"exp", claims.exp}});
}

Reply Encrypt(const WebApp& app, const Request& request) {
    const auto text = request.query.find("text");
    if (text == request.query.end()) return Error(400, "give the text as ?text=");
    // Counts the decoded bytes of the text, not characters or the longer encrypted form. Empty
    // text passes.
    if (text->second.size() > kMaxParamBytes) {
        return Error(400, "a legacy parameter holds at most " + std::to_string(kMaxParamBytes) + " bytes");
    }
    return JsonReply(200, {{"encrypted", EncryptToText(text->second, app.paramKey.data())}});
}

Reply BrokerState(const WebApp& app, const Request&) {
    return JsonReply(200, {{"listening", platform::LoopbackPortListens(app.brokerPort)}, {"port", app.brokerPort}});
}

Reply Hello(const WebApp&, const Request& request) {
    return JsonReply(200, {{"message", "Hello from the web application"},
                           {"method", request.method},
                           {"time", platform::NowUnixMillis()}});
}

// bodyLength counts the bytes received, while body may be altered by JsonReply: a single byte 0xFF
// gives length 1 but returns as U+FFFD, three bytes in UTF-8.
Reply Echo(const WebApp&, const Request& request) {
    return JsonReply(200, {{"method", request.method},
                           {"path", request.path},
                           {"query", request.query},
                           {"contentType", request.contentType},
                           {"bodyLength", request.body.size()},
                           {"body", request.body}});
}

struct Endpoint {
    const char* path;
    const char* method;  // nullptr: any
    Reply (*answer)(const WebApp&, const Request&);
};

constexpr Endpoint kEndpoints[] = {
    {"/token", "GET", IssueToken},
    {"/encrypt", "GET", Encrypt},
    {"/broker", "GET", BrokerState},
    {"/api/hello", nullptr, Hello},
    {"/api/echo", nullptr, Echo},
};

}  // namespace

// On failure `app` may be partly filled: a bad param.key leaves the token key already set.
bool LoadWebApp(const std::string& secretsDir, WebApp& app, std::string& error) {
    const std::string tokenKeyPath = secretsDir + "/token-signing.key";
    app.tokenKey = dvtoken::ReadSigningKey(tokenKeyPath);
    if (!app.tokenKey) {
        error = "cannot read an RSA private key from " + tokenKeyPath;
        return false;
    }
    const std::string paramKeyPath = secretsDir + "/param.key";
    platform::Result<std::string> read = platform::ReadFile(paramKeyPath, kMaxKeyFile);
    if (!read) {
        error = paramKeyPath + ": cannot read: " + platform::ErrorText(read.error().code());
        return false;
    }
    std::string content = std::move(read).value();
    const auto key = ParseHexKey(content);
    // Wiped before the result is tested, so the key text is cleared on the malformed path too;
    // `key` holds its own copy of the bytes.
    OPENSSL_cleanse(content.data(), content.size());
    if (!key) {
        error = paramKeyPath + ": expected 32 hex digits";
        return false;
    }
    app.paramKey = *key;
    return true;
}

std::string PageOrigin(const WebApp& app, const std::string& host) {
    const std::string port = ":" + std::to_string(app.port);
    for (const char* name : {"localhost", "127.0.0.1"}) {
        // The match is exact, port included: with port 8443, "localhost:8443" is accepted, but
        // "localhost" alone gets the served origin.
        if (host == name + port) return "https://" + host;
    }
    return app.servedOrigin;
}

// Must be kept in step with kEndpoints. The whole /api/ prefix counts as dynamic, so an unknown
// name below it gets Route's JSON 404.
bool IsDynamicPath(const std::string& path) {
    return path == "/token" || path == "/encrypt" || path == "/broker" || path.rfind("/api/", 0) == 0;
}

Reply Route(const WebApp& app, const Request& request) {
    for (const Endpoint& endpoint : kEndpoints) {
        if (request.path != endpoint.path) continue;
        // The first entry with the path decides, so a second entry for the same path with another
        // method would never be reached.
        if (endpoint.method && request.method != endpoint.method) return Error(405, "use " + std::string(endpoint.method));
        return endpoint.answer(app, request);
    }
    return Error(404, "no endpoint " + request.path);
}

}  // namespace dvwebapp
