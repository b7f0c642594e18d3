#include "broker/session/peer_user_gate.h"

#include "broker/foundation/log.h"

#define LOG_GATE(...) BrokerLog("PeerUserGate::Admit", "peer_user_gate.cc", __LINE__, __VA_ARGS__)

namespace {
constexpr long long kLookupFailedKey = -1;
}

bool PeerUserGate::Admit(int acceptedFd) {
    const platform::Result<platform::UserId> owner = lookup_.OwnerOfPeer(acceptedFd);
    if (owner && *owner == brokerUser_) return true;
    const Clock::time_point now = Clock::now();
    if (!owner) {
        if (MayLog(kLookupFailedKey, now)) {
            LOG_GATE("connection refused: its user could not be found (%s)", owner.error().text().c_str());
        }
        return false;
    }
    if (MayLog(static_cast<long long>(*owner), now)) {
        LOG_GATE("connection refused: uid %u is not this broker's user (uid %u)", static_cast<unsigned>(*owner),
                 static_cast<unsigned>(brokerUser_));
    }
    return false;
}

bool PeerUserGate::MayLog(long long key, Clock::time_point now) {
    auto last = lastLogged_.find(key);
    if (last != lastLogged_.end()) {
        if (now - last->second < kLogInterval) return false;
        last->second = now;
        return true;
    }
    if (lastLogged_.size() >= kRememberedUsers) {
        // Lines older than the interval no longer hold anything back.
        std::erase_if(lastLogged_, [now](const auto& entry) { return now - entry.second >= kLogInterval; });
        if (lastLogged_.size() >= kRememberedUsers) lastLogged_.clear();
    }
    lastLogged_.emplace(key, now);
    return true;
}
