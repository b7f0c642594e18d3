// The handlers that a Connection routes the page's messages to. All run on
// the service thread, inside a libwebsockets callback of the connection (or
// in-process, over a connection without a network).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "broker/foundation/log.h"
#include "broker/session/page_connection.h"

// The handlers log as the protocol callback they serve.
#define LOG_WSS(...) BrokerLog("callback_wss", "main", __LINE__, __VA_ARGS__)

// Routes one whole text message (or one piece of a longer one) to the
// handler of its "type", or to the legacy envelope.
void DispatchText(PageConnection& connection, const std::string& text);

// Compact JSON with members in byte order and non-ASCII written as it is;
// nothing when a text in it is not valid UTF-8.
bool SerializeMessage(const nlohmann::json& message, std::string& out);

// connection.Reply with `message` serialised as above; a text that is not
// valid UTF-8 is sent with U+FFFD in place of each invalid sequence.
void ReplyJson(PageConnection& connection, const nlohmann::json& message);

// Session messages.
void HandleSessionInit(PageConnection& connection, const nlohmann::json& message);
void HandleSetAddParam(PageConnection& connection, const nlohmann::json& message);
void HandleCallbackResponse(PageConnection& connection, const nlohmann::json& message);
void HandlePhase2Complete(PageConnection& connection, const nlohmann::json& message);

// File upload and launch.
void HandleFileStart(PageConnection& connection, const nlohmann::json& message);
void HandleFileEnd(PageConnection& connection, const nlohmann::json& message);
void HandleTransferComplete(PageConnection& connection, const nlohmann::json& message);
void HandleFileChunk(PageConnection& connection, const unsigned char* data, std::size_t length);

// Everything else: the legacy command envelope.
void HandleLegacyMessage(PageConnection& connection, const char* data, std::size_t length);
