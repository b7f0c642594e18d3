// Soak benchmark (not a test): one real broker under a long, mixed load, to
// show that it neither loses verified files nor leaks descriptors or memory,
// and that every pipe request is answered as its page's session allows.
//
// For SOAK_SECONDS (environment, or the first argument; 600 by default):
//  - 200 pages, one thread each, keep a session open and upload files of
//    varied sizes in 49152-byte frames, checking every file_result. A
//    verified file is read back from disk at once and its SHA-256 compared
//    with what was sent; all the files a session holds are checked again
//    just before it closes. A share of the uploads is corrupted on purpose
//    (a flipped byte, a wrong announced hash, missing bytes) and must be
//    refused with its error and leave no file. Sessions end now and then
//    (some in the middle of an upload), with a close frame or dropped
//    without one, and open again; some send session_init again on their
//    open connection instead, and some just before they end it, so that
//    they end as the active session (below). So session folders come and go
//    all the time.
//    Every session_init, also a repeated one, declares the allowed path
//    "/api/": each page has an allow-list of its own, and a path declared
//    again is stored once, so the lists do not grow.
//  - The pipe clients of this program are no runtime the broker launched:
//    each request belongs to the active session, the page whose
//    session_init was accepted last, while its connection is open. The
//    broker picks it at a moment this program cannot see, so a timeline of
//    every session_init (sent, accepted) and every connection's end (begun,
//    seen) tells which pages may have owned a call and whether one surely
//    did throughout it (SessionTimeline); each reply is checked against that.
//  - Relay clients send HTTP requests through the pipe; the page that
//    receives a callback_request answers it with its connection's number, and
//    the pipe reply must carry that answer from a page that may have owned
//    the request. Some requests are outside the allow-list and must be
//    refused. An allowed request refused "URL not allowed" can only mean
//    that no page was active: wrong when one surely was. A "callback
//    timeout" can only mean that its page ended before answering: wrong when
//    it came after the broker's own 30 s, or when no page that may have owned
//    it ended meanwhile. A page that ends its connection, with a close frame
//    or by shutting down its sending half, reads until the broker has closed
//    its end, and counts the requests that reached it while closing.
//  - Metadata waiters send meta_wait while pages send phase2_complete after
//    some verified uploads. Each page has one slot: a phase2_complete before
//    a waiter took the page's previous path replaces it, and what a page
//    leaves in its slot goes with its connection. A delivered path must be
//    one that was published, delivered once, by a page that may have owned
//    the wait, and not after the page had replaced it. The meta_wait
//    time-out reply must come at once, when the waiter's page ended or no
//    page was active; wrong when a page surely was active throughout. As a
//    page publishes in order, each of its paths is known to be delivered,
//    replaced (a later one of the same page followed it untaken) or dropped
//    with its page (its last one, untaken), so published = delivered +
//    replaced + dropped with their page exactly.
// Before each load phase a meta_wait shows that no page is active any more
// (it is answered the time-out reply once none is). Before the measured run
// the same load runs briefly as a warm-up; after each, all clients close and
// the broker settles. Its memory and descriptors are read after the warm-up
// (start) and after the run (end).
//
// It prints its figures and a verdict; it exits 1 when a verified file was
// lost or corrupted, the descriptors are not back to their start count, the
// resident memory grew by more than 5 MiB, a session folder was left, any
// other error occurred, or the broker did not stop cleanly.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/bridge/meta_handoff.h"
#include "platform/pipe.h"
#include "tests/bench/proc_figures.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/broker_process.h"
#include "tests/support/sha256_text.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/wss_client.h"

namespace dvtest {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kPages = 200;
constexpr int kRelayClients = 6;
constexpr int kMetaWaiters = 2;
constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kRelayPath = "/api/soak/";
constexpr std::size_t kFrameBytes = 49152;
constexpr std::size_t kMaxFileBytes = 400 * 1024;
constexpr long kAllowedGrowthKiB = 5 * 1024;
// The broker's own waits: for a page's answer, and for a page's metadata.
constexpr auto kBrokerAnswerWait = seconds(30);
constexpr auto kBrokerMetaWait = MetaHandoff::kWaitTimeout;
// Longer than the broker's waits, so that the broker's reply, not the
// client's patience, ends every call.
constexpr auto kRelayCallTimeout = seconds(45);
constexpr auto kMetaCallTimeout = seconds(330);
constexpr auto kReplyTimeout = seconds(60);
constexpr const char* kCallbackTimeoutReply = R"({"error":"callback timeout"})";
constexpr const char* kMetaTimeoutReply = R"({"result":"error","error":"meta_wait timeout"})";

// What every session_init declares: the relay path lies under it.
json AllowedPaths() { return json::array({"/api/"}); }

// ---------------------------------------------------------------------------
// The broker process, seen from /proc.

// True while the process exists and is not a zombie.
bool ProcessAlive(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    }
    return false;
}

std::vector<std::string> FolderEntries(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// ---------------------------------------------------------------------------
// Small helpers.

// The text member `key` of `message`; "" when absent or not a text.
std::string Text(const json& message, const char* key) {
    auto member = message.find(key);
    return member != message.end() && member->is_string() ? member->get<std::string>() : std::string();
}

std::string RandomBytes(std::mt19937_64& random, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    for (; i < size; ++i) bytes[i] = static_cast<char>(random());
    return bytes;
}

// Sizes spread evenly over the orders of magnitude from 1 byte to kMaxFileBytes.
std::size_t RandomFileSize(std::mt19937_64& random) {
    std::uniform_real_distribution<double> exponent(0.0, std::log(static_cast<double>(kMaxFileBytes)));
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::exp(exponent(random))));
}

