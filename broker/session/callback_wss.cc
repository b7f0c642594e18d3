// callback_wss: the frame of every connection. Runs on the service thread only.
// It returns 0 for every reason and outcome, except that a plain HTTPS request
// (no WebSocket) is answered at once (a short note for "/", 404 otherwise) and
// its connection ended.
//
// What the page sends goes through page_input.h, which holds it back while
// the page's replies are over their budget. Everything bound for a page
// leaves through its session's reply queue, one frame per writeable turn: the replies of its handlers, and what the
// runtime bridge posts to the mailbox (relayed requests, closing notices,
// the runtime's end), which LWS_CALLBACK_EVENT_WAIT_CANCELLED moves to the
// session it belongs to.
#include "broker/session/callback_wss.h"

#include <libwebsockets.h>

#include <cstring>
#include <string>
#include <new>
#include <string_view>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/page_mailbox.h"
#include "broker/foundation/log.h"
#include "broker/session/backlog_limits.h"
#include "broker/session/broker_service.h"
#include "broker/session/connection_admission.h"
#include "broker/session/message_handlers.h"
#include "broker/session/page_input.h"
#include "broker/session/root_page.h"
#include "broker/session/session_record.h"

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
    record->service = ServiceOf(wsi);
    if (record->service != nullptr) {
        if (record->sessionId == kNoSession) record->sessionId = record->service->NewSessionId();
        record->outgoing.CountInto(&record->service->backlogTally());
        record->waiting.CountInto(&record->service->backlogTally());
    }
    char origin[SessionRecord::kOriginSize] = {};
    int copied = lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    if (copied <= 0) {
        std::strcpy(record->origin, SessionRecord::kUnknownOrigin);
        // Present but longer than the area: not the same as no header.
        record->originTooLong = lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) > 0;
    } else {
        std::memcpy(record->origin, origin, sizeof origin);
        record->origin[SessionRecord::kOriginSize - 1] = '\0';
    }
}

void OnEstablished(SessionRecord& record) {
    LOG_WSS("Client connected (origin: %s)", record.origin);
    record.authenticated = false;
    record.sessionValid = false;
    record.launchStarted = false;
    record.metaPath.clear();
}

// One frame per turn: the oldest message still worth sending. A relayed
// request whose waiter has given up meanwhile is dropped unsent. Then what
// the page sent while its replies were over their budget may go on.
void OnWriteable(lws* wsi, SessionRecord& record) {
    while (!record.outgoing.empty()) {
        OutgoingMessage message = record.outgoing.PopMessage();
        if (message.kind == OutgoingMessage::Kind::CallbackRequest &&
            (record.service == nullptr || !record.service->proxy().DequeueRequest(record.sessionId, message.requestId))) {
            continue;
        }
        WriteText(wsi, message.text);
        switch (message.kind) {
        case OutgoingMessage::Kind::Reply:
            LOG_WSS("Sent: %s", message.text.c_str());
            break;
        case OutgoingMessage::Kind::CallbackRequest:
            LOG_WSS("Sent: callback_request id=[%s]", message.requestId.c_str());
            break;
        case OutgoingMessage::Kind::ExeTerminated:
            LOG_WSS("Sent: exe_terminated");
            break;
        case OutgoingMessage::Kind::ExeClosingNotice:
            LOG_WSS("Sent: exe_terminated (from pipe)");
            break;
        }
        break;
    }
    KeepDrainDeadline(wsi, record);
    HandleWaitingInput(wsi, record);
    if (!record.outgoing.empty()) lws_callback_on_writable(wsi);
}

