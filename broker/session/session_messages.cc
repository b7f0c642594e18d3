// Session messages: session_init, set_add_param, callback_response and
// phase2_complete, plus the JSON reply helpers every handler uses. Service thread
// only; the proxy, the meta hand-off and the router take their own locks.
#include <cstring>
#include <string>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/meta_handoff.h"
#include "broker/bridge/pipe_server.h"
#include "broker/foundation/log.h"
#include "codec/json_members.h"
#include "broker/session/broker_service.h"
#include "broker/session/message_handlers.h"
#include "broker/session/origin.h"
#include "broker/session/session_record.h"
#include "broker/session/token_refusal.h"
#include "broker/trust/char_policy.h"
#include "broker/trust/token_verifier.h"

bool SerializeMessage(const nlohmann::json& message, std::string& out) {
    try {
        out = message.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

void ReplyJson(PageConnection& connection, const nlohmann::json& message) {
    std::string text;
    if (!SerializeMessage(message, text)) {
        // A reply may quote bytes the page sent outside JSON (an origin
        // mismatch quotes the Origin header), and those need not be UTF-8.
        // Rather than leave the page without an answer, such a reply goes out
        // with each invalid byte sequence replaced by U+FFFD.
        text = message.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    }
    connection.Reply(std::move(text));
}

namespace {

constexpr std::size_t kMaxAddParamLength = 8192;

constexpr const char* kTooManyAllowedPaths = "too many allowedPaths";

// The texts of "allowedPaths": the elements of an array in order, the
// values of an object in ascending order of their names (nlohmann keeps
// object members sorted), or a single text as the one element; none when the
// member is absent or null. False, with `paths` empty, for any other type or
// for a non-text element.
bool ReadAllowedPaths(const nlohmann::json& message, std::vector<std::string>& paths) {
    paths.clear();
    auto member = message.find("allowedPaths");
    if (member == message.end() || member->is_null()) return true;
    if (member->is_string()) {
        paths.push_back(member->get<std::string>());
        return true;
    }
    if (!member->is_array() && !member->is_object()) return false;
    for (const nlohmann::json& element : *member) {
        if (!element.is_string()) {
            paths.clear();
            return false;
        }
        paths.push_back(element.get<std::string>());
    }
    return true;
}

void RefuseSessionInit(PageConnection& connection, const std::string& error) {
    ReplyJson(connection, nlohmann::json{{"type", "session_ack"},
                                         {"result", "error"},
                                         {"error", error.empty() ? "token verification failed" : error}});
    LOG_WSS("session_init FAILED: %s", error.c_str());
}

// The origin binding of an accepted token: the refusal text, or "" when the
// session may be bound. The actual origin is the Origin header; only a
// connection that came without one is bound by the origin the message
// declares. A declared origin must be the actual one, so that no page can
// have another origin's runtime requests sent to it.
std::string OriginMismatch(const SessionRecord& record, const VerifyResult& token, const std::string& messageOrigin) {
    std::string actual = record.origin;
    const bool noHeader = actual == SessionRecord::kUnknownOrigin && !record.originTooLong;
    if (noHeader && !messageOrigin.empty()) actual = messageOrigin;
    // A header too long to keep named an origin nobody can check.
    const bool bound = token.type == TokenType::Signed && !token.origin.empty();
    if ((bound && NormalizeOrigin(token.origin) != NormalizeOrigin(actual)) || record.originTooLong) {
        LOG_WSS("session_init: origin mismatch token=[%s] actual=[%s]", token.origin.c_str(), actual.c_str());
        return "origin mismatch (token=" + token.origin + ", actual=" + actual + ")";
    }
    if (!messageOrigin.empty() && NormalizeOrigin(messageOrigin) != NormalizeOrigin(actual)) {
        LOG_WSS("session_init: origin mismatch message=[%s] actual=[%s]", messageOrigin.c_str(), actual.c_str());
        return "origin mismatch (message=" + messageOrigin + ", actual=" + actual + ")";
    }
    return {};
}

}  // namespace

void HandleSessionInit(PageConnection& connection, const nlohmann::json& message) {
    SessionRecord& record = connection.session();
    const std::string token = TextMember(message, "sessionToken", NulInText::Kept);
    const std::string messageOrigin = TextMember(message, "origin", NulInText::Kept);
    BrokerService& service = connection.service();
    DvCallbackProxy& proxy = service.proxy();
    const SessionId session = connection.sessionId();

    // A malformed or oversized allow-list refuses the whole message before
    // anything of the session changes.
    std::vector<std::string> allowedPaths;
    if (!ReadAllowedPaths(message, allowedPaths)) {
        RefuseSessionInit(connection, "invalid allowedPaths");
        return;
    }
    if (!proxy.AllowedPathsFit(session, allowedPaths)) {
        RefuseSessionInit(connection, kTooManyAllowedPaths);
        return;
    }

    const VerifyResult result = service.verifier().Verify(token);
    const std::string refusal =
        result.valid ? OriginMismatch(record, result, messageOrigin) : TokenRefusalText(result);
    if (!refusal.empty()) {
        RefuseSessionInit(connection, refusal);
        return;
    }
    // Each accepted session_init makes a folder: past the receiver's bounds
    // (folders on this connection, free inodes) it is refused like a token.
    if (const platform::Result<void> room = record.receiver.MayInitialize(); !room) {
        RefuseSessionInit(connection, room.error().text());
        return;
    }

    if (std::strcmp(record.origin, SessionRecord::kUnknownOrigin) == 0 && !record.originTooLong &&
        !messageOrigin.empty()) {
        record.SetOrigin(messageOrigin);
    }
    connection.Authenticate();
    proxy.SetAllowedOrigin(session, messageOrigin);
    for (const std::string& path : allowedPaths) proxy.AddAllowedPath(session, path);
    // Without its folder the session refuses each file_start with the reason.
    (void)record.receiver.Initialize();

    ReplyJson(connection, nlohmann::json{
                              {"type", "session_ack"}, {"result", "ok"}, {"pipeName", service.pipeServer().GetPipeName()}});
    LOG_WSS("session_init OK token=[%.8s...] type=[%s]", token.c_str(),
            result.type == TokenType::Signed ? "SIGNED" : "LEGACY");
}

void HandleSetAddParam(PageConnection& connection, const nlohmann::json& message) {
    const std::string data = TextMember(message, "data", NulInText::Kept);
    bool accepted = true;
    if (data.size() > kMaxAddParamLength) {
        LOG_WSS("set_add_param REJECTED: too long (%zu)", data.size());
        accepted = false;
    } else if (!data.empty() && (data.find('\0') != std::string::npos ||
                                 char_policy::strValidationCheck(data, char_policy::kParameterPolicy) != 0)) {
        // The policy check stops at a NUL byte; what follows it would reach
        // the runtime's command line unchecked, so a NUL refuses the text.
        LOG_WSS("set_add_param REJECTED: invalid chars in [%.50s...]", data.c_str());
        accepted = false;
    }
    SessionRecord& record = connection.session();
    if (accepted) {
        record.addParam = data;
        LOG_WSS("set_add_param len=[%zu]", data.size());
        return;
    }
    connection.Invalidate();
    record.addParam.clear();
    LOG_WSS("set_add_param: session invalidated (param validation failed)");
    ReplyJson(connection,
              nlohmann::json{{"type", "set_add_param_ack"}, {"result", "error"}, {"error", "invalid addParam"}});
}

void HandleCallbackResponse(PageConnection& connection, const nlohmann::json& message) {
    CallbackResponse response;
    response.requestId = TextMember(message, "requestId", NulInText::Kept);
    response.httpStatus = Int32Member(message, "httpStatus", BooleanAsNumber::Zero);
    response.body = TextMember(message, "body", NulInText::Kept);
    response.error = TextMember(message, "error", NulInText::Kept);
    // Only the page a request was sent to may answer it.
    if (connection.service().proxy().SetResponse(connection.sessionId(), response) ==
        DvCallbackProxy::Answer::NotSentToThisPage) {
        LOG_WSS("callback_response id=[%s] dropped: not sent to this page", response.requestId.c_str());
        return;
    }
    LOG_WSS("callback_response id=[%s] status=[%d]", response.requestId.c_str(), static_cast<int>(response.httpStatus));
}

void HandlePhase2Complete(PageConnection& connection, const nlohmann::json&) {
    LOG_WSS("phase2_complete: additional meta file received");
    SessionRecord& record = connection.session();
    const std::vector<ReceivedFile>& files = record.receiver.Files();
    if (files.empty() || !files.back().verified) {
        ReplyJson(connection,
                  nlohmann::json{{"type", "phase2_complete_ack"}, {"result", "error"}, {"error", "no verified meta file"}});
        LOG_WSS("phase2_complete: no verified file");
        return;
    }
    const std::string metaPath = files.back().path;
    connection.service().handoff().Publish(connection.sessionId(), metaPath);
    ReplyJson(connection, nlohmann::json{{"type", "phase2_complete_ack"}, {"result", "ok"}, {"localPath", metaPath}});
    LOG_WSS("phase2_complete: metaPath=[%s]", metaPath.c_str());
}