int RandomInt(std::mt19937_64& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

// ---------------------------------------------------------------------------
// Which page's session a pipe call may have belonged to.
//
// The broker gives a call to the active session at a moment between the
// call's start (s) and its reply (r), and accepts a session_init at a moment
// between its sending and the reading of its session_ack. The timeline keeps,
// for each page connection (numbered by this program), when each of its
// session_inits went out and when its accepted ack was read, and when the
// page began to end the connection and when it saw the broker's end. Each
// "went out" or "began" is taken before the act, under the lock, so `inits_`
// and `endings_` are in that order; each "read" or "saw" after it. So the
// answers below can only err towards allowing a reply, never against it.
//
// The broker ends a session when it handles the end of its connection. A
// page that ends with a close frame may read the broker's close frame a
// moment before that, so a connection counts as possibly open for kEndSlack
// after its end was seen.
//
// Threads: every member may be called from any thread.
class SessionTimeline {
public:
    using Time = Clock::time_point;
    static constexpr Time kNever = Time::max();
    static constexpr Clock::duration kEndSlack = seconds(2);

    // Before a session_init of `connection` goes out; the number of the init.
    std::size_t InitSent(long connection) {
        std::lock_guard<std::mutex> lock(lock_);
        inits_.push_back({connection, Clock::now()});
        initsOf_[connection].push_back(inits_.size() - 1);
        return inits_.size() - 1;
    }

    // After the session_ack accepting init `init` was read. An init never
    // marked accepted counts as accepted at an unknown moment.
    void InitAccepted(std::size_t init) {
        std::lock_guard<std::mutex> lock(lock_);
        inits_[init].accepted = Clock::now();
    }

    // Before the page does anything that ends its connection.
    void EndBegins(long connection) {
        std::lock_guard<std::mutex> lock(lock_);
        if (ends_.count(connection) != 0) return;
        ends_[connection].began = Clock::now();
        endings_.push_back(connection);
    }

    // After the page saw the broker's end of the connection (or gave up on it).
    void EndSeen(long connection) {
        std::lock_guard<std::mutex> lock(lock_);
        auto end = ends_.find(connection);
        if (end != ends_.end()) end->second.seen = Clock::now();
    }

    // True when `connection` may have been the active session at some moment
    // of [s, r].
    bool MayHaveOwned(long connection, Time s, Time r) {
        std::lock_guard<std::mutex> lock(lock_);
        return MayHaveOwnedLocked(connection, s, r);
    }

    // True when a connection that may have been the active session at some
    // moment of [s, r] may also have ended within [s, r].
    bool OwnerMayHaveEnded(Time s, Time r) {
        std::lock_guard<std::mutex> lock(lock_);
        for (auto it = endings_.rbegin(); it != endings_.rend(); ++it) {
            const End& end = ends_.at(*it);
            if (end.began >= r) continue;
            // A page gives the broker 20 s to end its connection; one that
            // began far earlier has been seen ended.
            if (end.began + seconds(60) < s) break;
            const bool endedWithin = end.seen == kNever || end.seen + kEndSlack > s;
            if (endedWithin && MayHaveOwnedLocked(*it, s, r)) return true;
        }
        return false;
    }

    // The connection that surely was the active session from s to r: its
    // session_init accepted before s, no other page's session_init possibly
    // accepted after it before r, and its end not begun before r. None when
    // no connection surely was.
    std::optional<long> SurelyActive(Time s, Time r) {
        std::lock_guard<std::mutex> lock(lock_);
        const auto sentBefore = std::partition_point(inits_.begin(), inits_.end(),
                                                     [r](const Init& init) { return init.sent < r; });
        if (sentBefore == inits_.begin()) return std::nullopt;
        const long connection = std::prev(sentBefore)->connection;
        auto end = ends_.find(connection);
        if (end != ends_.end() && end->second.began <= r) return std::nullopt;
        // The last inits before r are all of `connection`; the latest of them
        // accepted before s must have followed the acceptance of every
        // earlier init of another page.
        auto run = std::prev(sentBefore);
        while (run != inits_.begin() && std::prev(run)->connection == connection) --run;
        Time latestOther = Time::min();
        for (auto it = inits_.begin(); it != run; ++it) {
            if (it->connection != connection) latestOther = std::max(latestOther, it->accepted);
        }
        for (auto it = std::prev(sentBefore);; --it) {
            if (it->accepted < s) {
                if (latestOther <= it->sent) return connection;
                return std::nullopt;
            }
            if (it == run) return std::nullopt;
        }
    }

private:
    struct Init {
        long connection = 0;
        Time sent;
        Time accepted = kNever;
    };
    struct End {
        Time began = kNever;
        Time seen = kNever;
    };

    bool MayHaveOwnedLocked(long connection, Time s, Time r) {
        auto end = ends_.find(connection);
        if (end != ends_.end() && end->second.seen != kNever && end->second.seen + kEndSlack < s) return false;
        auto inits = initsOf_.find(connection);
        if (inits == initsOf_.end()) return false;
        for (const std::size_t index : inits->second) {
            const Init& init = inits_[index];
            if (init.sent < r && !SupersededBefore(init, s)) return true;
        }
        return false;
    }

    // True when another page's session_init was surely accepted after `init`
    // and before s: from then on the page of `init` is not active unless a
    // later init of its own makes it so.
    bool SupersededBefore(const Init& init, Time s) const {
        if (init.accepted == kNever) return false;
        auto it = std::partition_point(inits_.begin(), inits_.end(),
                                       [&init](const Init& other) { return other.sent <= init.accepted; });
        for (; it != inits_.end() && it->sent < s; ++it) {
            if (it->connection != init.connection && it->accepted < s) return true;
        }
        return false;
    }

    std::mutex lock_;
    std::vector<Init> inits_;  // in the order they went out
    std::unordered_map<long, std::vector<std::size_t>> initsOf_;
    std::unordered_map<long, End> ends_;
    std::vector<long> endings_;  // connections in the order their end began
};

// ---------------------------------------------------------------------------
// What one load phase counts, and the state its threads share.

struct Figures {
    std::atomic<long> sessionsOpened{0};
    std::atomic<long> sessionsInitAgain{0};  // session_init again on an open connection
    std::atomic<long> endedAsActive{0};      // of them, just before the connection ended
    std::atomic<long> closedWithFrame{0};
    std::atomic<long> dropped{0};  // ended without a close frame
    std::atomic<long> filesSent{0};
    std::atomic<long> filesVerified{0};
    std::atomic<long> filesCheckedAgain{0};  // held files checked again before their session closed
    std::atomic<long> filesLostOrCorrupted{0};
    std::atomic<long> corruptedSent{0};
    std::atomic<long> corruptedRefused{0};
    std::atomic<long> uploadsCutShort{0};  // a session closed in the middle of the upload
    std::atomic<long> phase2Refused{0};    // phase2_complete after a refused upload, refused as it must be
    std::atomic<long> relaysSent{0};
    std::atomic<long> relaysAnswered{0};
    std::atomic<long> relaysRefused{0};        // outside the allow-list, refused as they must be
    std::atomic<long> relaysNoActivePage{0};   // allowed, but no page was active to own them
    std::atomic<long> relaysEndedWithPage{0};  // "callback timeout" at once: their page ended first
    std::atomic<long> requestsAtClosingPages{0};
    std::atomic<long> metaWaits{0};
    std::atomic<long> metaEndedWithPage{0};  // time-out reply at once: the waiter's page ended
    std::atomic<long> metaNoActivePage{0};   // time-out reply at once: no page was active
    std::atomic<long> handoffsPublished{0};
    std::atomic<long> handoffsDelivered{0};
    std::atomic<long> handoffsReplaced{0};         // a later path of the same page followed untaken
    std::atomic<long> handoffsDroppedWithPage{0};  // the page's last path, untaken when it ended
    std::atomic<long> errors{0};
};

class LoadRun {
public:
    using Time = SessionTimeline::Time;

    LoadRun(std::string name, std::string token, std::string pipeName, std::string tempRoot)
        : name_(std::move(name)),
          token_(std::move(token)),
          pipeName_(std::move(pipeName)),
          tempRoot_(std::move(tempRoot)),
          start_(Clock::now()) {}

    // Runs the load for `duration`, printing progress every `progressEvery`
    // (never when zero), then stops every client and settles the hand-off
    // accounts.
    void Run(Clock::duration duration, Clock::duration progressEvery, pid_t brokerPid);

    Figures& figures() { return figures_; }
    SessionTimeline& timeline() { return timeline_; }
    const std::string& token() const { return token_; }
    const std::string& pipeName() const { return pipeName_; }
    const std::string& tempRoot() const { return tempRoot_; }
    bool stopPages() const { return stopPages_.load(); }
    bool stopClients() const { return stopClients_.load(); }

    // A number for a new page connection, never given before in this run.
    long NewConnection() { return ++lastConnection_; }

    // Counts an error; the first ones are printed as they happen.
    void Error(const std::string& what) {
        const long number = ++figures_.errors;
        if (number <= 40) {
            std::lock_guard<std::mutex> lock(printLock_);
            std::fprintf(stderr, "[%s %6.1f s] error %ld: %s\n", name_.c_str(), Elapsed(), number, what.c_str());
        } else if (number == 41) {
            std::fprintf(stderr, "[%s] further errors are counted, not printed\n", name_.c_str());
        }
    }

    void LostOrCorrupted(const std::string& what) {
        ++figures_.filesLostOrCorrupted;
        Error(what);
    }

    // A path is announced before its phase2_complete goes out, so that a
    // waiter that receives it at once finds it.
    void AnnounceHandoff(const std::string& path, long connection) {
        std::lock_guard<std::mutex> lock(handoffLock_);
        std::vector<std::string>& paths = publishedBy_[connection];
        if (!handoffs_.emplace(path, Publication{connection}).second) {
            Error("a hand-off path announced twice: " + path);
            return;
        }
        paths.push_back(path);
    }

    // Its phase2_complete_ack came: the broker holds it in the page's slot.
    void HandoffPublished(const std::string& path) {
        std::lock_guard<std::mutex> lock(handoffLock_);
        auto entry = handoffs_.find(path);
        if (entry == handoffs_.end()) return;
        entry->second.acked = Clock::now();
        ++figures_.handoffsPublished;
    }

    // A meta_wait that began at `s` and was answered at `r` received `path`.
    void HandoffDelivered(const std::string& path, Time s, Time r) {
        std::lock_guard<std::mutex> lock(handoffLock_);
        auto entry = handoffs_.find(path);
        if (entry == handoffs_.end()) {
            Error("meta_wait delivered a path that no page published: " + path);
        } else if (entry->second.delivered) {
            Error("meta_wait delivered a path a second time: " + path);
        } else {
            entry->second.delivered = true;
            entry->second.waitBegan = s;
            ++figures_.handoffsDelivered;
            if (!timeline_.MayHaveOwned(entry->second.connection, s, r)) {
                Error("meta_wait delivered the path of page connection " + std::to_string(entry->second.connection) +
                      ", which was not the active session during the wait: " + path);
            }
        }
    }

    double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    void SessionFolderClosed(const std::string& folder) {
        std::lock_guard<std::mutex> lock(foldersLock_);
        closedFolders_.push_back(folder);
    }

    std::vector<std::string> ClosedFolders() {
        std::lock_guard<std::mutex> lock(foldersLock_);
        return closedFolders_;
    }

private:
    struct Publication {
        long connection = 0;
        Time acked = SessionTimeline::kNever;
        bool delivered = false;
        Time waitBegan{};  // of the meta_wait that received it
    };

    void AccountHandoffs();

    const std::string name_;
    const std::string token_;
    const std::string pipeName_;
    const std::string tempRoot_;
    const Clock::time_point start_;
    Figures figures_;
    SessionTimeline timeline_;
    std::atomic<long> lastConnection_{0};
    std::atomic<bool> stopPages_{false};
    std::atomic<bool> stopClients_{false};
    std::mutex printLock_;

    std::mutex handoffLock_;
    std::unordered_map<std::string, Publication> handoffs_;
    std::unordered_map<long, std::vector<std::string>> publishedBy_;  // in the order announced

    std::mutex foldersLock_;
    std::vector<std::string> closedFolders_;
};

// ---------------------------------------------------------------------------
// A page: one connection and its session, used by one thread.

enum class Corruption { None, FlippedByte, WrongStartHash, MissingBytes };

// How a page ends its connection: with the close handshake, or by shutting
// down its sending half without a close frame, as a killed browser does.
enum class Ending { CloseFrame, Dropped };

class Page {
public:
    Page(LoadRun& run, int index) : run_(run), index_(index), random_(0x50a4'0000u + static_cast<unsigned>(index)) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    bool is_open() const { return open_; }
    bool broken() const { return broken_; }
    std::mt19937_64& random() { return random_; }

    // A connection and an accepted session_init; false (counted) otherwise.
    bool Open() {
        broken_ = false;
        sessionAccepted_ = false;
        connection_ = run_.NewConnection();
        if (!client_.Open({.origin = std::string(kOrigin)})) {
            run_.Error("page " + std::to_string(index_) + ": upgrade failed: " + client_.responseHead());
            client_.Close();
            return false;
        }
        open_ = true;
        if (!InitSession("session_init")) return false;
        ++run_.figures().sessionsOpened;
        return true;
    }

    // session_init again on the open connection: the broker makes a new
    // session folder and keeps the earlier one, with its files, until the
    // connection ends. The page stays the same page: its allow-list (the
    // path declared again is stored once), its metadata slot and its
    // requests stay, and it becomes the active session again.
    void InitAgain() {
        if (!InitSession("session_init again")) return;
        ++run_.figures().sessionsInitAgain;
        if (!folder_.empty()) earlierFolders_.push_back(folder_);
        folder_.clear();
    }

    // One upload of a fresh file, corrupted as asked; with `handOff` a
    // verified file is then published by phase2_complete.
    void Upload(Corruption corruption, bool handOff) {
        const std::string name = "p" + std::to_string(index_) + "_" + std::to_string(++sequence_) + ".bin";
        const std::string data = RandomBytes(random_, RandomFileSize(random_));
        std::string sent = data;
        std::string startHash = Sha256Hex(data, true);
        std::string endHash = Sha256Hex(data, false);
        std::string expectedError;
        switch (corruption) {
        case Corruption::None:
            break;
        case Corruption::FlippedByte:
            sent[static_cast<std::size_t>(RandomInt(random_, 0, static_cast<int>(sent.size()) - 1))] ^= 0x20;
            expectedError = "SHA256 mismatch (file_end)";
            break;
        case Corruption::WrongStartHash:
            startHash = Sha256Hex(data + "!", true);
            expectedError = "SHA256 mismatch (file_start)";
            break;
        case Corruption::MissingBytes:
            sent.resize(static_cast<std::size_t>(RandomInt(random_, 0, static_cast<int>(data.size()) - 1)));
            startHash = Sha256Hex(sent, true);
            endHash = Sha256Hex(sent, false);
            expectedError = "Size mismatch: expected=" + std::to_string(data.size()) +
                            " received=" + std::to_string(sent.size());
            break;
        }
        if (!SendFile(name, data.size(), startHash, sent)) return;
        if (!Send(json{{"type", "file_end"}, {"fileName", name}, {"sha256", endHash}}.dump())) return;
        ++run_.figures().filesSent;
        if (corruption != Corruption::None) ++run_.figures().corruptedSent;

        const std::optional<json> result = Await("file_result", kReplyTimeout);
        if (!result) return;
        if (Text(*result, "fileName") != name) Fault("file_result names another file: " + result->dump());
        if (corruption == Corruption::None) {
            Verified(name, data, *result, handOff);
        } else {
            Refused(name, expectedError, *result);
        }
    }

    // Relayed requests that arrive meanwhile are answered.
    void Pump(Clock::duration duration) {
        const auto deadline = Clock::now() + duration;
        while (open_ && !broken_ && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            const auto begin = Clock::now();
            std::optional<WsFrame> frame = client_.ReadFrame(std::max(left, milliseconds(100)));
            if (!frame) {
                // Returning well before the time-out means the connection ended.
                if (Clock::now() - begin < left - milliseconds(20)) Fault("the connection ended while idle");
                return;
            }
            const std::optional<json> message = Message(*frame, "nothing");
            if (message && Text(*message, "type") != "callback_request") {
                Fault("unexpected message while idle: " + message->dump());
            }
        }
    }

    // Checks the held files once more, then ends the connection as `ending`
    // says, reading until the broker has closed its end. With `midUpload`
    // the end comes in the middle of an upload. With `activeFirst` the page
    // sends session_init again just before, so that it most likely ends as
    // the active session: until the next page's session_init the pipe's
    // requests then belong to no page, and those on their way to this one
    // are answered as soon as it has gone.
    void Close(Ending ending, bool midUpload, bool activeFirst = false) {
        if (!open_) return;
        CheckHeldFiles();
        if (activeFirst && !broken_) {
            InitAgain();
            if (!broken_) ++run_.figures().endedAsActive;
        }
        if (midUpload && !broken_) {
            const std::string data = RandomBytes(random_, RandomFileSize(random_) + 1);
            const std::string name = "p" + std::to_string(index_) + "_" + std::to_string(++sequence_) + ".cut";
            if (SendFile(name, data.size(), Sha256Hex(data, true), std::string_view(data).substr(0, data.size() / 2))) {
                ++run_.figures().uploadsCutShort;
            }
        }
        // Noted before anything ends the connection, so that whatever the
        // broker answers because of the end comes after it.
        run_.timeline().EndBegins(connection_);
        if (!broken_) EndConnection(ending);
        client_.Close();
        run_.timeline().EndSeen(connection_);
        open_ = false;
        if (!folder_.empty()) earlierFolders_.push_back(folder_);
        for (const std::string& folder : earlierFolders_) run_.SessionFolderClosed(folder);
        folder_.clear();
        earlierFolders_.clear();
        held_.clear();
    }

private:
    struct HeldFile {
        std::string path;
        std::string sha256;
        std::size_t size = 0;
    };

    // One session_init declaring the allowed path, noted in the timeline;
    // true when it was accepted.
    bool InitSession(const std::string& what) {
        const std::size_t init = run_.timeline().InitSent(connection_);
        if (!Send(SessionInitText(run_.token(), kOrigin, AllowedPaths()))) return false;
        const std::optional<json> ack = Await("session_ack", kReplyTimeout);
        if (!ack) return false;
        if (Text(*ack, "result") != "ok" || Text(*ack, "pipeName") != run_.pipeName()) {
            Fault(what + " not accepted: " + ack->dump());
            return false;
        }
        run_.timeline().InitAccepted(init);
        return true;
    }

    bool Send(std::string_view text) {
        if (client_.SendText(text)) return true;
        Fault("send failed");
        return false;
    }

    bool SendFile(const std::string& name, std::size_t size, const std::string& startHash, std::string_view bytes) {
        if (!Send(json{{"type", "file_start"}, {"fileName", name}, {"fileSize", size}, {"expectedHash", startHash}}
                      .dump())) {
            return false;
        }
        for (std::size_t offset = 0; offset < bytes.size(); offset += kFrameBytes) {
            if (!client_.SendBinary(bytes.substr(offset, kFrameBytes))) {
                Fault("binary frame not sent");
                return false;
            }
        }
        return true;
    }

    void Verified(const std::string& name, const std::string& data, const json& result, bool handOff) {
        const std::string path = Text(result, "localPath");
        if (Text(result, "result") != "ok" || path.empty()) {
            Fault("a correct upload was refused: " + result.dump());
            return;
        }
        ++run_.figures().filesVerified;
        const std::filesystem::path local(path);
        if (local.filename() != name) run_.Error("localPath names another file: " + path);
        const std::string folder = local.parent_path().string();
        if (folder_.empty()) {
            folder_ = folder;
            CheckSessionFolder();
        } else if (folder != folder_) {
            run_.Error("a file of the session landed in another folder: " + path + " (session folder " + folder_ + ")");
        }
        HeldFile held{path, Sha256Hex(data, false), data.size()};
        CheckOnDisk(held, "just after its file_result");
        held_.push_back(std::move(held));

        if (!handOff) return;
        run_.AnnounceHandoff(path, connection_);
        if (!Send(R"({"type":"phase2_complete"})")) return;
        const std::optional<json> ack = Await("phase2_complete_ack", kReplyTimeout);
        if (!ack) return;
        if (Text(*ack, "result") != "ok" || Text(*ack, "localPath") != path) {
            run_.Error("phase2_complete_ack does not publish " + path + ": " + ack->dump());
            return;
        }
        run_.HandoffPublished(path);
    }

    void Refused(const std::string& name, const std::string& expectedError, const json& result) {
        if (Text(result, "result") != "error" || Text(result, "error") != expectedError) {
            if (Text(result, "result") == "ok") {
                run_.LostOrCorrupted("a corrupted upload was verified (" + expectedError + "): " + result.dump());
            } else {
                run_.Error("a corrupted upload was refused with another error than \"" + expectedError +
                           "\": " + result.dump());
            }
            return;
        }
        ++run_.figures().corruptedRefused;
        if (!folder_.empty() && std::filesystem::exists(folder_ + "/" + name)) {
            run_.Error("a refused upload was left on disk: " + folder_ + "/" + name);
        }
        // The last file of the session is now an unverified one.
        if (RandomInt(random_, 0, 3) != 0) return;
        if (!Send(R"({"type":"phase2_complete"})")) return;
        const std::optional<json> ack = Await("phase2_complete_ack", kReplyTimeout);
        if (!ack) return;
        if (Text(*ack, "result") != "error" || Text(*ack, "error") != "no verified meta file") {
            run_.Error("phase2_complete after a refused upload was not refused: " + ack->dump());
            return;
        }
        ++run_.figures().phase2Refused;
    }

    void CheckSessionFolder() {
        struct stat info {};
        const std::string parent = std::filesystem::path(folder_).parent_path().string();
        if (parent != run_.tempRoot() || std::filesystem::path(folder_).filename().string().rfind("dv_", 0) != 0) {
            run_.Error("session folder outside " + run_.tempRoot() + ": " + folder_);
        } else if (lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 07777) != 0700) {
            run_.Error("session folder is not an owner-only folder: " + folder_);
        }
    }

    void CheckOnDisk(const HeldFile& held, const char* when) {
        struct stat info {};
        if (lstat(held.path.c_str(), &info) != 0) {
            run_.LostOrCorrupted("verified file gone " + std::string(when) + ": " + held.path);
            return;
        }
        const std::string content = ReadWholeFile(held.path);
        if (content.size() != held.size || Sha256Hex(content, false) != held.sha256) {
            run_.LostOrCorrupted("verified file changed " + std::string(when) + ": " + held.path + " (" +
                                 std::to_string(content.size()) + " bytes, sent " + std::to_string(held.size) + ")");
            return;
        }
        if ((info.st_mode & 07777) != 0600) run_.Error("verified file is not owner-only: " + held.path);
    }

    void CheckHeldFiles() {
        for (const HeldFile& held : held_) {
            CheckOnDisk(held, "before its session closed");
            ++run_.figures().filesCheckedAgain;
        }
    }

    // A request that reached this page after it began to end its connection
    // is not answered any more: the broker answers its client "callback
    // timeout" once it has ended the session. With a close frame, the
    // broker's close frame ends the reading; without one, the end of the
    // stream.
    void EndConnection(Ending ending) {
        if (ending == Ending::CloseFrame ? !client_.SendFrame(8, std::string_view("\x03\xe8", 2), true)
                                         : !client_.ShutdownSending()) {
            Fault("the connection could not be ended");
            return;
        }
        ++(ending == Ending::CloseFrame ? run_.figures().closedWithFrame : run_.figures().dropped);
        const auto deadline = Clock::now() + seconds(20);
        while (Clock::now() < deadline) {
            std::optional<WsFrame> frame = client_.ReadFrame(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
            if (!frame) {
                if (Clock::now() < deadline) return;  // the end of the stream
                break;
            }
            if (frame->opcode == 8) {
                if (ending == Ending::Dropped) run_.Error("a close frame came for a connection dropped without one");
                return;
            }
            if (frame->opcode != 1) continue;
            const json message = json::parse(frame->payload, nullptr, false);
            if (message.is_object() && Text(message, "type") == "callback_request") {
                ++run_.figures().requestsAtClosingPages;
            } else {
                run_.Error("unexpected message after the close frame: " + frame->payload);
            }
        }
        run_.Error("page " + std::to_string(index_) + ": the broker kept the connection open for 20 s after its end");
    }

    // Reads until a message of `type` comes, answering relayed requests on
    // the way; nothing (counted as a fault) when none came in time.
    std::optional<json> Await(const std::string& type, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!broken_) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            std::optional<WsFrame> frame = client_.ReadFrame(left);
            if (!frame) break;
            std::optional<json> message = Message(*frame, type);
            if (!message) continue;
            const std::string got = Text(*message, "type");
            if (got == type) return message;
            if (got != "callback_request") Fault("unexpected message while waiting for " + type + ": " + message->dump());
        }
        if (!broken_) Fault("no " + type + " came");
        return std::nullopt;
    }

    // A frame from the broker as a JSON object; a relayed request in it is
    // answered here.
    std::optional<json> Message(const WsFrame& frame, const std::string& awaited) {
        if (frame.opcode == 8) {
            Fault("the broker closed the connection while waiting for " + awaited);
            return std::nullopt;
        }
        if (frame.opcode != 1) {
            run_.Error("unexpected frame (opcode " + std::to_string(frame.opcode) + ")");
            return std::nullopt;
        }
        json message = json::parse(frame.payload, nullptr, false);
        if (!message.is_object()) {
            run_.Error("a message that is not a JSON object: " + frame.payload.substr(0, 200));
            return std::nullopt;
        }
        const std::string type = Text(message, "type");
        if (type == "session_ack" && Text(message, "result") == "ok") sessionAccepted_ = true;
        if (type == "callback_request") Answer(message);
        return message;
    }

    // The answer names this connection, so that the pipe client can tell
    // which page answered: "c<connection> echo:<body>".
    void Answer(const json& request) {
        const std::string id = Text(request, "requestId");
        const std::string url = Text(request, "url");
        if (id.empty() || url.rfind(std::string(kOrigin) + kRelayPath, 0) != 0 || Text(request, "method") != "POST" ||
            Text(request, "contentType") != "text/plain") {
            run_.Error("malformed callback_request: " + request.dump().substr(0, 300));
        }
        // A page owns requests only from its accepted session_init on.
        if (!sessionAccepted_) {
            run_.Error("page " + std::to_string(index_) +
                       ": a callback_request came before its session was accepted: " + request.dump().substr(0, 300));
        }
        Send(json{{"type", "callback_response"},
                  {"requestId", id},
                  {"httpStatus", 200},
                  {"body", "c" + std::to_string(connection_) + " echo:" + Text(request, "body")},
                  {"error", ""}}
                 .dump());
    }

    // The connection is in an unknown state: counted, and dropped without a
    // close handshake at the next chance.
    void Fault(const std::string& what) {
        run_.Error("page " + std::to_string(index_) + ": " + what);
        broken_ = true;
    }

    LoadRun& run_;
    const int index_;
    std::mt19937_64 random_;
    WssClient client_;
    bool open_ = false;
    bool broken_ = false;
    long connection_ = 0;           // this run's number of the current connection
    bool sessionAccepted_ = false;  // a session_ack accepted a session_init on it
    int sequence_ = 0;
    std::string folder_;  // the session folder, known from the first verified upload
    std::vector<std::string> earlierFolders_;  // of earlier session_inits on this connection
    std::vector<HeldFile> held_;
};