// What the mailbox holds, each to the session it is addressed to; what
// belongs to a session that has gone is dropped.
void DeliverMail(BrokerService& service) {
    constexpr const char* kExeTerminated = R"({"type":"exe_terminated"})";
    for (PageEvent& event : service.mailbox().TakeAll()) {
        lws* connection = service.ConnectionOf(event.session);
        SessionRecord* record = connection != nullptr ? RecordOf(lws_wsi_user(connection)) : nullptr;
        switch (event.kind) {
        case PageEvent::Kind::CallbackRequest: {
            if (record == nullptr) {
                LOG_WSS("callback_request id=[%s] dropped: its page has gone", event.request.requestId.c_str());
                break;
            }
            const CallbackRequest& request = event.request;
            const nlohmann::json message = {
                {"type", "callback_request"}, {"requestId", request.requestId}, {"url", request.url},
                {"method", request.method},   {"body", request.body},           {"contentType", request.contentType},
            };
            std::string text;
            if (!SerializeMessage(message, text)) {
                LOG_WSS("callback_request id=[%s] dropped: not valid UTF-8", request.requestId.c_str());
                break;
            }
            QueueMessage(connection, *record,
                         OutgoingMessage{std::move(text), OutgoingMessage::Kind::CallbackRequest, request.requestId});
            break;
        }
        case PageEvent::Kind::ClosingNotice:
        case PageEvent::Kind::RuntimeEnded: {
            // The page hears of the runtime's end the same way, whoever told of it.
            const bool fromPipe = event.kind == PageEvent::Kind::ClosingNotice;
            if (record == nullptr) {
                LOG_WSS("%s dropped: its page has gone", fromPipe ? "exe_closing" : "exe_terminated");
                break;
            }
            QueueMessage(connection, *record,
                         OutgoingMessage{kExeTerminated, fromPipe ? OutgoingMessage::Kind::ExeClosingNotice
                                                                  : OutgoingMessage::Kind::ExeTerminated});
            break;
        }
        }
    }
}

void OnClosed(SessionRecord& record) {
    LOG_WSS("Client disconnected (origin: %s)", record.origin);
    EndSession(record);
    if (record.authenticated) record.receiver.Cleanup();
}

}  // namespace

BrokerService* ServiceOf(lws* wsi) { return static_cast<BrokerService*>(lws_context_user(lws_get_context(wsi))); }

int callback_wss(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, std::size_t len) {
    if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
        if (BrokerService* service = ServiceOf(wsi)) {
            DeliverMail(*service);
            AdoptHandedConnections(*service, lws_get_vhost(wsi));
        }
        return 0;
    }
    if (reason == LWS_CALLBACK_FILTER_NETWORK_CONNECTION) {
        // Before TLS: a connection of another user is closed unanswered.
        return AdmitNetworkConnection(wsi, user) ? 0 : -1;
    }
    if (reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION) {
        OnFilter(wsi, user);
        return 0;
    }
    if (reason == LWS_CALLBACK_WSI_DESTROY) {
        // Also for connections that never reached CLOSED: nothing of theirs
        // may stay active.
        if (SessionRecord* record = RecordOf(user)) EndSession(*record);
        DestroyRecord(user);
        return 0;
    }
    if (reason == LWS_CALLBACK_HTTP) {
        // A request that is not a WebSocket upgrade gets its answer at once
        // rather than an open connection that hangs until the library's
        // time-out. The broker serves no pages; only its root answers, with
        // a short note on the certificate it serves, for the user who opened
        // it to accept the certificate or to see which stores trust it.
        const bool root = in != nullptr && std::strcmp(static_cast<const char*>(in), "/") == 0;
        if (root) {
            BrokerService* service = ServiceOf(wsi);
            return AnswerRootPage(wsi, service != nullptr ? TrustPageBody(service->trustReport().Get()) : "");
        }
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
        ReceiveFromPage(wsi, *record, static_cast<const char*>(in), in != nullptr ? len : 0);
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        OnWriteable(wsi, *record);
        break;
    case LWS_CALLBACK_CLOSED:
        OnClosed(*record);
        break;
    default:
        break;
    }
    return 0;
}

const lws_protocols* BrokerProtocols() {
    static const lws_protocols protocols[] = {
        {kBrokerProtocolName, callback_wss, sizeof(SessionSlot), BacklogLimits::kTextMessageBytes, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    return protocols;
}
