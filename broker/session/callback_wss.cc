// callback_wss: the frame of every connection. Runs on the service thread only.
// It returns 0 for every reason and outcome, except that a plain HTTPS request
// (no WebSocket) is answered at once (a short note for "/", 404 otherwise) and
// its connection ended, and that a writeable turn whose frame did not go out
// whole returns -1, which closes the connection.
//
// Each page's connection is a Connection (connection.h), built in the
// connection's per-session memory (connection_slot.h): it holds back what
// the page sends while the page's replies are over their budget, and
// everything bound for the page leaves through its reply queue, one frame
// per writeable turn: the replies of its handlers, and what the runtime
// bridge posts to the mailbox (relayed requests, closing notices, the
// runtime's end), which LWS_CALLBACK_EVENT_WAIT_CANCELLED moves to the
// connection it belongs to.
#include "broker/session/callback_wss.h"

#include <libwebsockets.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "broker/bridge/page_mailbox.h"
#include "broker/foundation/log.h"
#include "broker/session/backlog_limits.h"
#include "broker/session/broker_service.h"
#include "broker/session/connection.h"
#include "broker/session/connection_admission.h"
#include "broker/session/connection_slot.h"
#include "broker/session/message_handlers.h"
#include "broker/session/root_page.h"
#include "broker/session/session_record.h"

namespace {

using MessageHandler = void (*)(PageConnection&, const nlohmann::json&);

struct Route {
    std::string_view type;
    MessageHandler handler;
    bool needsSession;  // handled only when Authenticated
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
void DispatchText(PageConnection& connection, const std::string& text) {
    if (!text.empty() && text.front() == '{') {
        nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (message.is_object()) {
            auto type = message.find("type");
            if (type != message.end() && type->is_string()) {
                const std::string& name = type->get_ref<const std::string&>();
                for (const Route& route : kRoutes) {
                    if (name != route.type) continue;
                    if (!route.needsSession || connection.state() == ConnectionState::Authenticated) {
                        route.handler(connection, message);
                        return;
                    }
                    break;
                }
            }
        }
    }
    HandleLegacyMessage(connection, text.data(), text.size());
}

namespace {

void OnFilter(lws* wsi, void* user, BrokerService& service) {
    Connection* connection = BuildConnection(user, wsi, service);
    // No per-session memory: nothing of the connection can be kept.
    if (connection == nullptr) return;
    SessionRecord& record = connection->session();
    char origin[SessionRecord::kOriginSize] = {};
    int copied = lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    if (copied <= 0) {
        record.SetOrigin(SessionRecord::kUnknownOrigin);
        // Present but longer than the area: not the same as no header.
        record.originTooLong = lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) > 0;
    } else {
        record.SetOrigin(std::string_view(origin, static_cast<std::size_t>(copied)));
    }
}

// Where the piece of LWS_CALLBACK_RECEIVE stands in its frame.
ReceivedPiece PieceOf(lws* wsi) {
    ReceivedPiece piece;
    piece.binary = lws_frame_is_binary(wsi) != 0;
    if (!piece.binary) {
        piece.first = lws_is_first_fragment(wsi) != 0;
        piece.last = lws_is_final_fragment(wsi) != 0 && lws_remaining_packet_payload(wsi) == 0;
    }
    return piece;
}

// What the mailbox holds, each to the session it is addressed to; what
// belongs to a session that has gone is dropped.
void DeliverMail(BrokerService& service) {
    constexpr const char* kExeTerminated = R"({"type":"exe_terminated"})";
    for (PageEvent& event : service.mailbox().TakeAll()) {
        const std::optional<std::reference_wrapper<Connection>> connection = service.ConnectionOf(event.session);
        switch (event.kind) {
        case PageEvent::Kind::CallbackRequest: {
            if (!connection) {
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
            connection->get().Send(
                OutgoingMessage{std::move(text), OutgoingMessage::Kind::CallbackRequest, request.requestId});
            break;
        }
        case PageEvent::Kind::ClosingNotice:
        case PageEvent::Kind::RuntimeEnded: {
            // The page hears of the runtime's end the same way, whoever told of it.
            const bool fromPipe = event.kind == PageEvent::Kind::ClosingNotice;
            if (!connection) {
                LOG_WSS("%s dropped: its page has gone", fromPipe ? "exe_closing" : "exe_terminated");
                break;
            }
            connection->get().Send(OutgoingMessage{
                kExeTerminated, fromPipe ? OutgoingMessage::Kind::ExeClosingNotice : OutgoingMessage::Kind::ExeTerminated});
            break;
        }
        }
    }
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
        // A context made without the service has no session to give it.
        BrokerService* service = ServiceOf(wsi);
        if (service == nullptr) return -1;
        OnFilter(wsi, user, *service);
        return 0;
    }
    if (reason == LWS_CALLBACK_WSI_DESTROY) {
        // Also for connections that never reached CLOSED: nothing of theirs
        // may stay active.
        // The Connection ends its session as it goes.
        DestroyConnection(user);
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
    // (or nothing), so the connection is looked for only where it can be.
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
    case LWS_CALLBACK_RECEIVE:
    case LWS_CALLBACK_SERVER_WRITEABLE:
    case LWS_CALLBACK_CLOSED:
        break;
    default:
        return 0;
    }
    // A connection whose memory the filter callback never saw has no
    // Connection (connection_slot.h).
    Connection* connection = ConnectionIn(user);
    if (connection == nullptr) return 0;
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        connection->Established();
        break;
    case LWS_CALLBACK_RECEIVE:
        connection->Receive(static_cast<const char*>(in), in != nullptr ? len : 0, PieceOf(wsi));
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        // A frame the connection did not take whole closes it.
        return connection->WriteableTurn() ? 0 : -1;
    case LWS_CALLBACK_CLOSED:
        connection->Closed();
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