// ---------------------------------------------------------------------------
// The threads of a load phase.

void PageThread(LoadRun& run, int index) {
    Page page(run, index);
    int uploadsLeft = 0;
    while (!run.stopPages()) {
        if (page.is_open() && page.broken()) page.Close(Ending::Dropped, false);
        if (!page.is_open()) {
            if (!page.Open()) {
                page.Close(Ending::Dropped, false);
                std::this_thread::sleep_for(seconds(1));
                continue;
            }
            uploadsLeft = RandomInt(page.random(), 5, 40);
        }
        if (uploadsLeft-- == 0) {
            uploadsLeft = RandomInt(page.random(), 5, 40);
            const int choice = RandomInt(page.random(), 0, 7);
            if (choice == 0) {
                page.InitAgain();
            } else {
                page.Close(choice <= 3 ? Ending::Dropped : Ending::CloseFrame, RandomInt(page.random(), 0, 3) == 0,
                           RandomInt(page.random(), 0, 3) == 0);
            }
            continue;
        }
        static constexpr Corruption kCorruptions[] = {Corruption::FlippedByte, Corruption::WrongStartHash,
                                                      Corruption::MissingBytes};
        const bool corrupt = RandomInt(page.random(), 0, 99) < 15;
        page.Upload(corrupt ? kCorruptions[RandomInt(page.random(), 0, 2)] : Corruption::None,
                    RandomInt(page.random(), 0, 11) == 0);
        page.Pump(milliseconds(RandomInt(page.random(), 100, 500)));
    }
    page.Close(Ending::CloseFrame, false);
}

