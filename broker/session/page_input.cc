#include "broker/session/page_input.h"

#include <libwebsockets.h>

#include <string>
#include <utility>

#include "broker/foundation/log.h"
#include "broker/session/backlog_limits.h"
#include "broker/session/broker_service.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"

namespace {

std::size_t TotalHeld(const SessionRecord& record) {
    return record.service != nullptr ? record.service->backlogTally().bytes() : 0;
}

// Whether the page's next input may be handled now: always when none of its
// replies waits, so every page makes progress; else while they are within
// its budget and all pages' together within theirs.
bool MayHandleNow(const SessionRecord& record) {
    const ReplyQueue& replies = record.outgoing;
    return replies.empty() ||
           (replies.size() < BacklogLimits::kReplyMessages && replies.bytes() <= BacklogLimits::kReplyBytes &&
            TotalHeld(record) <= BacklogLimits::kTotalBytes);
}

void HandleBinary(lws* wsi, SessionRecord& record, const char* data, std::size_t length) {
    // Upload data counts only while a file is being received; checked when
    // it is handled, since a file_start waiting before it changes that.
    if (record.authenticated && record.sessionValid && record.receiver.GetState() == DvFileReceiver::State::Receiving) {
        HandleFileChunk(wsi, record, reinterpret_cast<const unsigned char*>(data), length);
    }
}

void Handle(lws* wsi, SessionRecord& record, const PageInput& input) {
    if (input.kind == PageInput::Kind::Text) {
        DispatchText(wsi, record, input.bytes);
    } else {
        HandleBinary(wsi, record, input.bytes.data(), input.bytes.size());
    }
}

void Wait(lws* wsi, SessionRecord& record, PageInput input) {
    const std::size_t size = input.bytes.size();
    if (record.waiting.empty() && !record.outgoing.empty()) {
        LOG_WSS("Messages wait for replies to drain: %zu replies (%zu bytes) not sent (origin: %s)",
                record.outgoing.size(), record.outgoing.bytes(), record.origin);
    }
    const bool overTotal = TotalHeld(record) > BacklogLimits::kTotalBytes &&
                           record.waiting.bytes() + size > BacklogLimits::kWaitingBytesOverTotal;
    if (overTotal || !record.waiting.Push(std::move(input))) {
        LOG_WSS("Too many messages waiting for their replies (%zu, %zu bytes): closing the connection (origin: %s)",
                record.waiting.size(), record.waiting.bytes(), record.origin);
        DropConnection(wsi, record);
    }
}

// Whether input arriving now is handled at once (or dropped with its closing
// connection) rather than put behind what already waits.
bool HandledAtOnce(const SessionRecord& record) {
    return record.dropping || (record.waiting.empty() && MayHandleNow(record));
}

void AcceptText(lws* wsi, SessionRecord& record, std::string message) {
    if (!HandledAtOnce(record)) {
        Wait(wsi, record, PageInput{PageInput::Kind::Text, std::move(message)});
    } else if (!record.dropping) {
        DispatchText(wsi, record, message);
    }
}

void AcceptBinary(lws* wsi, SessionRecord& record, const char* data, std::size_t length) {
    if (!HandledAtOnce(record)) {
        Wait(wsi, record, PageInput{PageInput::Kind::Binary, std::string(data, length)});
    } else if (!record.dropping) {
        HandleBinary(wsi, record, data, length);
    }
}

}  // namespace

void ReceiveFromPage(lws* wsi, SessionRecord& record, const char* data, std::size_t length) {
    if (lws_frame_is_binary(wsi)) {
        AcceptBinary(wsi, record, data, length);
        return;
    }
    // libwebsockets hands a message over in pieces of at most one read; gather
    // them so that a message up to the receive buffer's size is handled whole,
    // and a longer one in pieces of that size.
    while (length > 0) {
        std::size_t room = BacklogLimits::kTextMessageBytes - record.pendingText.size();
        std::size_t take = length < room ? length : room;
        record.pendingText.append(data, take);
        data += take;
        length -= take;
        if (record.pendingText.size() == BacklogLimits::kTextMessageBytes) {
            std::string piece = std::move(record.pendingText);
            record.pendingText.clear();
            AcceptText(wsi, record, std::move(piece));
        }
    }
    if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        // An empty remainder after a full piece is not a message of its own,
        // unless the whole message was empty.
        bool wholeMessageEmpty = lws_is_first_fragment(wsi) && record.pendingText.empty();
        if (!record.pendingText.empty() || wholeMessageEmpty) {
            std::string message = std::move(record.pendingText);
            record.pendingText.clear();
            AcceptText(wsi, record, std::move(message));
        }
    }
}

void HandleWaitingInput(lws* wsi, SessionRecord& record) {
    while (!record.dropping && !record.waiting.empty() && MayHandleNow(record)) {
        Handle(wsi, record, record.waiting.Pop());
    }
}
