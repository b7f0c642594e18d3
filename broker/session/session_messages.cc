// Session messages: session_init, set_add_param, callback_response and
// phase2_complete, plus the reply helpers every handler uses.
//
// The token verifier, the parameter policy and the runtime bridge are not
// part of this build yet, so session_init refuses every token (as the broker
// does without a verification key) and the others only log.
#include <libwebsockets.h>

#include "broker/foundation/log.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"

#define LOG_WSS(...) BrokerLog("callback_wss", "main", __LINE__, __VA_ARGS__)

void QueueReply(lws* wsi, SessionRecord& record, std::string text) {
    record.outgoing = std::move(text);
    lws_callback_on_writable(wsi);
}

bool SerializeMessage(const nlohmann::json& message, std::string& out) {
    try {
        out = message.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

namespace {

// A member read as text: absent reads as "", and so does a member of another type.
std::string TextMember(const nlohmann::json& message, const char* name) {
    auto member = message.find(name);
    if (member == message.end() || !member->is_string()) return {};
    return member->get<std::string>();
}

}  // namespace

void HandleSessionInit(lws* wsi, SessionRecord& record, const nlohmann::json& message) {
    record.sessionToken = TextMember(message, "sessionToken");
    LOG_WSS("session_init FAILED: %s", "");
    std::string reply;
    SerializeMessage({{"type", "session_ack"}, {"result", "error"}, {"error", "token verification failed"}}, reply);
    QueueReply(wsi, record, std::move(reply));
}

void HandleSetAddParam(lws*, SessionRecord&, const nlohmann::json&) {
    LOG_WSS("set_add_param: not available in this build");
}

void HandleCallbackResponse(lws*, SessionRecord&, const nlohmann::json& message) {
    auto status = message.find("httpStatus");
    int httpStatus = status != message.end() && status->is_number_integer() ? status->get<int>() : 0;
    LOG_WSS("callback_response id=[%s] status=[%d]", TextMember(message, "requestId").c_str(), httpStatus);
}

void HandlePhase2Complete(lws*, SessionRecord&, const nlohmann::json&) {
    LOG_WSS("phase2_complete: additional meta file received");
}
