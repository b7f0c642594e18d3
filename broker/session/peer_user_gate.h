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

#include "platform/line_rate_limit.h"
#include "platform/socket_owner.h"

class PeerUserGate {
public:
    explicit PeerUserGate(platform::UserId brokerUser = platform::CurrentUserId()) : brokerUser_(brokerUser) {}
    PeerUserGate(const PeerUserGate&) = delete;
    PeerUserGate& operator=(const PeerUserGate&) = delete;

    // True when `acceptedFd` may be served; false (logged as above) when its
    // client is another user or cannot be found. The caller closes a refused
    // connection without a byte sent.
    bool Admit(int acceptedFd);

private:
    platform::UserId brokerUser_;
    platform::SocketOwnerLookup lookup_;
    // Keyed by the refused user; -1 for failed lookups.
    platform::LineRateLimit lines_;
};
