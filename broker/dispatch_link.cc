/*
 * Keeps a packet socket to the dispatcher and forwards the descriptors that arrive on it. Register
 * stores the socket only after the answer "registered", so Serve reads an open socket as a live
 * registration and a closed one as the cue to register again. A lost connection is therefore
 * handled by closing the socket and going round the outer loop. One stop event ends both the retry
 * pauses and the wait for packets.
 */
#include "broker/dispatch_link.h"

#include <cstdlib>

#include "broker/foundation/log.h"
#include "broker/session/handed_connections.h"
#include "platform/descriptor_passing.h"
#include "platform/poller.h"

#define LOG_LINK(...) BrokerLog("DispatchLink", "dispatch_link.cc", __LINE__, __VA_ARGS__)

namespace {

// What a dispatcher's packet holds at most.
constexpr std::size_t kMaxPacketBytes = 256;
constexpr std::uint64_t kSocketKey = 1;
constexpr std::uint64_t kStopKey = 2;

}  // namespace

std::string DispatchLink::SocketPath() {
    if (const char* path = std::getenv("DVZEL_DISPATCH_SOCKET")) return path;
    return DVZEL_DISPATCH_SOCKET_PATH;
}

DispatchLink::Outcome DispatchLink::Register(std::string& why) {
    why.clear();
    if (socketPath_.empty()) return Outcome::NoDispatcher;
    platform::Result<platform::UniqueFd> connected = platform::ConnectPacketSocket(socketPath_);
    if (!connected) {
        why = connected.error().text();
        return Outcome::NoDispatcher;
    }
    platform::Packet answer = platform::ReceivePacket(connected->get(), kMaxPacketBytes,
                                                      static_cast<int>(kAnswerTimeout.count()));
    if (answer.kind == platform::Packet::Kind::Message && answer.text == "registered") {
        // A refused connection closes on return, since only this branch moves it out of the local
        // result.
        socket_ = std::move(*connected);
        return Outcome::Registered;
    }
    why = answer.kind == platform::Packet::Kind::Message ? answer.text : "no answer from the dispatcher";
    return Outcome::Refused;
}

platform::Result<void> DispatchLink::Start(HandedConnections& handed) {
    if (auto made = stop_.Create(); !made) return made;
    // The thread keeps a reference to `handed`, which must therefore live until Stop has joined
    // the thread.
    thread_ = std::thread([this, &handed] { Serve(handed); });
    return {};
}

void DispatchLink::Stop() {
    // Lets Stop run twice or without a Start: the event is set only when a thread was made, hence
    // after Create succeeded.
    if (!thread_.joinable()) return;
    stop_.Set();
    thread_.join();
}

void DispatchLink::Serve(HandedConnections& handed) {
    bool lossLogged = false;
    while (!stop_.WaitFor(std::chrono::milliseconds(0))) {
        if (!socket_.is_open()) {
            std::string why;
            if (Register(why) == Outcome::Registered) {
                LOG_LINK("Registered with the dispatcher again (%s)", socketPath_.c_str());
                lossLogged = false;
                continue;
            }
            // Logged once per outage; at up to five tries a second the log would otherwise fill
            // up.
            if (!lossLogged) LOG_LINK("Dispatcher not reachable, trying again: %s", why.c_str());
            lossLogged = true;
            stop_.WaitFor(kRetry);
            continue;
        }
        platform::Poller poller;
        if (!poller.Create() || !poller.Add(socket_.get(), kSocketKey) || !poller.Add(stop_.fd(), kStopKey)) {
            socket_.reset();
            stop_.WaitFor(kRetry);
            continue;
        }
        std::vector<platform::ReadyEvent> ready;
        ready.reserve(2);
        while (socket_.is_open()) {
            // No time-out is needed, as the stop event's descriptor in the poller ends the wait
            // too.
            if (!poller.Wait(ready, -1)) {
                socket_.reset();
                break;
            }
            bool stopping = false;
            for (const platform::ReadyEvent& event : ready) stopping = stopping || event.key == kStopKey;
            if (stopping) return;
            // Taking is paused while the service thread has its fill; the
            // dispatcher keeps (or closes) what comes meanwhile.
            while (!handed.WaitForRoom(kRetry)) {
                // A full service thread must not hold up Stop, so the event is looked at between
                // waits.
                if (stop_.WaitFor(std::chrono::milliseconds(0))) return;
            }
            platform::Packet packet = platform::ReceivePacket(socket_.get(), kMaxPacketBytes, 0);
            if (packet.kind == platform::Packet::Kind::WouldBlock) continue;
            if (packet.kind != platform::Packet::Kind::Message) {
                LOG_LINK("Dispatcher connection lost");
                socket_.reset();
                break;
            }
            if (packet.descriptor.is_open()) (void)handed.Hand(std::move(packet.descriptor));
        }
    }
}
