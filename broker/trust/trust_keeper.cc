/*
 * Keeps the broker's local certificate current and its authority known to the browser stores.
 * Prepare loads or makes the credentials, renews them if due and publishes a first report; Start
 * then launches a thread that repeats the renewal and trust steps at each interval until Stop. A
 * renewal reaches the service thread through the renewed_ flag and the wake callback, and
 * ApplyRenewal does the reload. One mutex guards the stop flag, another the credential files, so a
 * reload never meets a half-done replacement.
 */
#include "broker/trust/trust_keeper.h"

#include <vector>

#include "broker/trust/nss_stores.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/prefix.h"
#include "platform/program_run.h"

namespace {

// Whole seconds, the unit of the certificate's expiry; a clock reading of 5999 ms gives 5.
std::int64_t NowSeconds() { return platform::NowUnixMillis() / 1000; }

}  // namespace

TrustKeeper::TrustKeeper(TrustReport& report) : report_(report) {}

TrustKeeper::~TrustKeeper() { Stop(); }

bool TrustKeeper::Prepare() {
    settings_ = ReadCertificateSettings();
    std::vector<std::string> lines;
    platform::Result<LocalCredentials> loaded = LoadOrMakeLocalCredentials(settings_, lines);
    for (const std::string& line : lines) platform::DebugOutput(line);
    if (!loaded) {
        platform::DebugOutput("Prefix refused: " + loaded.error().text() + "; the broker does not start");
        return false;
    }
    const bool madeNow = !lines.empty();
    current_ = std::move(*loaded);
    // Any line from the load counts as credentials just made, and those are not checked again
    // until the first pass of Run.
    if (!madeNow) RenewIfDue();
    // Looked up once, before the first TrustEverywhere; a certutil installed later goes unnoticed
    // until the broker starts again.
    certutil_ = platform::FindProgramOnPath("certutil");
    TrustEverywhere();
    return true;
}

bool TrustKeeper::RenewIfDue() {
    const std::optional<std::string> reason = RenewalReason(current_.server, NowSeconds());
    if (!reason) return false;
    std::unique_lock<std::mutex> steady(filesMutex_);
    platform::Result<LocalCredentials> made = MakeLocalCredentials(settings_);
    // The lock covers only the writing of the files. current_ needs none, since Prepare finishes
    // with it before the keeper thread exists.
    steady.unlock();
    if (!made) {
        platform::DebugOutput("Certificate: renewal due (" + *reason + ") but failed: " + made.error().text() +
                              "; the current one is served and the next check tries again");
        return false;
    }
    current_ = std::move(*made);
    platform::DebugOutput("Certificate: renewed (" + *reason + "); the new one is valid until " +
                          UtcDate(current_.server.notAfter));
    return true;
}

// Builds the snapshot completely before handing it over, so a reader of the report sees either the
// old state or the new one. Stores that did not take the authority are logged but not listed.
void TrustKeeper::TrustEverywhere() {
    TrustSnapshot snapshot;
    snapshot.ownAuthority = true;
    snapshot.fingerprint = current_.server.sha256Fingerprint;
    snapshot.notAfter = current_.server.notAfter;
    if (!certutil_) {
        snapshot.storeNote =
            "certutil was not found (install libnss3-tools): no browser store was changed; open "
            "https://127.0.0.1:19877/ in each browser and accept the certificate there";
        platform::DebugOutput("Trust stores: " + snapshot.storeNote);
        report_.Set(snapshot);
        return;
    }
    std::vector<std::string> notes;
    const std::vector<NssStore> stores = FindNssStores(platform::HomeFolder(), notes);
    for (const std::string& note : notes) platform::DebugOutput(note);
    const NssTrust trust(*certutil_, LocalAuthorityName());
    for (const NssStore& store : stores) {
        const StoreOutcome outcome = trust.Trust(store, current_.authorityPem, paths_.authority);
        platform::DebugOutput(StoreLine(outcome));
        if (outcome.trusts) snapshot.trustingStores.push_back(outcome.folder);
    }
    report_.Set(snapshot);
}

void TrustKeeper::Start(std::function<void()> wakeService) {
    // A second call while the thread is held changes nothing, and its callback is dropped.
    if (thread_.joinable()) return;
    wakeService_ = std::move(wakeService);
    thread_ = std::thread([this] { Run(); });
}

void TrustKeeper::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wakeKeeper_.notify_all();
    // Waits for a check in progress to finish, so this can take as long as a renewal and a round
    // of the stores.
    if (thread_.joinable()) thread_.join();
}

void TrustKeeper::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The predicate is tested before sleeping, so a stop requested during a check is seen at
        // once, and a spurious wake-up does not start a check early.
        if (wakeKeeper_.wait_for(lock, settings_.checkInterval, [this] { return stopping_; })) return;
        // Released during the slow work so that Stop can set its flag meanwhile.
        lock.unlock();
        const bool renewed = RenewIfDue();
        // Also covers stores that were locked before and profiles made since.
        TrustEverywhere();
        if (renewed) {
            // Set before the wake-up: a service loop that ran ApplyRenewal first would find the
            // flag clear and skip the reload.
            renewed_.store(true);
            if (wakeService_) wakeService_();
        }
        lock.lock();
    }
}
