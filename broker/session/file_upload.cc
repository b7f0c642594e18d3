// File upload and runtime launch. A session cannot be authenticated in this
// build (see session_messages.cc), so these handlers are never reached yet.
#include "broker/foundation/log.h"
#include "broker/session/message_handlers.h"

#define LOG_WSS(...) BrokerLog("callback_wss", "main", __LINE__, __VA_ARGS__)

void HandleFileStart(lws*, SessionRecord&, const nlohmann::json&) { LOG_WSS("file_start: not available in this build"); }

void HandleFileEnd(lws*, SessionRecord&, const nlohmann::json&) { LOG_WSS("file_end: not available in this build"); }

void HandleTransferComplete(lws*, SessionRecord&, const nlohmann::json&) {
    LOG_WSS("transfer_complete: not available in this build");
}

void HandleFileChunk(lws*, SessionRecord&, const unsigned char*, std::size_t) {}
