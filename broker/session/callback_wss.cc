// callback_wss: the frame of every connection. Runs on the service thread only.
// It returns 0 for every reason and outcome, except that a plain HTTPS request
// (no WebSocket) is answered 404 and its connection ended.
#include "broker/session/callback_wss.h"

#include <libwebsockets.h>

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "broker/foundation/log.h"
#include "broker/session/active_session.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"

#define LOG_WSS(...) BrokerLog("callback_wss", "main", __LINE__, __VA_ARGS__)

SessionRecord* RecordOf(void* user) {
    if (user == nullptr) return nullptr;
    auto* slot = static_cast<SessionSlot*>(user);
    if (slot->mark != SessionSlot::kConstructed) return nullptr;
    return std::launder(reinterpret_cast<SessionRecord*>(slot->storage));
}

SessionRecord* ConstructRecord(void* user) {
    if (user == nullptr) return nullptr;
    auto* slot = static_cast<SessionSlot*>(user);
    if (slot->mark != SessionSlot::kConstructed) {
        new (slot->storage) SessionRecord();
        slot->mark = SessionSlot::kConstructed;
    }
    return RecordOf(user);
}

void DestroyRecord(void* user) {
    SessionRecord* record = RecordOf(user);
    if (record == nullptr) return;
    record->~SessionRecord();
    static_cast<SessionSlot*>(user)->mark = 0;
}

namespace {

using MessageHandler = void (*)(lws*, SessionRecord&, const nlohmann::json&);

struct Route {
    std::string_view type;
    MessageHandler handler;
    bool needsSession;  // authenticated and sessionValid
};

// In the order in which the types are compared.
constexpr Route kRoutes[] = {
    {"session_init", HandleSessionInit, false},
    {"set_add_param", HandleSetAddParam, false},
    {"file_start", HandleFileStart, true},
    {"file_end", HandleFileEnd, true},
    {"transfer_complete", HandleTransferComplete, true},
    {"callback_response", HandleCallbackResponse, false},
    {"phase2_complete", HandlePhase2Complete, true},
};

}  // namespace

// One whole text message (or one 50000-byte piece of a longer one).
void DispatchText(lws* wsi, SessionRecord& record, const std::string& text) {
    if (!text.empty() && text.front() == '{') {
        nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (message.is_object()) {
            auto type = message.find("type");
            if (type != message.end() && type->is_string()) {
                const std::string& name = type->get_ref<const std::string&>();
                for (const Route& route : kRoutes) {
                    if (name != route.type) continue;
                    if (!route.needsSession || (record.authenticated && record.sessionValid)) {
                        route.handler(wsi, record, message);
                        return;
                    }
                    break;
                }
            }
        }
    }
    HandleLegacyMessage(wsi, record, text.data(), text.size());
}

namespace {

void WriteText(lws* wsi, std::string_view text) {
    std::vector<unsigned char> buffer(LWS_PRE + text.size());
    std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
    // A failed write is not detected here; libwebsockets closes a broken connection.
    lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
}

void OnFilter(lws* wsi, void* user) {
    SessionRecord* record = ConstructRecord(user);
    if (record == nullptr) return;
    record->outgoing.Clear();
    char origin[SessionRecord::kOriginSize] = {};
    int copied = lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    if (copied <= 0) {
        std::strcpy(record->origin, SessionRecord::kUnknownOrigin);
    } else {
        std::memcpy(record->origin, origin, sizeof origin);
        record->origin[SessionRecord::kOriginSize - 1] = '\0';
    }
}

void OnEstablished(SessionRecord& record) {
    LOG_WSS("Client connected (origin: %s)", record.origin);
    record.authenticated = false;
    record.sessionValid = false;
    record.runtimeSignals->exeTerminated.store(false);
    record.launchStarted = false;
    record.metaPath.clear();
}

void OnReceive(lws* wsi, SessionRecord& record, const char* data, std::size_t length) {
    if (lws_frame_is_binary(wsi)) {
        if (record.authenticated && record.sessionValid &&
            record.receiver.GetState() == DvFileReceiver::State::Receiving) {
            HandleFileChunk(wsi, record, reinterpret_cast<const unsigned char*>(data), length);
        }
        return;
    }
    // libwebsockets hands a message over in pieces of at most one read; gather
    // them so that a message up to the receive buffer's size is handled whole,
    // and a longer one in pieces of that size.
    while (length > 0) {
        std::size_t room = SessionRecord::kMaxTextMessage - record.pendingText.size();
        std::size_t take = length < room ? length : room;
        record.pendingText.append(data, take);
        data += take;
        length -= take;
        if (record.pendingText.size() == SessionRecord::kMaxTextMessage) {
            std::string piece = std::move(record.pendingText);
            record.pendingText.clear();
            DispatchText(wsi, record, piece);
        }
    }
    if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        // An empty remainder after a full piece is not a message of its own,
        // unless the whole message was empty.
        bool wholeMessageEmpty = lws_is_first_fragment(wsi) && record.pendingText.empty();
        if (!record.pendingText.empty() || wholeMessageEmpty) {
            std::string message = std::move(record.pendingText);
            record.pendingText.clear();
            DispatchText(wsi, record, message);
        }
    }
}

