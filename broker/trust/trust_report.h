// What the broker's root page says about the certificate it serves: which
// one (fingerprint, expiry) and which trust stores hold its authority.
// Written by start-up and the trust keeper's thread, read by the service
// thread when a browser opens https://127.0.0.1:19877/; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct TrustSnapshot {
    bool ownAuthority = false;       // an installed broker's own; else the built-in development certificate
    std::string fingerprint;         // SHA-256 of the served certificate
    std::int64_t notAfter = 0;       // its expiry, Unix seconds
    std::vector<std::string> trustingStores;
    std::string storeNote;           // a line about the stores when none could be asked (no certutil)
};

class TrustReport {
public:
    void Set(TrustSnapshot snapshot) {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_ = std::move(snapshot);
    }
    TrustSnapshot Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return snapshot_;
    }

private:
    mutable std::mutex mutex_;
    TrustSnapshot snapshot_;
};

// The body of the root page (HTML, every text from outside escaped).
std::string TrustPageBody(const TrustSnapshot& snapshot);
