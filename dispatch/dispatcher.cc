/*
 * Runs one loop that waits on the poller and sorts events by key into new clients, new brokers,
 * broker sockets and the stop event. A client passes from AcceptClients through Route into its
 * user's queue, and Flush sends that queue until the socket has no room; ServeBroker resumes Flush
 * once there is room again. The methods share brokers_, which AcceptRegistrations fills and
 * DropBroker empties. Open has to succeed before Run, since it creates the poller and the stop
 * event.
 */
#include "dispatch/dispatcher.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/debug_output.h"
#include "platform/descriptor_passing.h"
#include "platform/listening_sockets.h"

namespace {

// These stay below bit 40, so no broker key can equal one of them: uid 1 is watched as 2^40 + 1,
// not as 1.
constexpr std::uint64_t kClientsKey = 1;
constexpr std::uint64_t kRegistrationsKey = 2;
constexpr std::uint64_t kStopKey = 3;
// Broker sockets are keyed by this bit and their user.
constexpr std::uint64_t kBrokerKeyBit = std::uint64_t{1} << 40;
// How long the client listener rests when no descriptor is left.
constexpr int kAcceptPauseMs = 100;
// Line keys beside the users': a failed lookup, a refused registration.
constexpr long long kLookupFailedLine = -1;
// Two bases keep one user's two kinds of line apart: uid 1000 is limited under 8589935592 for a
// refusal and 17179870184 for a missing broker, while accept errors use their bare errno.
constexpr long long kRegistrationLineBase = std::int64_t{1} << 33;
constexpr long long kNoBrokerLineBase = std::int64_t{1} << 34;

void Line(const std::string& text) { platform::DebugOutput("dvzel-dispatch: " + text); }

}  // namespace

Dispatcher::Dispatcher(platform::UniqueFd clients, platform::UniqueFd registrations)
    : clients_(std::move(clients)), registrations_(std::move(registrations)) {}

platform::Result<void> Dispatcher::Open() {
    if (auto made = stop_.Create(); !made) return made;
    if (auto made = poller_.Create(); !made) return made;
    if (auto added = poller_.Add(clients_.get(), kClientsKey); !added) return added;
    if (auto added = poller_.Add(registrations_.get(), kRegistrationsKey); !added) return added;
    return poller_.Add(stop_.fd(), kStopKey);
}

platform::Result<void> Dispatcher::Run() {
    std::vector<platform::ReadyEvent> ready;
    ready.reserve(64);
    for (;;) {
        if (!poller_.Wait(ready, acceptPaused_ ? kAcceptPauseMs : -1)) {
            return platform::Error::LastErrno("waiting for sockets");
        }
        // Any wake ends the pause, even one from another socket before the timeout; if descriptors
        // are still short, the next failed accept pauses again.
        if (acceptPaused_) {
            acceptPaused_ = false;
            (void)poller_.Add(clients_.get(), kClientsKey);
        }
        for (const platform::ReadyEvent& event : ready) {
            if (event.key == kStopKey) return {};
            if (event.key == kClientsKey) {
                AcceptClients();
            } else if (event.key == kRegistrationsKey) {
                AcceptRegistrations();
            } else if ((event.key & kBrokerKeyBit) != 0) {
                // An earlier event of this batch may have dropped the broker, so the uid is passed
                // and looked up again.
                ServeBroker(static_cast<platform::UserId>(event.key & ~kBrokerKeyBit), event.readable, event.writable,
                            event.hungUp);
            }
        }
    }
}

void Dispatcher::AcceptClients() {
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        platform::Result<platform::UniqueFd> client = platform::AcceptTcp(clients_.get());
        if (client) {
            Route(std::move(*client));
            continue;
        }
        const int code = client.error().code();
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            // Clients wait in the kernel's backlog until descriptors are free
            // again, instead of the listener waking this loop without end.
            if (lines_.Allow(code)) Line("accepting paused: " + client.error().text());
            poller_.Remove(clients_.get());
            acceptPaused_ = true;
        }
        return;
    }
}

