// The handlers that callback_wss routes messages to. All run on the service
// thread inside a libwebsockets callback of the connection `wsi`.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "broker/foundation/log.h"
#include "broker/session/reply_queue.h"

struct lws;
struct SessionRecord;

// The handlers log as the protocol callback they serve.
#define LOG_WSS(...) BrokerLog("callback_wss", "main", __LINE__, __VA_ARGS__)

// Routes one whole text message (or one piece of a longer one) to the
// handler of its "type", or to the legacy envelope. Needs no connection when
// `wsi` is null: replies then only stay queued in record.outgoing.
void DispatchText(lws* wsi, SessionRecord& record, const std::string& text);

// Queues a message behind those not sent yet and asks for the connection's
// writeable turn. When the queue is full the message is dropped and the
// connection is closed.
void QueueMessage(lws* wsi, SessionRecord& record, OutgoingMessage message);
void QueueReply(lws* wsi, SessionRecord& record, std::string text);

// Ends the connection as soon as the service loop can; from now on nothing
// of the page's is handled or answered.
void DropConnection(lws* wsi, SessionRecord& record);

// Unsent replies that make no progress for BacklogLimits::kDrainSeconds end
// the connection: called when the first is queued and after each write,
// which re-arms the deadline, or clears it once none is left.
void KeepDrainDeadline(lws* wsi, SessionRecord& record);

// The page of `record` has gone (or is going): what it owned in the runtime
// bridge is withdrawn. Harmless when called again.
void EndSession(SessionRecord& record);

// Compact JSON with members in byte order and non-ASCII written as it is;
// nothing when a text in it is not valid UTF-8.
bool SerializeMessage(const nlohmann::json& message, std::string& out);

// QueueReply with `message` serialised as above; a text that is not valid
// UTF-8 is sent with U+FFFD in place of each invalid sequence.
void QueueJsonReply(lws* wsi, SessionRecord& record, const nlohmann::json& message);

// Session messages.
void HandleSessionInit(lws* wsi, SessionRecord& record, const nlohmann::json& message);
void HandleSetAddParam(lws* wsi, SessionRecord& record, const nlohmann::json& message);
void HandleCallbackResponse(lws* wsi, SessionRecord& record, const nlohmann::json& message);
void HandlePhase2Complete(lws* wsi, SessionRecord& record, const nlohmann::json& message);

// File upload and launch.
void HandleFileStart(lws* wsi, SessionRecord& record, const nlohmann::json& message);
void HandleFileEnd(lws* wsi, SessionRecord& record, const nlohmann::json& message);
void HandleTransferComplete(lws* wsi, SessionRecord& record, const nlohmann::json& message);
void HandleFileChunk(lws* wsi, SessionRecord& record, const unsigned char* data, std::size_t length);

// Everything else: the legacy command envelope.
void HandleLegacyMessage(lws* wsi, SessionRecord& record, const char* data, std::size_t length);