// HTTP requests through the pipe: most under the allowed path, every 16th
// outside the allow-list (another path or another origin). The call belongs
// to the active session, if any; see SessionTimeline for what the reply may be.
void RelayThread(LoadRun& run, int index) {
    std::mt19937_64 random(0x7e1a'0000u + static_cast<unsigned>(index));
    for (long sequence = 1; !run.stopClients(); ++sequence) {
        const std::string token = "r" + std::to_string(index) + "-" + std::to_string(sequence);
        const bool outside = sequence % 16 == 0;
        std::string url = std::string(kOrigin) + kRelayPath + token;
        if (outside) {
            url = sequence % 32 == 0 ? "https://other.example.test" + std::string(kRelayPath) + token
                                     : std::string(kOrigin) + "/private/" + token;
        }
        std::string body = token + ":";
        body.append(static_cast<std::size_t>(RandomInt(random, 0, 4000)), static_cast<char>('a' + sequence % 26));
        const std::string request =
            json{{"url", url}, {"method", "POST"}, {"body", body}, {"contentType", "text/plain"}}.dump();
        ++run.figures().relaysSent;
        std::string replyText;
        const LoadRun::Time begin = Clock::now();
        const platform::PipeStatus status = platform::CallPipe(run.pipeName(), request, replyText, kRelayCallTimeout);
        const LoadRun::Time end = Clock::now();
        const double took = std::chrono::duration<double>(end - begin).count();
        if (status != platform::PipeStatus::Ok) {
            run.Error("relay " + token + ": pipe call failed (status " + std::to_string(static_cast<int>(status)) + ")");
            continue;
        }
        const json reply = json::parse(replyText, nullptr, false);
        const bool refused =
            reply.is_object() && Text(reply, "error") == "URL not allowed" && Text(reply, "requestId").size() == 36 &&
            reply.size() == 2;
        if (!reply.is_object()) {
            run.Error("relay " + token + ": reply is not a JSON object: " + replyText.substr(0, 300));
        } else if (outside) {
            if (refused) {
                ++run.figures().relaysRefused;
            } else {
                run.Error("relay " + token + " outside the allow-list was not refused: " + replyText.substr(0, 300));
            }
        } else if (refused) {
            // Every page allows the path: only a call that no page owned
            // (or whose page ended before the test) is refused.
            if (const std::optional<long> owner = run.timeline().SurelyActive(begin, end)) {
                run.Error("relay " + token + " was refused \"URL not allowed\" although page connection " +
                          std::to_string(*owner) + " was the active session throughout the call");
            } else {
                ++run.figures().relaysNoActivePage;
            }
        } else if (replyText == kCallbackTimeoutReply) {
            // Before the broker's own time-out only the end of the page that
            // owned the request answers it so.
            if (end - begin >= kBrokerAnswerWait - seconds(1)) {
                run.Error("relay " + token + " was lost: no page answered it, and it timed out after " +
                          std::to_string(took) + " s");
            } else if (const std::optional<long> owner = run.timeline().SurelyActive(begin, end)) {
                run.Error("relay " + token + " got \"callback timeout\" after " + std::to_string(took) +
                          " s although page connection " + std::to_string(*owner) +
                          " was the active session throughout the call, and open");
            } else if (!run.timeline().OwnerMayHaveEnded(begin, end)) {
                run.Error("relay " + token + " got \"callback timeout\" after " + std::to_string(took) +
                          " s, but no page that may have owned it ended meanwhile");
            } else {
                ++run.figures().relaysEndedWithPage;
            }
        } else {
            // "c<connection> echo:<body>", from a page that may have owned it.
            const std::string answer = Text(reply, "body");
            const std::size_t space = answer.find(' ');
            long connection = 0;
            const bool named = answer.size() > 1 && answer[0] == 'c' && space != std::string::npos &&
                               std::from_chars(answer.data() + 1, answer.data() + space, connection).ptr ==
                                   answer.data() + space;
            const auto httpStatus = reply.find("httpStatus");
            if (!named || answer.compare(space + 1, std::string::npos, "echo:" + body) != 0 ||
                !Text(reply, "error").empty() || httpStatus == reply.end() || *httpStatus != 200 ||
                Text(reply, "requestId").size() != 36 || reply.size() != 4) {
                run.Error("relay " + token + ": wrong reply: " + replyText.substr(0, 300));
            } else if (!run.timeline().MayHaveOwned(connection, begin, end)) {
                run.Error("relay " + token + " was answered by page connection " + std::to_string(connection) +
                          ", which was not the active session during the call");
            } else {
                ++run.figures().relaysAnswered;
            }
        }
        std::this_thread::sleep_for(milliseconds(RandomInt(random, 0, 50)));
    }
}

// Checks one meta_wait reply of a call that began at `begin` and was
// answered at `end`.
void TakeMetaReply(LoadRun& run, platform::PipeStatus status, const std::string& replyText, LoadRun::Time begin,
                   LoadRun::Time end) {
    ++run.figures().metaWaits;
    if (status != platform::PipeStatus::Ok) {
        run.Error("meta_wait: pipe call failed (status " + std::to_string(static_cast<int>(status)) + ")");
        return;
    }
    const double took = std::chrono::duration<double>(end - begin).count();
    if (replyText == kMetaTimeoutReply) {
        // Only the end of the waiter's page, or having none, ends a wait
        // before the broker's 5 minutes.
        if (const std::optional<long> owner = run.timeline().SurelyActive(begin, end)) {
            run.Error("meta_wait was answered the time-out after " + std::to_string(took) +
                      " s although page connection " + std::to_string(*owner) +
                      " was the active session throughout, and open");
        } else if (end - begin >= kBrokerMetaWait - seconds(1)) {
            run.Error("meta_wait waited the broker's whole time-out (" + std::to_string(took) +
                      " s), though every page ends within a minute");
        } else if (run.timeline().OwnerMayHaveEnded(begin, end)) {
            ++run.figures().metaEndedWithPage;
        } else {
            ++run.figures().metaNoActivePage;
        }
        return;
    }
    const json reply = json::parse(replyText, nullptr, false);
    if (!reply.is_object() || Text(reply, "result") != "ok" || Text(reply, "metaPath").empty() || reply.size() != 2) {
        run.Error("meta_wait: unexpected reply: " + replyText.substr(0, 300));
        return;
    }
    run.HandoffDelivered(Text(reply, "metaPath"), begin, end);
}

// Waits for hand-offs with a pause between waits, so that some published
// paths are replaced before anyone takes them.
void MetaWaitThread(LoadRun& run, int index) {
    std::mt19937_64 random(0x3e7a'0000u + static_cast<unsigned>(index));
    while (!run.stopClients()) {
        std::string reply;
        const LoadRun::Time begin = Clock::now();
        const auto status = platform::CallPipe(run.pipeName(), R"({"type":"meta_wait"})", reply, kMetaCallTimeout);
        TakeMetaReply(run, status, reply, begin, Clock::now());
        std::this_thread::sleep_for(milliseconds(RandomInt(random, 0, 40)));
    }
}

void LoadRun::Run(Clock::duration duration, Clock::duration progressEvery, pid_t brokerPid) {
    std::vector<std::thread> pages;
    std::vector<std::thread> clients;
    for (int i = 0; i < kPages; ++i) pages.emplace_back(PageThread, std::ref(*this), i);
    for (int i = 0; i < kRelayClients; ++i) clients.emplace_back(RelayThread, std::ref(*this), i);
    for (int i = 0; i < kMetaWaiters; ++i) clients.emplace_back(MetaWaitThread, std::ref(*this), i);

    const auto end = start_ + duration;
    auto nextProgress = start_ + progressEvery;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::min<Clock::duration>(seconds(1), end - Clock::now()));
        if (progressEvery.count() > 0 && Clock::now() >= nextProgress) {
            nextProgress += progressEvery;
            std::lock_guard<std::mutex> lock(printLock_);
            std::printf("[%s %4.0f s] sessions %ld, files sent %ld, verified %ld, refused %ld, relays answered %ld "
                        "(no page active %ld, ended with their page %ld), hand-offs %ld/%ld, errors %ld; "
                        "broker RSS %ld KiB, descriptors %d\n",
                        name_.c_str(), Elapsed(), figures_.sessionsOpened.load(), figures_.filesSent.load(),
                        figures_.filesVerified.load(), figures_.corruptedRefused.load(),
                        figures_.relaysAnswered.load(), figures_.relaysNoActivePage.load(),
                        figures_.relaysEndedWithPage.load(), figures_.handoffsDelivered.load(),
                        figures_.handoffsPublished.load(), figures_.errors.load(), StatusKiB(brokerPid, "VmRSS:"),
                        DescriptorCount(brokerPid));
            std::fflush(stdout);
        }
    }
    // The pipe clients first, while the pages still answer and publish; a
    // waiter ends when its page publishes or ends.
    stopClients_.store(true);
    for (std::thread& thread : clients) thread.join();
    stopPages_.store(true);
    for (std::thread& thread : pages) thread.join();
    AccountHandoffs();
}

