// Dispatcher: the system-wide holder of the broker's port. It accepts every
// connection to 127.0.0.1:19877, finds the user owning the client's socket
// (platform/socket_owner.h) and hands the open descriptor to that user's
// registered broker, or closes it when the user has none. It never reads or
// writes a client's stream: TLS runs between the page and the broker.
//
// Brokers register by connecting to the registration socket; the user of a
// broker is what the kernel says (SO_PEERCRED), never what the broker says.
// One broker per user: a second registration while the first is connected
// is refused. Hand-over never blocks: each user's connections wait in a
// queue of at most kMaxWaitingPerUser (the oldest closed first) until the
// broker's socket takes them, and a broker that never takes them costs that
// queue and its socket's small send buffer, nothing else.
//
// Messages to a broker, one per packet: "registered" after its registration,
// "refused: ..." before its socket is closed, and "c" carrying each
// connection's descriptor. A broker sends nothing; what it sends is read and
// dropped.
//
// Threads: Open, then Run on one thread, which is the only one that touches
// the state; it sleeps in epoll while nothing happens. Stop, once Open has
// returned, from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>

#include "platform/event.h"
#include "platform/line_rate_limit.h"
#include "platform/poller.h"
#include "platform/result.h"
#include "platform/socket_owner.h"
#include "platform/unique_fd.h"

class Dispatcher {
public:
    static constexpr std::size_t kMaxWaitingPerUser = 64;
    // The kernel's share of a stalled broker: its send buffer holds about
    // this many bytes of packets (a few dozen descriptors) before sends fail.
    static constexpr int kBrokerSendBuffer = 16 * 1024;
    // Connections accepted in one turn before the other sockets are served.
    static constexpr int kAcceptsPerTurn = 256;

    // Takes the two listening sockets: TCP for the clients, Unix packet
    // sockets for the brokers.
    Dispatcher(platform::UniqueFd clients, platform::UniqueFd registrations);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Makes what Run waits on; before Stop may be called from elsewhere.
    platform::Result<void> Open();
    // Serves until Stop (after Open); an error when waiting fails.
    platform::Result<void> Run();
    void Stop() { stop_.Set(); }

private:
    struct BrokerLink {
        platform::UniqueFd socket;
        std::deque<platform::UniqueFd> waiting;
        bool awaitingRoom = false;  // watched for writing
    };

    void AcceptClients();
    void AcceptRegistrations();
    void Route(platform::UniqueFd client);
    void Flush(platform::UserId user, BrokerLink& link);
    void ServeBroker(platform::UserId user, bool readable, bool writable, bool hungUp);
    void DropBroker(platform::UserId user, const char* why);

    platform::UniqueFd clients_;
    platform::UniqueFd registrations_;
    platform::ManualResetEvent stop_;
    platform::Poller poller_;
    platform::SocketOwnerLookup owners_;
    std::unordered_map<platform::UserId, BrokerLink> brokers_;
    platform::LineRateLimit lines_;
    bool acceptPaused_ = false;  // out of descriptors: the client listener rests a moment
};
