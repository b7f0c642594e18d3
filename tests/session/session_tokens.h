// Session tokens for broker tests, made by `dvzel-dev token` run as a real
// process with the build's signing key, and a helper that opens an accepted
// session on a real client.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/wss_client.h"

namespace dvtest {

// The token that `dvzel-dev token` prints for `args` (--sid, --origin, --ts,
// --exp); "" with a test failure when the tool fails.
inline std::string MakeToken(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "token"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.status, 0) << result.errors;
    const std::size_t end = result.out.find('\n');
    EXPECT_NE(end, std::string::npos) << result.out;
    return result.status == 0 && end != std::string::npos ? result.out.substr(0, end) : std::string();
}

// A token for `sid` bound to `origin` (none when empty), issued now and valid
// for an hour.
inline std::string TokenFor(const std::string& sid, const std::string& origin) {
    std::vector<std::string> args = {"--sid", sid};
    if (!origin.empty()) args.insert(args.end(), {"--origin", origin});
    return MakeToken(args);
}

// The text of a session_init; members given as JSON values, so that tests
// can send any type.
inline std::string SessionInitText(const nlohmann::json& token, const nlohmann::json& origin = nullptr,
                                   const nlohmann::json& allowedPaths = nullptr) {
    nlohmann::json message = {{"type", "session_init"}, {"sessionToken", token}};
    if (!origin.is_null()) message["origin"] = origin;
    if (!allowedPaths.is_null()) message["allowedPaths"] = allowedPaths;
    return message.dump();
}

// The session_ack of a refused session_init.
inline std::string RefusedSessionAck(const std::string& error) {
    return nlohmann::json{{"type", "session_ack"}, {"result", "error"}, {"error", error}}.dump();
}

// True when `ack` is exactly an accepted session_ack: compact, members in
// byte order, "pipeName" a text (its value is the pipe server's business).
inline bool IsAcceptedSessionAck(const std::string& ack) {
    const nlohmann::json reply = nlohmann::json::parse(ack, nullptr, false);
    if (!reply.is_object() || reply.size() != 3 || reply.dump() != ack) return false;
    auto pipeName = reply.find("pipeName");
    return pipeName != reply.end() && pipeName->is_string() && reply["result"] == "ok" &&
           reply["type"] == "session_ack";
}

// Opens `client` with the Origin header `origin` and completes a session_init
// with a token bound to that origin, declaring it as "origin" as well.
// Returns the session_ack text; the test fails unless it was accepted.
inline std::string OpenSession(WssClient& client, const std::string& origin = "https://app.example.test",
                               const nlohmann::json& allowedPaths = nullptr) {
    if (!client.Open({.origin = origin})) {
        ADD_FAILURE() << "upgrade refused: " << client.responseHead();
        return {};
    }
    if (!client.SendText(SessionInitText(TokenFor("session-sid", origin), origin, allowedPaths))) {
        ADD_FAILURE() << "session_init not sent";
        return {};
    }
    const std::string ack = client.ReadText().value_or("");
    EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
    return ack;
}

}  // namespace dvtest