// Once every page has ended, each published path is accounted for. A page
// publishes one path at a time, in order, into its own slot: a path nobody
// took was replaced when the same page published another after it, and went
// with the page when it was its last. A delivered path must have been taken
// before its page replaced it: a meta_wait that began after the next path's
// ack cannot have received it.
void LoadRun::AccountHandoffs() {
    std::lock_guard<std::mutex> lock(handoffLock_);
    long replaced = 0;
    long dropped = 0;
    for (const auto& [connection, paths] : publishedBy_) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const Publication& publication = handoffs_.at(paths[i]);
            // Without its ack the page failed, which counted already.
            if (publication.acked == SessionTimeline::kNever) continue;
            const bool last = i + 1 == paths.size();
            if (publication.delivered) {
                if (!last && handoffs_.at(paths[i + 1]).acked < publication.waitBegan) {
                    Error("meta_wait delivered " + paths[i] + " after its page had replaced it with " + paths[i + 1]);
                }
            } else if (last) {
                ++dropped;
            } else {
                ++replaced;
            }
        }
    }
    figures_.handoffsReplaced = replaced;
    figures_.handoffsDroppedWithPage = dropped;
    const long published = figures_.handoffsPublished.load();
    const long delivered = figures_.handoffsDelivered.load();
    if (published != delivered + replaced + dropped) {
        Error("hand-offs do not add up: published " + std::to_string(published) + ", delivered " +
              std::to_string(delivered) + ", replaced " + std::to_string(replaced) + ", dropped with their page " +
              std::to_string(dropped));
    }
}