void Dispatcher::Route(platform::UniqueFd client) {
    // Each early return below closes the client, because the parameter owns it.
    platform::Result<platform::UserId> owner = owners_.OwnerOfPeer(client.get());
    if (!owner) {
        if (lines_.Allow(kLookupFailedLine)) Line("connection closed: its user could not be found (" + owner.error().text() + ")");
        return;
    }
    auto link = brokers_.find(*owner);
    if (link == brokers_.end()) {
        if (lines_.Allow(kNoBrokerLineBase + *owner)) {
            Line("connection closed: uid " + std::to_string(*owner) + " has no broker");
        }
        return;
    }
    std::deque<platform::UniqueFd>& waiting = link->second.waiting;
    if (waiting.size() >= kMaxWaitingPerUser) waiting.pop_front();  // the oldest goes
    waiting.push_back(std::move(client));
    // Last, since Flush may drop the broker and erase the entry that link points to.
    Flush(link->first, link->second);
}

void Dispatcher::Flush(platform::UserId user, BrokerLink& link) {
    while (!link.waiting.empty()) {
        // The front entry is popped only after a successful send, so a full socket leaves it in
        // place and the order of arrival holds.
        const platform::SendStatus sent = platform::SendPacket(link.socket.get(), "c", link.waiting.front().get());
        if (sent == platform::SendStatus::Sent) {
            link.waiting.pop_front();  // the broker holds it now; this copy closes
            continue;
        }
        if (sent == platform::SendStatus::Failed) {
            DropBroker(user, "its socket failed");
            // DropBroker has destroyed link, so the code below must not be reached.
            return;
        }
        break;
    }
    // Writability is watched only while something waits; watching an idle socket that has room
    // would wake the loop again and again. The poller is called only when this need changes.
    const bool wantRoom = !link.waiting.empty();
    if (wantRoom != link.awaitingRoom) {
        link.awaitingRoom = wantRoom;
        (void)poller_.Change(link.socket.get(), kBrokerKeyBit | user, wantRoom);
    }
}

void Dispatcher::AcceptRegistrations() {
    for (;;) {
        platform::Result<platform::UniqueFd> broker = platform::AcceptPacketSocket(registrations_.get());
        if (!broker) return;
        const std::optional<platform::UserId> user = platform::PeerUserOf(broker->get());
        if (!user) continue;
        if (brokers_.count(*user) != 0) {
            const std::string why = "uid " + std::to_string(*user) + " has a broker already";
            (void)platform::SendPacket(broker->get(), "refused: " + why);
            if (lines_.Allow(kRegistrationLineBase + *user)) Line("registration refused: " + why);
            continue;
        }
        platform::LimitSendBuffer(broker->get(), kBrokerSendBuffer);
        // Sent before brokers_ has the entry, so this packet comes ahead of any "c".
        if (platform::SendPacket(broker->get(), "registered") != platform::SendStatus::Sent) continue;
        if (!poller_.Add(broker->get(), kBrokerKeyBit | *user)) continue;
        Line("broker registered: uid " + std::to_string(*user));
        brokers_.emplace(*user, BrokerLink{std::move(*broker), {}, false});
    }
}

void Dispatcher::ServeBroker(platform::UserId user, bool readable, bool writable, bool hungUp) {
    auto link = brokers_.find(user);
    if (link == brokers_.end()) return;
    if (readable || hungUp) {
        // A broker has nothing to say; a few packets per turn are dropped,
        // and the end of its socket ends its registration.
        for (int i = 0; i < 16; ++i) {
            // A hang-up alone does not drop the broker; packets still queued are read first, and
            // the drop comes when a read reports neither a message nor WouldBlock.
            platform::Packet packet = platform::ReceivePacket(link->second.socket.get(), 64, 0);
            if (packet.kind == platform::Packet::Kind::WouldBlock) break;
            if (packet.kind != platform::Packet::Kind::Message) {
                DropBroker(user, "it has gone");
                return;
            }
        }
    }
    if (writable) Flush(user, link->second);
}

void Dispatcher::DropBroker(platform::UserId user, const char* why) {
    auto link = brokers_.find(user);
    if (link == brokers_.end()) return;
    // Taken off the poller while the descriptor is still open; the erase below closes it together
    // with the waiting connections, so their number is read before that.
    poller_.Remove(link->second.socket.get());
    Line("broker of uid " + std::to_string(user) + " unregistered: " + why + "; " +
         std::to_string(link->second.waiting.size()) + " waiting connections closed");
    brokers_.erase(link);
}