void OnWriteable(lws* wsi, SessionRecord& record) {
    if (!record.outgoing.empty()) {
        const std::string text = record.outgoing.Pop();
        WriteText(wsi, text);
        LOG_WSS("Sent: %s", text.c_str());
        if (!record.outgoing.empty()) lws_callback_on_writable(wsi);
    }
    if (record.runtimeSignals->exeTerminated.exchange(false)) {
        WriteText(wsi, R"({"type":"exe_terminated"})");
        LOG_WSS("Sent: exe_terminated");
    }
    if (!record.authenticated) return;
    CallbackRequest request;
    if (!TheCallbackProxy().DequeueRequest(request)) return;
    if (request.method == "CLOSE") {
        WriteText(wsi, R"({"type":"exe_terminated"})");
        LOG_WSS("Sent: exe_terminated (from pipe)");
    } else {
        nlohmann::json message = {
            {"type", "callback_request"}, {"requestId", request.requestId}, {"url", request.url},
            {"method", request.method},   {"body", request.body},           {"contentType", request.contentType},
        };
        std::string text;
        if (SerializeMessage(message, text)) {
            WriteText(wsi, text);
            LOG_WSS("Sent: callback_request id=[%s]", request.requestId.c_str());
        } else {
            LOG_WSS("callback_request id=[%s] dropped: not valid UTF-8", request.requestId.c_str());
        }
    }
    lws_callback_on_writable(wsi);
}

void OnClosed(lws* wsi, SessionRecord& record) {
    LOG_WSS("Client disconnected (origin: %s)", record.origin);
    ClearActiveSessionIf(wsi);
    if (record.authenticated) record.receiver.Cleanup();
}

}  // namespace

int callback_wss(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, std::size_t len) {
    if (reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION) {
        OnFilter(wsi, user);
        return 0;
    }
    if (reason == LWS_CALLBACK_WSI_DESTROY) {
        DestroyRecord(user);
        return 0;
    }
    if (reason == LWS_CALLBACK_HTTP) {
        // A request that is not a WebSocket upgrade: the broker serves no
        // pages, so it gets a clear 404 at once rather than an open
        // connection that hangs until the library's time-out.
        if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr) != 0) return -1;
        return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
    }
    // For the library's other reasons `user` may be something else entirely
    // (or nothing), so the record is looked for only where it can be.
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
    case LWS_CALLBACK_RECEIVE:
    case LWS_CALLBACK_SERVER_WRITEABLE:
    case LWS_CALLBACK_CLOSED:
        break;
    default:
        return 0;
    }
    SessionRecord* record = RecordOf(user);
    if (record == nullptr) return 0;
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        OnEstablished(*record);
        break;
    case LWS_CALLBACK_RECEIVE:
        OnReceive(wsi, *record, static_cast<const char*>(in), in != nullptr ? len : 0);
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        OnWriteable(wsi, *record);
        break;
    case LWS_CALLBACK_CLOSED:
        OnClosed(wsi, *record);
        break;
    default:
        break;
    }
    return 0;
}

const lws_protocols* BrokerProtocols() {
    static const lws_protocols protocols[] = {
        {kBrokerProtocolName, callback_wss, sizeof(SessionSlot), kReceiveBufferSize, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    return protocols;
}
