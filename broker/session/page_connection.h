// What a message handler may do with the page's connection it serves: reply,
// drop the connection, read and advance its state, and reach the session's
// data and the broker's shared objects. Connection (connection.h) is the one
// implementation; the handlers never see the network under it. Service
// thread only.
#pragma once

#include <cstdint>
#include <string>

#include "broker/bridge/session_id.h"

class BrokerService;
struct SessionRecord;

// The life of one page's connection. The transitions, all in Connection:
//
//   Connected     --accepted session_init-->   Authenticated
//   Authenticated --refused set_add_param-->   Invalidated
//   Invalidated   --accepted session_init-->   Authenticated
//   any but Closed --flooded / write failed--> Closing
//   any           --libwebsockets closed it--> Closed
//
// A refused set_add_param on a Connected connection leaves it Connected, and
// an accepted session_init on an Authenticated one keeps it Authenticated
// (a new session number).
enum class ConnectionState {
    // No session_init accepted yet: session messages, callback_response and
    // legacy commands are handled; uploads, transfer_complete and
    // phase2_complete fall through to the legacy envelope; upload data is
    // ignored.
    Connected,
    // A session_init was accepted and nothing has invalidated it since:
    // everything is handled.
    Authenticated,
    // The session's set_add_param was refused: handled as when Connected,
    // until an accepted session_init. The folders of its sessions are still
    // removed on close.
    Invalidated,
    // Being closed for what it held (too many replies or waiting messages,
    // or a reply the connection did not take): nothing more of the page's
    // is handled or answered; replies queued before still go out while the
    // library lets them.
    Closing,
    // libwebsockets has closed the connection: the page's session has
    // ended in the runtime bridge.
    Closed,
};

class PageConnection {
public:
    // Queues `text` behind the replies not sent yet and asks for the
    // connection's writeable turn. When the queue is full the reply is
    // dropped and the connection is closed. Nothing is queued once Closing.
    virtual void Reply(std::string text) = 0;

    // Ends the connection as soon as the service loop can: Closing.
    virtual void Drop() = 0;

    virtual ConnectionState state() const = 0;
    // The number of the current session: how many session_init messages
    // this connection has had accepted (0 before the first).
    virtual std::uint32_t sessionNumber() const = 0;
    // An accepted session_init: Authenticated, the next session number, and
    // the page's session begun in the runtime bridge (it becomes the active
    // session).
    virtual void Authenticate() = 0;
    // A refused set_add_param: an Authenticated connection becomes
    // Invalidated; in any other state nothing changes.
    virtual void Invalidate() = 0;

    // This connection's number in the runtime bridge, and its session's data.
    virtual SessionId sessionId() const = 0;
    virtual SessionRecord& session() = 0;
    virtual BrokerService& service() = 0;

protected:
    ~PageConnection() = default;
};