// ---------------------------------------------------------------------------

struct BrokerState {
    long rssKiB = 0;
    int descriptors = 0;
};

// Waits until every session folder is gone (up to 20 s) and the broker's
// descriptor count has stayed the same for 2 s (up to 15 s); then reads.
BrokerState Settle(pid_t pid, const std::string& tempRoot) {
    const auto foldersDeadline = Clock::now() + seconds(20);
    while (!FolderEntries(tempRoot).empty() && Clock::now() < foldersDeadline) {
        std::this_thread::sleep_for(milliseconds(100));
    }
    const auto deadline = Clock::now() + seconds(15);
    int last = DescriptorCount(pid);
    auto stableSince = Clock::now();
    while (Clock::now() - stableSince < seconds(2) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(200));
        const int now = DescriptorCount(pid);
        if (now != last) {
            last = now;
            stableSince = Clock::now();
        }
    }
    return {StatusKiB(pid, "VmRSS:"), DescriptorCount(pid)};
}

// One short session, to learn the pipe's name; "" on failure.
std::string LearnPipeName(const std::string& token) {
    WssClient page;
    if (!page.Open({.origin = std::string(kOrigin)})) return "";
    if (!page.SendText(SessionInitText(token, kOrigin, AllowedPaths()))) return "";
    const json ack = json::parse(page.ReadText(seconds(20)).value_or(""), nullptr, false);
    page.Close();
    return ack.is_object() && Text(ack, "result") == "ok" ? Text(ack, "pipeName") : "";
}

