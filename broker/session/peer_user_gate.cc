/*
 * Looks up who owns the peer's socket and admits only on a match with the broker's user. Other
 * outcomes return false, and the rate limiter decides just whether a line is logged.
 */
#include "broker/session/peer_user_gate.h"

#include "broker/foundation/log.h"

#define LOG_GATE(...) BrokerLog("PeerUserGate::Admit", "peer_user_gate.cc", __LINE__, __VA_ARGS__)

namespace {
constexpr long long kLookupFailedKey = -1;
}

bool PeerUserGate::Admit(int acceptedFd) {
    const platform::Result<platform::UserId> owner = lookup_.OwnerOfPeer(acceptedFd);
    if (owner && *owner == brokerUser_) return true;
    if (!owner) {
        if (lines_.Allow(kLookupFailedKey)) {
            LOG_GATE("connection refused: its user could not be found (%s)", owner.error().text().c_str());
        }
        return false;
    }
    // The owner is known here, so each refused uid draws on its own log allowance.
    if (lines_.Allow(static_cast<long long>(*owner))) {
        LOG_GATE("connection refused: uid %u is not this broker's user (uid %u)", static_cast<unsigned>(*owner),
                 static_cast<unsigned>(brokerUser_));
    }
    return false;
}
