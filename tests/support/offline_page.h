// A page's Connection without a network, for in-process tests and fuzz
// targets: the same state, queues and handlers as a connection of the
// broker, over a transport that keeps each frame it is given. Every
// writeable turn the connection asks for is taken before Send* returns, so
// each call's frames come back with it. Service thread only, like the
// connection it drives.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/session/broker_service.h"
#include "broker/session/connection.h"

namespace dvtest {

class OfflineTransport final : public ConnectionTransport {
public:
    void AskToWrite() override { writeWanted_ = true; }
    void ArmDrainDeadline(int) override {}
    void ClearDrainDeadline() override {}
    void CloseSoon() override { closeAsked_ = true; }
    int WriteText(std::string_view text) override {
        frames_.emplace_back(text);
        return static_cast<int>(text.size());
    }

    // Whether a writeable turn was asked for since the last call.
    bool TakeWriteRequest() { return std::exchange(writeWanted_, false); }
    bool closeAsked() const { return closeAsked_; }
    std::vector<std::string> TakeFrames() { return std::exchange(frames_, {}); }

private:
    bool writeWanted_ = false;
    bool closeAsked_ = false;
    std::vector<std::string> frames_;
};

class OfflinePage {
public:
    // A new connection of `service` from `origin`; "" is a connection that
    // came without an Origin header.
    explicit OfflinePage(BrokerService& service, std::string_view origin = "") : connection_(service, transport_) {
        connection_.session().SetOrigin(origin.empty() ? SessionRecord::kUnknownOrigin : origin);
        connection_.Established();
    }
    ~OfflinePage() { Close(); }
    OfflinePage(const OfflinePage&) = delete;
    OfflinePage& operator=(const OfflinePage&) = delete;

    // One text message as one whole frame; the frames written for it, in order.
    std::vector<std::string> SendText(std::string_view text) {
        connection_.Receive(text.data(), text.size(), ReceivedPiece{});
        return TakeWritten();
    }
    // One binary frame.
    std::vector<std::string> SendBinary(std::string_view bytes) {
        connection_.Receive(bytes.data(), bytes.size(), ReceivedPiece{.binary = true});
        return TakeWritten();
    }

    // The frames written since the last call, after every writeable turn
    // the connection has asked for: for a handler called directly.
    std::vector<std::string> TakeWritten() {
        while (transport_.TakeWriteRequest() && connection_.WriteableTurn()) {
        }
        return transport_.TakeFrames();
    }

    // As when libwebsockets closes the connection; once.
    void Close() {
        if (!closed_) connection_.Closed();
        closed_ = true;
    }

    Connection& connection() { return connection_; }
    SessionRecord& session() { return connection_.session(); }
    const OfflineTransport& transport() const { return transport_; }

private:

    OfflineTransport transport_;
    Connection connection_;
    bool closed_ = false;
};

}  // namespace dvtest
