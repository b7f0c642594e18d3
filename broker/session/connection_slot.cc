#include "broker/session/connection_slot.h"

#include <libwebsockets.h>

#include <cstring>
#include <memory>
#include <new>

#include "broker/session/broker_service.h"

int WriteTextFrame(lws* wsi, unsigned char* payload, std::size_t length) {
    return lws_write(wsi, payload, length, LWS_WRITE_TEXT);
}

void LwsTransport::AskToWrite() { lws_callback_on_writable(wsi_); }

void LwsTransport::ArmDrainDeadline(int seconds) { lws_set_timeout(wsi_, PENDING_TIMEOUT_USER_OK, seconds); }

void LwsTransport::ClearDrainDeadline() { lws_set_timeout(wsi_, NO_PENDING_TIMEOUT, 0); }

void LwsTransport::CloseSoon() { lws_set_timeout(wsi_, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC); }

int LwsTransport::WriteText(std::string_view text) {
    // lws_write frames the payload in the LWS_PRE bytes before it. The room
    // is left uninitialised: all of it is written before it is read.
    const std::unique_ptr<unsigned char[]> buffer = std::make_unique_for_overwrite<unsigned char[]>(LWS_PRE + text.size());
    std::memcpy(buffer.get() + LWS_PRE, text.data(), text.size());
    return writeFrame_(wsi_, buffer.get() + LWS_PRE, text.size());
}

namespace {

NetworkConnection* NetworkConnectionIn(void* user) {
    // libwebsockets passes no memory for some connections (see the header).
    if (user == nullptr) return nullptr;
    auto* slot = static_cast<SessionSlot*>(user);
    if (slot->mark != SessionSlot::kConstructed) return nullptr;
    return std::launder(reinterpret_cast<NetworkConnection*>(slot->storage));
}

}  // namespace

Connection* ConnectionIn(void* user) {
    NetworkConnection* network = NetworkConnectionIn(user);
    return network != nullptr ? &network->connection : nullptr;
}

Connection* BuildConnection(void* user, lws* wsi, BrokerService& service) {
    // Without per-session memory there is nothing to build in (see the header).
    if (user == nullptr) return nullptr;
    auto* slot = static_cast<SessionSlot*>(user);
    if (slot->mark != SessionSlot::kConstructed) {
        new (slot->storage) NetworkConnection(wsi, service, service.frameWriter());
        slot->mark = SessionSlot::kConstructed;
    }
    return ConnectionIn(user);
}

void DestroyConnection(void* user) {
    NetworkConnection* network = NetworkConnectionIn(user);
    if (network == nullptr) return;
    network->~NetworkConnection();
    static_cast<SessionSlot*>(user)->mark = 0;
}
