// The installed broker's certificate over its life: made on the first
// start, trusted into the user's browser stores at every start, checked at
// start and then every CheckSeconds (a day) and renewed when it has less
// than 30 days left, the new authority trusted and the old one removed.
//
// Threads: Prepare on the main thread before the WebSocket context exists;
// the checks after it run on the keeper's own thread, which Start makes and
// Stop (or the destructor) joins. ApplyRenewal is for the service thread:
// once new certificate files are in place, the context reloads them for new
// connections. Lines go to standard error, like the prefix's.
//
// Each check renews at most once, and a certificate made by a check is not
// looked at again before the next: however far off the clock is, renewal
// never runs in a loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "broker/trust/local_credentials.h"
#include "broker/trust/trust_report.h"

class TrustKeeper {
public:
    explicit TrustKeeper(TrustReport& report);
    ~TrustKeeper();
    TrustKeeper(const TrustKeeper&) = delete;
    TrustKeeper& operator=(const TrustKeeper&) = delete;

    // Loads or makes the credentials, renews them when due, and trusts the
    // authority into every store. False when the broker must not start (an
    // unsafe entry, or no certificate can be made): the line saying why has
    // been written.
    bool Prepare();

    // The files the context serves; valid after Prepare succeeded.
    const std::string& certificateFile() const { return paths_.certificate; }
    const std::string& keyFile() const { return paths_.key; }

    // Starts the periodic check; `wakeService` makes the service loop look
    // at ApplyRenewal.
    void Start(std::function<void()> wakeService);
    void Stop();

    // Calls `reload` once for each renewal since the last call, while no
    // renewal writes the files, so that it reads a certificate and key
    // that belong together.
    template <typename Reload>
    void ApplyRenewal(Reload&& reload) {
        if (!renewed_.load()) return;
        std::lock_guard<std::mutex> steady(filesMutex_);
        if (renewed_.exchange(false)) reload();
    }

private:
    void Run();
    // Renews the credentials when due; true when it did.
    bool RenewIfDue();
    void TrustEverywhere();

    TrustReport& report_;
    LocalCredentialPaths paths_ = LocalCredentialFiles();
    CertificateSettings settings_;
    LocalCredentials current_;  // Prepare's, then the keeper thread's alone
    std::optional<std::string> certutil_;

    std::mutex filesMutex_;  // held while the credential files are replaced
    std::mutex mutex_;
    std::condition_variable wakeKeeper_;
    bool stopping_ = false;
    std::function<void()> wakeService_;
    std::atomic<bool> renewed_{false};
    std::thread thread_;
};
