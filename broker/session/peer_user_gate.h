// PeerUserGate: a broker serves only its own user. Every connection, accepted
// by the broker's own listening socket or handed over by the dispatcher, is
// shown here before TLS; the gate asks the kernel which user owns the
// client's socket (platform/socket_owner.h) and admits the connection only
// when that is the broker's user. A lookup that fails refuses it too.
//
// Refusals are logged, at most one line per user (and one for failed
// lookups) per minute, so that a flood of refused connections cannot flood
// the log: "connection refused: uid N is not this broker's user (uid M)".
//
// Threads: the service thread alone.
#pragma once

#include <chrono>
#include <unordered_map>

#include "platform/socket_owner.h"

class PeerUserGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit PeerUserGate(platform::UserId brokerUser = platform::CurrentUserId()) : brokerUser_(brokerUser) {}
    PeerUserGate(const PeerUserGate&) = delete;
    PeerUserGate& operator=(const PeerUserGate&) = delete;

    // True when `acceptedFd` may be served; false (logged as above) when its
    // client is another user or cannot be found. The caller closes a refused
    // connection without a byte sent.
    bool Admit(int acceptedFd);

    static constexpr std::chrono::seconds kLogInterval{60};
    // Users whose last refusal line is remembered; past this the oldest
    // are forgotten (the next refusal of such a user is logged again).
    static constexpr std::size_t kRememberedUsers = 1024;

private:
    // True when a line for `key` may be written now, and remembers it.
    bool MayLog(long long key, Clock::time_point now);

    platform::UserId brokerUser_;
    platform::SocketOwnerLookup lookup_;
    // Last line written per refused user; key -1 for failed lookups.
    std::unordered_map<long long, Clock::time_point> lastLogged_;
};
