// The per-connection session record and the raw per-session memory that
// libwebsockets provides for it.
//
// libwebsockets allocates the per-session memory zero-filled and frees it
// without telling us for every kind of connection: a plain HTTPS request or a
// handshake that fails before the filter callback gets memory that no
// constructor ran on. So the memory is a SessionSlot: the record is built in
// place when the filter callback first sees the connection, marked as built,
// and destroyed exactly once when libwebsockets destroys the connection.
// Everything here is touched on the service thread only: other threads reach
// a session only through the BrokerService's mailbox, addressed by its id.
#pragma once

#include <cstdint>
#include <string>

#include "broker/bridge/session_id.h"
#include "broker/files/file_receiver.h"
#include "broker/legacy/legacy_commands.h"
#include "broker/session/input_backlog.h"
#include "broker/session/reply_queue.h"

class BrokerService;

struct SessionRecord {
    static constexpr std::size_t kOriginSize = 256;
    static constexpr const char* kUnknownOrigin = "(unknown)";

    // The shared objects of the broker; set when the record is built.
    BrokerService* service = nullptr;
    // This connection's number, and whether an accepted session_init has
    // made it a session of the runtime bridge (BrokerService::BeginSession).
    SessionId sessionId = kNoSession;
    bool sessionBegun = false;

    char origin[kOriginSize] = {};
    // The upgrade request had an Origin header too long for `origin`, which
    // then reads "(unknown)": such a connection is never bound by the origin
    // its session_init declares.
    bool originTooLong = false;
    // Messages not sent yet, one per writeable turn.
    ReplyQueue outgoing;
    // The page's messages that wait for `outgoing` to drain (page_input.h).
    InputBacklog waiting;
    // The connection is being closed for what it held: nothing more of it
    // is handled or answered.
    bool dropping = false;
    LegacyCommands legacyCommands;
    bool authenticated = false;
    std::string sessionToken;
    bool sessionValid = false;
    DvFileReceiver receiver;
    std::string addParam;
    // Counts the accepted session_init messages of this connection: the
    // number of the current session.
    std::uint32_t sessionNumber = 0;
    // A runtime was started on this connection (after a refused launch the
    // next transfer_complete tries again), by the session numbered
    // `launchSession`. One runtime per connection: a later session's
    // transfer_complete is refused.
    bool launchStarted = false;
    std::uint32_t launchSession = 0;
    std::string metaPath;
    // The pieces of a text message received so far.
    std::string pendingText;
};

struct SessionSlot {
    static constexpr std::uint32_t kConstructed = 0x44565a53;  // 0 in zero-filled memory
    std::uint32_t mark;
    alignas(SessionRecord) unsigned char storage[sizeof(SessionRecord)];
};

// The record in `user`, or null when there is none (no memory, or memory
// that was never constructed). Only for callback reasons whose `user` is the
// connection's per-session memory.
SessionRecord* RecordOf(void* user);

// Builds the record in `user` unless it already holds one; returns it.
SessionRecord* ConstructRecord(void* user);

// Destroys the record in `user` if it holds one.
void DestroyRecord(void* user);
