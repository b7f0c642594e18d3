// Session messages: session_init, set_add_param, callback_response and
// phase2_complete, plus the reply helpers every handler uses. Service thread
// only; the proxy, the meta hand-off and the router take their own locks.
#include <libwebsockets.h>

#include <algorithm>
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

void QueueReply(lws* wsi, SessionRecord& record, std::string text) {
    QueueMessage(wsi, record, OutgoingMessage{std::move(text)});
}

void QueueMessage(lws* wsi, SessionRecord& record, OutgoingMessage message) {
    // A page that flooded the connection gets no more answers: it is being closed.
    if (record.dropping) return;
    if (!record.outgoing.Push(std::move(message))) {
        LOG_WSS("Too many replies not sent (%zu): closing the connection (origin: %s)", record.outgoing.size(),
                record.origin);
        DropConnection(wsi, record);
        return;
    }
    // Without a connection (the session fuzz target) the reply only stays queued.
    if (wsi == nullptr) return;
    if (record.outgoing.size() == 1) KeepDrainDeadline(wsi, record);
    lws_callback_on_writable(wsi);
}

void DropConnection(lws* wsi, SessionRecord& record) {
    record.dropping = true;
    if (wsi != nullptr) lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
}

void KeepDrainDeadline(lws* wsi, SessionRecord& record) {
    // A connection being dropped keeps the library's immediate time-out.
    if (record.dropping) return;
    if (record.outgoing.empty()) {
        lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
    } else {
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, BacklogLimits::kDrainSeconds);
    }
}

void EndSession(SessionRecord& record) {
    if (record.service == nullptr || !record.sessionBegun) return;
    record.sessionBegun = false;
    record.service->EndSession(record.sessionId);
}

bool SerializeMessage(const nlohmann::json& message, std::string& out) {
    try {
        out = message.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

void QueueJsonReply(lws* wsi, SessionRecord& record, const nlohmann::json& message) {
    std::string text;
    if (!SerializeMessage(message, text)) {
        // A reply may quote bytes the page sent outside JSON (an origin
        // mismatch quotes the Origin header), and those need not be UTF-8.
        // Rather than leave the page without an answer, such a reply goes out
        // with each invalid byte sequence replaced by U+FFFD.
        text = message.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    }
    QueueReply(wsi, record, std::move(text));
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

void RefuseSessionInit(lws* wsi, SessionRecord& record, const std::string& error) {
    QueueJsonReply(wsi, record,
                   nlohmann::json{{"type", "session_ack"},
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

void HandleSessionInit(lws* wsi, SessionRecord& record, const nlohmann::json& message) {
    record.sessionToken = TextMember(message, "sessionToken", NulInText::Kept);
    const std::string messageOrigin = TextMember(message, "origin", NulInText::Kept);
    BrokerService& service = *record.service;
    DvCallbackProxy& proxy = service.proxy();

    // A malformed or oversized allow-list refuses the whole message before
    // anything of the session changes.
    std::vector<std::string> allowedPaths;
    if (!ReadAllowedPaths(message, allowedPaths)) {
        RefuseSessionInit(wsi, record, "invalid allowedPaths");
        return;
    }
    if (!proxy.AllowedPathsFit(record.sessionId, allowedPaths)) {
        RefuseSessionInit(wsi, record, kTooManyAllowedPaths);
        return;
    }

    const VerifyResult result = service.verifier().Verify(record.sessionToken);
    const std::string refusal =
        result.valid ? OriginMismatch(record, result, messageOrigin) : TokenRefusalText(result);
    if (!refusal.empty()) {
        RefuseSessionInit(wsi, record, refusal);
        return;
    }
    // Each accepted session_init makes a folder: past the receiver's bounds
    // (folders on this connection, free inodes) it is refused like a token.
    if (const platform::Result<void> room = record.receiver.MayInitialize(); !room) {
        RefuseSessionInit(wsi, record, room.error().text());
        return;
    }

    record.sessionValid = true;
    record.authenticated = true;
    if (std::strcmp(record.origin, SessionRecord::kUnknownOrigin) == 0 && !record.originTooLong &&
        !messageOrigin.empty()) {
        const std::size_t length = std::min(messageOrigin.size(), SessionRecord::kOriginSize - 1);
        std::memcpy(record.origin, messageOrigin.data(), length);
        record.origin[length] = '\0';
    }
    ++record.sessionNumber;
    service.BeginSession(record.sessionId, wsi);
    record.sessionBegun = true;
    proxy.SetAllowedOrigin(record.sessionId, messageOrigin);
    for (const std::string& path : allowedPaths) proxy.AddAllowedPath(record.sessionId, path);
    // Without its folder the session refuses each file_start with the reason.
    (void)record.receiver.Initialize();

    QueueJsonReply(
        wsi, record,
        nlohmann::json{{"type", "session_ack"}, {"result", "ok"}, {"pipeName", service.pipeServer().GetPipeName()}});
    LOG_WSS("session_init OK token=[%.8s...] type=[%s]", record.sessionToken.c_str(),
            result.type == TokenType::Signed ? "SIGNED" : "LEGACY");
}

void HandleSetAddParam(lws* wsi, SessionRecord& record, const nlohmann::json& message) {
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
    if (accepted) {
        record.addParam = data;
        LOG_WSS("set_add_param len=[%zu]", data.size());
        return;
    }
    record.sessionValid = false;
    record.addParam.clear();
    LOG_WSS("set_add_param: session invalidated (param validation failed)");
    QueueJsonReply(wsi, record,
                   nlohmann::json{{"type", "set_add_param_ack"}, {"result", "error"}, {"error", "invalid addParam"}});
}

void HandleCallbackResponse(lws*, SessionRecord& record, const nlohmann::json& message) {
    CallbackResponse response;
    response.requestId = TextMember(message, "requestId", NulInText::Kept);
    response.httpStatus = Int32Member(message, "httpStatus", BooleanAsNumber::Zero);
    response.body = TextMember(message, "body", NulInText::Kept);
    response.error = TextMember(message, "error", NulInText::Kept);
    // Only the page a request was sent to may answer it.
    if (record.service->proxy().SetResponse(record.sessionId, response) ==
        DvCallbackProxy::Answer::NotSentToThisPage) {
        LOG_WSS("callback_response id=[%s] dropped: not sent to this page", response.requestId.c_str());
        return;
    }
    LOG_WSS("callback_response id=[%s] status=[%d]", response.requestId.c_str(), static_cast<int>(response.httpStatus));
}

void HandlePhase2Complete(lws* wsi, SessionRecord& record, const nlohmann::json&) {
    LOG_WSS("phase2_complete: additional meta file received");
    const std::vector<ReceivedFile>& files = record.receiver.Files();
    if (files.empty() || !files.back().verified) {
        QueueJsonReply(
            wsi, record,
            nlohmann::json{{"type", "phase2_complete_ack"}, {"result", "error"}, {"error", "no verified meta file"}});
        LOG_WSS("phase2_complete: no verified file");
        return;
    }
    record.metaPath = files.back().path;
    record.service->handoff().Publish(record.sessionId, record.metaPath);
    QueueJsonReply(wsi, record,
                   nlohmann::json{{"type", "phase2_complete_ack"}, {"result", "ok"}, {"localPath", record.metaPath}});
    LOG_WSS("phase2_complete: metaPath=[%s]", record.metaPath.c_str());
}
