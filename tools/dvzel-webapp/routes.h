// The development web application's dynamic endpoints, apart from HTTP:
// a request as the server collected it in, the reply to send out. Runs on the
// server's one service thread; `WebApp` is read-only once loaded.
#pragma once

#include <array>
#include <map>
#include <string>

#include "platform/openssl_ptr.h"

namespace dvwebapp {

struct Request {
    std::string method;       // "GET", "POST", ...
    std::string path;         // without the query
    std::map<std::string, std::string> query;  // decoded arguments
    std::string origin;       // the Origin header, "" when absent
    std::string host;         // the Host header, "" when absent
    std::string contentType;  // the Content-Type header
    std::string body;
};

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// The secrets the endpoints sign and encrypt with.
struct WebApp {
    EvpPkeyPtr tokenKey;                   // token-signing.key
    std::array<unsigned char, 16> paramKey{};  // param.key
    std::string servedOrigin;              // "https://127.0.0.1:<port>"
    int port = 0;                          // the port it serves on
    int brokerPort = 19877;                // asked about by GET /broker
};

// Loads token-signing.key and param.key from `secretsDir`; false with the
// reason in `error`.
bool LoadWebApp(const std::string& secretsDir, WebApp& app, std::string& error);

// The origin a page of this server has when it was asked for with `host`
// (a same-origin GET carries no Origin header): "https://localhost:<port>"
// or "https://127.0.0.1:<port>" for those two names of this server, else
// the served origin. No other Host is believed.
std::string PageOrigin(const WebApp& app, const std::string& host);

// True for the paths that Route answers (the rest are static files).
bool IsDynamicPath(const std::string& path);

// The answer to `request`:
//   GET /token[?origin=O][&expired=1]  a session token for a fresh sid bound
//       to O, else to the Origin header, else to the origin the page was
//       loaded from (PageOrigin); with expired=1 one that expired a minute
//       ago (to see the refusal); {"exp","origin","sid","token","ts"}
//   GET /broker           {"listening":B,"port":P}: whether the broker's
//       port on this machine accepts connections
//   GET /encrypt?text=T   {"encrypted":E}, T as a legacy parameter
//   /api/hello            {"message",...}
//   /api/echo             what came: method, path, query, content type, body
// Errors are JSON {"error":TEXT} with a 4xx status.
Reply Route(const WebApp& app, const Request& request);

}  // namespace dvwebapp
