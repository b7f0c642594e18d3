#include "broker/session/connection.h"

#include <string>
#include <utility>

#include "broker/bridge/callback_proxy.h"
#include "broker/foundation/log.h"
#include "broker/session/backlog_limits.h"
#include "broker/session/broker_service.h"
#include "broker/session/message_handlers.h"

Connection::Connection(BrokerService& service, ConnectionTransport& transport)
    : service_(service), transport_(transport), sessionId_(service.NewSessionId()) {
    outgoing_.CountInto(&service_.backlogTally());
    waiting_.CountInto(&service_.backlogTally());
}

Connection::~Connection() { EndSession(); }

// The transitions.

void Connection::Authenticate() {
    state_ = ConnectionState::Authenticated;
    ++sessionNumber_;
    service_.BeginSession(sessionId_, *this);
}

void Connection::Invalidate() {
    if (state_ == ConnectionState::Authenticated) state_ = ConnectionState::Invalidated;
}

void Connection::Drop() {
    if (state_ == ConnectionState::Closed) return;
    state_ = ConnectionState::Closing;
    transport_.CloseSoon();
}

void Connection::Closed() {
    LOG_WSS("Client disconnected (origin: %s)", session_.origin);
    EndSession();
    if (sessionNumber_ > 0) session_.receiver.Cleanup();
}

// The session was begun in the bridge by the first accepted session_init
// and lasts until the connection is Closed.
void Connection::EndSession() {
    if (state_ == ConnectionState::Closed) return;
    state_ = ConnectionState::Closed;
    if (sessionNumber_ > 0) service_.EndSession(sessionId_);
}

void Connection::Established() { LOG_WSS("Client connected (origin: %s)", session_.origin); }

// The replies.

void Connection::Send(OutgoingMessage message) {
    // A page that flooded the connection gets no more answers: it is being closed.
    if (state_ == ConnectionState::Closing || state_ == ConnectionState::Closed) return;
    if (!outgoing_.Push(std::move(message))) {
        LOG_WSS("Too many replies not sent (%zu): closing the connection (origin: %s)", outgoing_.size(),
                session_.origin);
        Drop();
        return;
    }
    if (outgoing_.size() == 1) KeepDrainDeadline();
    transport_.AskToWrite();
}

// Unsent replies that make no progress for BacklogLimits::kDrainSeconds end
// the connection: armed when the first is queued and after each write, which
// re-arms it, or cleared once none is left. A connection being dropped keeps
// the immediate time-out of its closing.
void Connection::KeepDrainDeadline() {
    if (state_ == ConnectionState::Closing) return;
    if (outgoing_.empty()) {
        transport_.ClearDrainDeadline();
    } else {
        transport_.ArmDrainDeadline(BacklogLimits::kDrainSeconds);
    }
}