// True once no page is the active session, so that a load phase starts with
// none: a meta_wait then belongs to nobody and is answered the time-out at
// once, or, while a page that has just closed is still active, as soon as
// the broker ends its session. `reply` gets what came instead otherwise.
bool NoPageActive(const std::string& pipeName, std::string& reply) {
    const platform::PipeStatus status = platform::CallPipe(pipeName, R"({"type":"meta_wait"})", reply, seconds(60));
    if (status != platform::PipeStatus::Ok) {
        reply = "pipe call failed (status " + std::to_string(static_cast<int>(status)) + ")";
        return false;
    }
    return reply == kMetaTimeoutReply;
}

int SoakSeconds(int argc, char** argv) {
    const char* text = argc > 1 ? argv[1] : std::getenv("SOAK_SECONDS");
    if (text == nullptr || *text == '\0') return 600;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (*end == '\0' && value > 0 && value <= 86400) ? static_cast<int>(value) : -1;
}

int Main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int soakSeconds = SoakSeconds(argc, argv);
    if (soakSeconds <= 0) {
        std::fprintf(stderr, "usage: soak_bench [SECONDS]   (or SOAK_SECONDS; 1 to 86400, 600 by default)\n");
        return 2;
    }
    // A write to a connection the broker has closed (or a broker that died)
    // fails with EPIPE and is counted; it must not end this program.
    signal(SIGPIPE, SIG_IGN);
    if (PortAcceptsConnections(kBrokerPort)) {
        std::fprintf(stderr, "port %d is already in use\n", kBrokerPort);
        return 2;
    }
    TempPrefix prefix;
    prefix.SetDbgLog(0);  // no log, as users run it
    BrokerProcess broker(prefix);
    if (!broker.Start() || !broker.WaitUntilListening()) {
        std::fprintf(stderr, "the broker did not start:\n%s\n", broker.Stderr().c_str());
        return 2;
    }
    const pid_t pid = broker.pid();
    const std::string token = TokenFor("soak-sid", kOrigin);
    const std::string pipeName = token.empty() ? "" : LearnPipeName(token);
    if (pipeName.empty()) {
        std::fprintf(stderr, "no session could be opened\n%s\n", broker.Stderr().c_str());
        return 2;
    }
    std::string barrierReply;
    if (!NoPageActive(pipeName, barrierReply)) {
        std::fprintf(stderr, "the first session stayed active after its connection closed: meta_wait got %s\n",
                     barrierReply.c_str());
        return 2;
    }
    const std::string tempRoot = prefix.Path("drive_c/ProgramData/Dovrane/temp");
    const int warmUpSeconds = std::clamp(soakSeconds / 10, 5, 30);
    std::printf("soak of %d s (after a warm-up of %d s): %d pages, %d relay clients, %d metadata waiters; "
                "files up to %zu KiB; session folders under %s\n",
                soakSeconds, warmUpSeconds, kPages, kRelayClients, kMetaWaiters, kMaxFileBytes / 1024,
                tempRoot.c_str());

    LoadRun warmUp("warm-up", token, pipeName, tempRoot);
    warmUp.Run(seconds(warmUpSeconds), Clock::duration::zero(), pid);
    const BrokerState start = Settle(pid, tempRoot);
    std::printf("warm-up: files sent %ld, relays answered %ld, errors %ld; broker RSS %ld KiB, descriptors %d\n",
                warmUp.figures().filesSent.load(), warmUp.figures().relaysAnswered.load(),
                warmUp.figures().errors.load(), start.rssKiB, start.descriptors);

    const bool noneActiveAfterWarmUp = NoPageActive(pipeName, barrierReply);
    if (!noneActiveAfterWarmUp) {
        std::printf("after the warm-up a page stayed active: meta_wait got %s\n", barrierReply.c_str());
    }

    LoadRun run("soak", token, pipeName, tempRoot);
    run.Run(seconds(soakSeconds), seconds(60), pid);
    const double ranSeconds = run.Elapsed();
    const bool alive = ProcessAlive(pid);
    const BrokerState end = Settle(pid, tempRoot);
    const long peakKiB = StatusKiB(pid, "VmHWM:");

    std::vector<std::string> foldersLeft = FolderEntries(tempRoot);
    for (const std::string& folder : run.ClosedFolders()) {
        const std::string name = std::filesystem::path(folder).filename().string();
        if (std::filesystem::exists(folder) && std::find(foldersLeft.begin(), foldersLeft.end(), name) == foldersLeft.end()) {
            foldersLeft.push_back(name);
        }
    }

    const Figures& f = run.figures();
    const long growthKiB = end.rssKiB - start.rssKiB;
    std::printf("ran %.0f s (including the stop of all clients)\n", ranSeconds);
    std::printf("sessions opened: %ld, and %ld times session_init again on an open connection (%ld of them just "
                "before it ended); connections ended with a close frame: %ld, dropped without one: %ld\n",
                f.sessionsOpened.load(), f.sessionsInitAgain.load(), f.endedAsActive.load(), f.closedWithFrame.load(),
                f.dropped.load());
    std::printf("files sent: %ld (%ld corrupted on purpose); uploads cut short by a closing session: %ld\n",
                f.filesSent.load(), f.corruptedSent.load(), f.uploadsCutShort.load());
    std::printf("files verified: %ld, each read back from disk; checked again before their session closed: %ld; "
                "lost or corrupted: %ld\n",
                f.filesVerified.load(), f.filesCheckedAgain.load(), f.filesLostOrCorrupted.load());
    std::printf("corrupted uploads refused: %ld of %ld; phase2_complete refused after a refused upload: %ld\n",
                f.corruptedRefused.load(), f.corruptedSent.load(), f.phase2Refused.load());
    std::printf("relays sent: %ld, answered by their page: %ld, refused outside the allow-list: %ld; allowed but "
                "refused as no page was active: %ld; \"callback timeout\" as their page ended first: %ld "
                "(requests that reached a closing page: %ld)\n",
                f.relaysSent.load(), f.relaysAnswered.load(), f.relaysRefused.load(), f.relaysNoActivePage.load(),
                f.relaysEndedWithPage.load(), f.requestsAtClosingPages.load());
    std::printf("meta_wait calls: %ld; answered the time-out at once as their page ended: %ld, as no page was "
                "active: %ld\n",
                f.metaWaits.load(), f.metaEndedWithPage.load(), f.metaNoActivePage.load());
    std::printf("metadata hand-offs: published %ld = delivered %ld + replaced by their page before delivery %ld + "
                "dropped with their page %ld\n",
                f.handoffsPublished.load(), f.handoffsDelivered.load(), f.handoffsReplaced.load(),
                f.handoffsDroppedWithPage.load());
    std::printf("errors: %ld\n", f.errors.load());
    std::printf("broker RSS: start %ld KiB, end %ld KiB (%+ld KiB; allowed +%ld KiB), peak (VmHWM) %ld KiB\n",
                start.rssKiB, end.rssKiB, growthKiB, kAllowedGrowthKiB, peakKiB);
    std::printf("broker descriptors: start %d, end %d\n", start.descriptors, end.descriptors);
    std::printf("session folders left: %zu\n", foldersLeft.size());
    for (const std::string& folder : foldersLeft) std::printf("  left: %s\n", folder.c_str());

    const int stopStatus = alive ? broker.Stop(SIGTERM, seconds(20)) : -1;
    std::printf("broker stop: %s (exit status %d)\n", alive ? "SIGTERM" : "it was no longer running", stopStatus);

    std::vector<std::string> failures;
    if (!alive) failures.push_back("the broker died");
    if (f.filesLostOrCorrupted.load() > 0) failures.push_back("verified files lost or corrupted");
    if (end.descriptors != start.descriptors) failures.push_back("descriptors not back to their start count");
    if (growthKiB > kAllowedGrowthKiB) failures.push_back("resident memory grew by more than 5 MiB");
    if (!foldersLeft.empty()) failures.push_back("session folders left");
    if (f.errors.load() > 0) failures.push_back("errors");
    if (warmUp.figures().errors.load() > 0) failures.push_back("errors in the warm-up");
    if (!noneActiveAfterWarmUp) failures.push_back("a page stayed active after the warm-up");
    if (stopStatus != 0) failures.push_back("the broker did not stop cleanly");
    std::string verdict = failures.empty() ? "PASS" : "FAIL:";
    for (std::size_t i = 0; i < failures.size(); ++i) verdict += (i == 0 ? " " : "; ") + failures[i];
    std::printf("verdict: %s\n", verdict.c_str());
    return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace dvtest

int main(int argc, char** argv) { return dvtest::Main(argc, argv); }
