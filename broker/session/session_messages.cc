// Session messages: session_init, set_add_param, callback_response and
// phase2_complete, plus the reply helpers every handler uses. Service thread
// only; the proxy, the meta hand-off and activeSession take their own locks.
#include <libwebsockets.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/meta_handoff.h"
#include "broker/bridge/pipe_server.h"
#include "broker/foundation/log.h"
#include "broker/session/active_session.h"
#include "broker/session/json_members.h"
#include "broker/session/message_handlers.h"
#include "broker/session/origin.h"
#include "broker/session/session_record.h"
#include "broker/trust/html_utile.h"
#include "broker/trust/token_verifier.h"

#define LOG_WSS(...) BrokerLog("callback_wss", "main", __LINE__, __VA_ARGS__)

void QueueReply(lws* wsi, SessionRecord& record, std::string text) {
    // A page that flooded the connection gets no more answers: it is being closed.
    if (record.outgoing.overflowed()) return;
    if (!record.outgoing.Push(std::move(text))) {
        LOG_WSS("Too many replies not sent (%zu): closing the connection (origin: %s)", record.outgoing.size(),
                record.origin);
        if (wsi != nullptr) lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
        return;
    }
    // Without a connection (the session fuzz target) the reply only stays queued.
    if (wsi != nullptr) lws_callback_on_writable(wsi);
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

// The texts of "allowedPaths": the elements of an array in order, the
// values of an object in ascending order of their names (nlohmann keeps
// object members sorted), or a single text as the one element; none when the
// member is absent. False, with `paths` empty, for any other type or for a
// non-text element.
bool ReadAllowedPaths(const nlohmann::json& message, std::vector<std::string>& paths) {
    paths.clear();
    auto member = message.find("allowedPaths");
    if (member == message.end()) return true;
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

}  // namespace

void HandleSessionInit(lws* wsi, SessionRecord& record, const nlohmann::json& message) {
    record.sessionToken = TextMember(message, "sessionToken");
    const std::string messageOrigin = TextMember(message, "origin");

    // A malformed allow-list refuses the whole message before anything of
    // the session changes.
    std::vector<std::string> allowedPaths;
    if (!ReadAllowedPaths(message, allowedPaths)) {
        RefuseSessionInit(wsi, record, "invalid allowedPaths");
        return;
    }

    VerifyResult result = DvTokenVerifier::Verify(record.sessionToken);

    // A token that names an origin binds the session to it. The actual origin
    // is the Origin header; only a connection that came without one is bound
    // by the origin the message declares.
    if (result.valid && result.type == TokenType::Signed && !result.origin.empty()) {
        std::string actual = record.origin;
        if (actual == SessionRecord::kUnknownOrigin && !messageOrigin.empty()) actual = messageOrigin;
        if (NormalizeOrigin(result.origin) != NormalizeOrigin(actual)) {
            result.valid = false;
            result.error = "origin mismatch (token=" + result.origin + ", actual=" + actual + ")";
            LOG_WSS("session_init: origin mismatch token=[%s] actual=[%s]", result.origin.c_str(), actual.c_str());
        }
    }
    if (!result.valid) {
        RefuseSessionInit(wsi, record, result.error);
        return;
    }

    record.sessionValid = true;
    record.authenticated = true;
    if (std::strcmp(record.origin, SessionRecord::kUnknownOrigin) == 0 && !messageOrigin.empty()) {
        const std::size_t length = std::min(messageOrigin.size(), SessionRecord::kOriginSize - 1);
        std::memcpy(record.origin, messageOrigin.data(), length);
        record.origin[length] = '\0';
    }
    SetActiveSession(wsi);
    DvCallbackProxy& proxy = TheCallbackProxy();
    proxy.SetAllowedOrigin(messageOrigin);
    for (const std::string& path : allowedPaths) proxy.AddAllowedPath(path);
    record.receiver.Initialize();

    QueueJsonReply(
        wsi, record,
        nlohmann::json{{"type", "session_ack"}, {"result", "ok"}, {"pipeName", ThePipeServer().GetPipeName()}});
    LOG_WSS("session_init OK token=[%.8s...] type=[%s]", record.sessionToken.c_str(),
            result.type == TokenType::Signed ? "SIGNED" : "LEGACY");
}

void HandleSetAddParam(lws* wsi, SessionRecord& record, const nlohmann::json& message) {
    const std::string data = TextMember(message, "data");
    bool accepted = true;
    if (data.size() > kMaxAddParamLength) {
        LOG_WSS("set_add_param REJECTED: too long (%zu)", data.size());
        accepted = false;
    } else if (!data.empty() && (data.find('\0') != std::string::npos ||
                                 DvHtmlUtile::strValidationCheck(data, DvHtmlUtile::kParameterPolicy) != 0)) {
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

void HandleCallbackResponse(lws*, SessionRecord&, const nlohmann::json& message) {
    CallbackResponse response;
    response.requestId = TextMember(message, "requestId");
    response.httpStatus = Int32Member(message, "httpStatus");
    response.body = TextMember(message, "body");
    response.error = TextMember(message, "error");
    TheCallbackProxy().SetResponse(response);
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
    TheMetaHandoff().Publish(record.metaPath);
    QueueJsonReply(wsi, record,
                   nlohmann::json{{"type", "phase2_complete_ack"}, {"result", "ok"}, {"localPath", record.metaPath}});
    LOG_WSS("phase2_complete: metaPath=[%s]", record.metaPath.c_str());
}