// One frame per turn: the oldest message still worth sending. A relayed
// request whose waiter has given up meanwhile is dropped unsent. Then what
// the page sent while its replies were over their budget may go on.
bool Connection::WriteableTurn() {
    while (!outgoing_.empty()) {
        OutgoingMessage message = outgoing_.PopMessage();
        if (message.kind == OutgoingMessage::Kind::CallbackRequest &&
            !service_.proxy().DequeueRequest(sessionId_, message.requestId)) {
            continue;
        }
        const int written = transport_.WriteText(message.text);
        if (written < 0 || static_cast<std::size_t>(written) < message.text.size()) {
            LOG_WSS("Frame not written (%d of %zu bytes): closing the connection (origin: %s)", written,
                    message.text.size(), session_.origin);
            state_ = ConnectionState::Closing;
            return false;
        }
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
    KeepDrainDeadline();
    HandleWaitingInput();
    if (!outgoing_.empty()) transport_.AskToWrite();
    return true;
}

// The page's input.

// Whether the page's next input may be handled now: always when none of its
// replies waits, so every page makes progress; else while they are within
// its budget and all pages' together within theirs.
bool Connection::MayHandleNow() const {
    return outgoing_.empty() ||
           (outgoing_.size() < BacklogLimits::kReplyMessages && outgoing_.bytes() <= BacklogLimits::kReplyBytes &&
            service_.backlogTally().bytes() <= BacklogLimits::kTotalBytes);
}

// Whether input arriving now is handled at once rather than put behind what
// already waits.
bool Connection::HandledAtOnce() const { return waiting_.empty() && MayHandleNow(); }

void Connection::HandleBinary(const char* data, std::size_t length) {
    // Upload data counts only while a file is being received; checked when
    // it is handled, since a file_start waiting before it changes that.
    if (state_ == ConnectionState::Authenticated &&
        session_.receiver.GetState() == DvFileReceiver::State::Receiving) {
        HandleFileChunk(*this, reinterpret_cast<const unsigned char*>(data), length);
    }
}

void Connection::Handle(const PageInput& input) {
    if (input.kind == PageInput::Kind::Text) {
        DispatchText(*this, input.bytes);
    } else {
        HandleBinary(input.bytes.data(), input.bytes.size());
    }
}

void Connection::Wait(PageInput input) {
    const std::size_t size = input.bytes.size();
    if (waiting_.empty() && !outgoing_.empty()) {
        LOG_WSS("Messages wait for replies to drain: %zu replies (%zu bytes) not sent (origin: %s)", outgoing_.size(),
                outgoing_.bytes(), session_.origin);
    }
    const bool overTotal = service_.backlogTally().bytes() > BacklogLimits::kTotalBytes &&
                           waiting_.bytes() + size > BacklogLimits::kWaitingBytesOverTotal;
    if (overTotal || !waiting_.Push(std::move(input))) {
        LOG_WSS("Too many messages waiting for their replies (%zu, %zu bytes): closing the connection (origin: %s)",
                waiting_.size(), waiting_.bytes(), session_.origin);
        Drop();
    }
}

// What a closing connection receives is dropped.
void Connection::AcceptText(std::string message) {
    if (state_ == ConnectionState::Closing) return;
    if (HandledAtOnce()) {
        DispatchText(*this, message);
    } else {
        Wait(PageInput{PageInput::Kind::Text, std::move(message)});
    }
}

void Connection::AcceptBinary(const char* data, std::size_t length) {
    if (state_ == ConnectionState::Closing) return;
    if (HandledAtOnce()) {
        HandleBinary(data, length);
    } else {
        Wait(PageInput{PageInput::Kind::Binary, std::string(data, length)});
    }
}

void Connection::Receive(const char* data, std::size_t length, const ReceivedPiece& piece) {
    if (piece.binary) {
        AcceptBinary(data, length);
        return;
    }
    // libwebsockets hands a message over in pieces of at most one read; gather
    // them so that a message up to the receive buffer's size is handled whole,
    // and a longer one in pieces of that size.
    while (length > 0) {
        const std::size_t room = BacklogLimits::kTextMessageBytes - pendingText_.size();
        const std::size_t take = length < room ? length : room;
        pendingText_.append(data, take);
        data += take;
        length -= take;
        if (pendingText_.size() == BacklogLimits::kTextMessageBytes) {
            std::string full = std::move(pendingText_);
            pendingText_.clear();
            AcceptText(std::move(full));
        }
    }
    if (piece.last) {
        // An empty remainder after a full piece is not a message of its own,
        // unless the whole message was empty.
        const bool wholeMessageEmpty = piece.first && pendingText_.empty();
        if (!pendingText_.empty() || wholeMessageEmpty) {
            std::string message = std::move(pendingText_);
            pendingText_.clear();
            AcceptText(std::move(message));
        }
    }
}

void Connection::HandleWaitingInput() {
    while (state_ != ConnectionState::Closing && !waiting_.empty() && MayHandleNow()) Handle(waiting_.Pop());
}
