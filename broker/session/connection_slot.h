// A page's Connection in the per-session memory that libwebsockets provides
// for it, over the transport of its wsi.
//
// libwebsockets allocates the per-session memory zero-filled and frees it
// without telling us for every kind of connection: a plain HTTPS request or a
// handshake that fails before the filter callback gets memory that no
// constructor ran on. So the memory is a SessionSlot: the connection is built
// in place when the filter callback first sees it, marked as built, and
// destroyed exactly once when libwebsockets destroys the connection. Service
// thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "broker/session/connection.h"
#include "broker/session/frame_writer.h"

struct lws;
class BrokerService;

// The libwebsockets connection `wsi` under a Connection; its frames go out
// through `writeFrame`.
class LwsTransport final : public ConnectionTransport {
public:
    LwsTransport(lws* wsi, FrameWriter writeFrame) : wsi_(wsi), writeFrame_(writeFrame) {}

    void AskToWrite() override;
    void ArmDrainDeadline(int seconds) override;
    void ClearDrainDeadline() override;
    void CloseSoon() override;
    int WriteText(std::string_view text) override;

private:
    lws* const wsi_;
    const FrameWriter writeFrame_;
};

struct NetworkConnection {
    NetworkConnection(lws* wsi, BrokerService& service, FrameWriter writeFrame)
        : transport(wsi, writeFrame), connection(service, transport) {}

    LwsTransport transport;
    Connection connection;
};

struct SessionSlot {
    static constexpr std::uint32_t kConstructed = 0x44565a53;  // 0 in zero-filled memory
    std::uint32_t mark;
    alignas(NetworkConnection) unsigned char storage[sizeof(NetworkConnection)];
};

// The connection in `user`, or null when there is none: no memory, or memory
// that was never constructed (see above). Only for callback reasons whose
// `user` is the connection's per-session memory.
Connection* ConnectionIn(void* user);

// Builds the connection of `wsi` in `user` unless it already holds one;
// returns it, or null when there is no memory.
Connection* BuildConnection(void* user, lws* wsi, BrokerService& service);

// Destroys the connection in `user` if it holds one.
void DestroyConnection(void* user);
