// Connection: the one owner of a page's connection. It holds the
// connection's state (page_connection.h says which states there are and
// what each allows), its session's data, its reply queue, the page's input
// that waits for those replies to drain, with its budget and the drain
// deadline (BacklogLimits), and the one write path, one frame per writeable
// turn.
//
// Under it is a ConnectionTransport: the libwebsockets connection in the
// broker (connection_slot.h), or one without a network for in-process tests
// and fuzz targets. Service thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/session/input_backlog.h"
#include "broker/session/page_connection.h"
#include "broker/session/reply_queue.h"
#include "broker/session/session_record.h"

// What a Connection asks of the connection under it.
class ConnectionTransport {
public:
    // The writeable turn is wanted (lws_callback_on_writable).
    virtual void AskToWrite() = 0;
    // Unsent replies that make no progress for `seconds` end the connection;
    // cleared by ClearDrainDeadline.
    virtual void ArmDrainDeadline(int seconds) = 0;
    virtual void ClearDrainDeadline() = 0;
    // Closes the connection as soon as the service loop can.
    virtual void CloseSoon() = 0;
    // Writes `text` as one text frame, only inside a writeable turn; returns
    // the bytes sent, or -1. Less than text.size() means the frame is lost
    // and the connection must be closed.
    virtual int WriteText(std::string_view text) = 0;

protected:
    ~ConnectionTransport() = default;
};

// Where a received piece stands in its frame, as libwebsockets tells it.
struct ReceivedPiece {
    bool binary = false;
    // The piece is the frame's first (for text: of a message that began with it).
    bool first = true;
    // Nothing of the message follows the piece.
    bool last = true;
};

class Connection final : public PageConnection {
public:
    // A new connection of `service` over `transport`, which must outlive
    // it; Connected, with a session id never given before.
    Connection(BrokerService& service, ConnectionTransport& transport);
    // Ends the page's session in the runtime bridge if Closed never came.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // LWS_CALLBACK_ESTABLISHED.
    void Established();
    // LWS_CALLBACK_RECEIVE: the next `length` bytes of the current frame.
    // Text is gathered into messages (longer ones are handled in pieces of
    // BacklogLimits::kTextMessageBytes); each message and each piece of
    // upload data is handled at once while the unsent replies are within
    // their budget, and otherwise waits, in order, until they drain. Past
    // the bounds of what may wait the connection is dropped.
    void Receive(const char* data, std::size_t length, const ReceivedPiece& piece);
    // Queues a message for the page, as Reply does for a reply.
    void Send(OutgoingMessage message);
    // LWS_CALLBACK_SERVER_WRITEABLE: writes the oldest message still worth
    // sending, then handles what waits as far as the budget allows. False
    // when the frame was not written whole: the connection is Closing and
    // the callback must return -1.
    bool WriteableTurn();
    // LWS_CALLBACK_CLOSED: the session ends in the runtime bridge, and the
    // folders of its sessions are removed if a session_init was ever
    // accepted.
    void Closed();

    // PageConnection.
    void Reply(std::string text) override { Send(OutgoingMessage{std::move(text)}); }
    void Drop() override;
    ConnectionState state() const override { return state_; }
    std::uint32_t sessionNumber() const override { return sessionNumber_; }
    void Authenticate() override;
    void Invalidate() override;
    SessionId sessionId() const override { return sessionId_; }
    SessionRecord& session() override { return session_; }
    BrokerService& service() override { return service_; }

private:
    void EndSession();
    void KeepDrainDeadline();
    bool MayHandleNow() const;
    bool HandledAtOnce() const;
    void Handle(const PageInput& input);
    void HandleBinary(const char* data, std::size_t length);
    void Wait(PageInput input);
    void AcceptText(std::string message);
    void AcceptBinary(const char* data, std::size_t length);
    void HandleWaitingInput();

    BrokerService& service_;
    ConnectionTransport& transport_;
    // This connection's number in the runtime bridge, never given before.
    const SessionId sessionId_;
    ConnectionState state_ = ConnectionState::Connected;
    std::uint32_t sessionNumber_ = 0;
    SessionRecord session_;
    // Messages not sent yet, one per writeable turn.
    ReplyQueue outgoing_;
    // The page's messages that wait for `outgoing_` to drain.
    InputBacklog waiting_;
    // The pieces of a text message received so far.
    std::string pendingText_;
};
