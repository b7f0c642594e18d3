/*
 * Decides which URLs a session may have called, and pairs each relayed request with its answer
 * across threads. A request is an entry in pending_ that goes from registered to sent to answered,
 * or is marked withdrawn, under responseLock_. EnqueueRequest creates it, DequeueRequest and
 * SetResponse move it on, and WaitForResponse alone removes it, so each successful EnqueueRequest
 * needs a WaitForResponse with the same id. EnqueueRequest does not test the URL; the caller has
 * to ask IsUrlAllowed first.
 */
#include "broker/bridge/callback_proxy.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "broker/bridge/page_mailbox.h"
#include "broker/foundation/log.h"
#include "platform/text.h"

// `function` must be a string literal, since it is joined to the class prefix by literal
// concatenation.
#define LOG_PROXY(function, ...) BrokerLog("DvCallbackProxy::" function, "DvCallbackProxy", __LINE__, __VA_ARGS__)

namespace {

// Takes an unsigned char because a UTF-8 byte such as 0xc3, held in a signed char, would be
// negative and count as below 0x21.
bool IsControlOrBlank(unsigned char c) { return c < 0x21 || c == 0x7f; }

// A browser drops tabs and line breaks from a URL before it resolves it, so
// "/api/.\t./admin" would reach "/admin" past every text test below.
bool HasControlCharacter(std::string_view url) {
    for (const char c : url) {
        if (IsControlOrBlank(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

// The URL for a log line, with control bytes, blanks and DEL as \xNN, so
// that the line cannot be broken or forged.
std::string Printable(std::string_view url) {
    std::string text;
    for (const char c : url) {
        if (IsControlOrBlank(static_cast<unsigned char>(c))) {
            // Room for the backslash, the x, two hex digits and the closing NUL: a line feed
            // becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

// True when the path of `rest` (what follows the origin, lower-cased) has a
// "." or ".." segment, also percent-encoded or between backslashes. The page
// resolves those before it calls the URL, so "/api/../admin" would reach
// "/admin" past an allowed "/api/".
bool HasDotSegment(std::string_view rest) {
    // Dots in a query or fragment form no path segment. With neither present, find_first_of gives
    // npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string segment;
    // Runs one step past the last character, so that a final segment with no slash after it, as in
    // "/api/..", is tested too.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '/' || rest[i] == '\\') {
            if (segment == "." || segment == "..") return true;
            segment.clear();
        } else if (rest.substr(i, 3) == "%2e") {
            segment += '.';
            // With the loop's ++i this passes all three characters of "%2e". In "/api/%2e./x" the
            // segment grows to "." and then "..", and the next slash finds it.
            i += 2;
        } else {
            segment += rest[i];
        }
    }
    return false;
}

}  // namespace

DvCallbackProxy::DvCallbackProxy(PageMailbox& mailbox, std::chrono::milliseconds responseTimeout)
    : mailbox_(mailbox), responseTimeout_(responseTimeout) {}

// Opens the request side only: until SetAllowedOrigin has run for the session, IsUrlAllowed still
// denies its URLs.
void DvCallbackProxy::OpenSession(SessionId session) {
    std::lock_guard<std::mutex> lock(responseLock_);
    openSessions_.insert(session);
}

void DvCallbackProxy::EndSession(SessionId session) {
    {
        std::lock_guard<std::mutex> lock(responseLock_);
        openSessions_.erase(session);
        // Entries are marked rather than erased, so that each waiter finds the reason and removes
        // its own entry.
        for (auto& [id, pending] : pending_) {
            if (pending.session == session) pending.withdrawn = true;
        }
    }
    responseSignal_.notify_all();
    std::lock_guard<std::mutex> lock(allowListLock_);
    allowLists_.erase(session);
}

bool DvCallbackProxy::EnqueueRequest(SessionId session, const CallbackRequest& request) {
    {
        // Registered before the request can reach the page, so its answer
        // always finds the entry.
        std::lock_guard<std::mutex> lock(responseLock_);
        if (openSessions_.count(session) == 0) return false;
        pending_[request.requestId] = Pending{session};
        LOG_PROXY("EnqueueRequest", "DvCallbackProxy::EnqueueRequest id=[%s] url=[%s]", request.requestId.c_str(),
                  request.url.c_str());
    }
    // Posted after responseLock_ is released, so the two locks are not nested. If the session ends
    // in between, the event still goes out, but DequeueRequest refuses the withdrawn entry.
    mailbox_.Post(PageEvent{PageEvent::Kind::CallbackRequest, session, request});
    return true;
}

bool DvCallbackProxy::DequeueRequest(SessionId session, const std::string& requestId) {
    std::lock_guard<std::mutex> lock(responseLock_);
    auto entry = pending_.find(requestId);
    if (entry == pending_.end() || entry->second.withdrawn || entry->second.session != session) {
        LOG_PROXY("DequeueRequest", "DvCallbackProxy::DequeueRequest id=[%s] withdrawn: nobody waits for it",
                  requestId.c_str());
        return false;
    }
    // SetResponse refuses an answer until this flag is set.
    entry->second.sent = true;
    LOG_PROXY("DequeueRequest", "DvCallbackProxy::DequeueRequest id=[%s]", requestId.c_str());
    return true;
}

DvCallbackProxy::Answer DvCallbackProxy::SetResponse(SessionId session, const CallbackResponse& response) {
    {
        std::lock_guard<std::mutex> lock(responseLock_);
        auto entry = pending_.find(response.requestId);
        if (entry == pending_.end() || entry->second.withdrawn) {
            // Nobody waits for it: a late answer, or an id the page made up.
            LOG_PROXY("SetResponse", "DvCallbackProxy::SetResponse id=[%s] status=[%d] dropped: no request waits for it",
                      response.requestId.c_str(), static_cast<int>(response.httpStatus));
            return Answer::NobodyWaits;
        }
        // The entry stays as it is, so an answer from the wrong page does not end the wait for the
        // right one.
        if (entry->second.session != session || !entry->second.sent) return Answer::NotSentToThisPage;
        entry->second.response = response;
        LOG_PROXY("SetResponse", "DvCallbackProxy::SetResponse id=[%s] status=[%d]", response.requestId.c_str(),
                  static_cast<int>(response.httpStatus));
    }
    // One condition variable serves the waiters of all ids; waking a single thread could pick one
    // that waits for another request.
    responseSignal_.notify_all();
    return Answer::Stored;
}

bool DvCallbackProxy::WaitForResponse(const std::string& requestId, CallbackResponse& response,
                                      const std::function<bool()>& waiterGone) {
    // Fixed once before the loop, so that wake-ups meant for other requests do not prolong the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + responseTimeout_;
    std::unique_lock<std::mutex> lock(responseLock_);
    for (;;) {
        auto entry = pending_.find(requestId);
        if (entry == pending_.end()) {
            LOG_PROXY("WaitForResponse", "DvCallbackProxy::WaitForResponse id=[%s] TIMEOUT (not registered)",
                      requestId.c_str());
            return false;
        }
        Pending& pending = entry->second;
        // Tested before withdrawal and deadline: an answer already stored is delivered even if the
        // session has ended or the time has run out since.
        if (pending.response) {
            response = std::move(*pending.response);
            pending_.erase(entry);
            LOG_PROXY("WaitForResponse", "DvCallbackProxy::WaitForResponse id=[%s] OK", requestId.c_str());
            return true;
        }
        if (pending.withdrawn) {
            pending_.erase(entry);
            LOG_PROXY("WaitForResponse", "DvCallbackProxy::WaitForResponse id=[%s] WITHDRAWN: its page has gone",
                      requestId.c_str());
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            pending_.erase(entry);
            LOG_PROXY("WaitForResponse", "DvCallbackProxy::WaitForResponse id=[%s] TIMEOUT", requestId.c_str());
            return false;
        }
        if (waiterGone) {
            // The check is the caller's code and may be slow, so it runs without the lock. The
            // table can change meanwhile, which is why the entry is then erased by id and not
            // through the iterator.
            lock.unlock();
            const bool gone = waiterGone();
            lock.lock();
            if (gone) {
                pending_.erase(requestId);
                LOG_PROXY("WaitForResponse", "DvCallbackProxy::WaitForResponse id=[%s] WITHDRAWN: the client went away",
                          requestId.c_str());
                return false;
            }
            // The short wait also bounds the delay for an answer stored while the lock was
            // released above, whose signal this thread did not hear.
            responseSignal_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kWaiterCheckInterval));
        } else {
            responseSignal_.wait_until(lock, deadline);
        }
    }
}

void DvCallbackProxy::SetAllowedOrigin(SessionId session, const std::string& origin) {
    std::lock_guard<std::mutex> lock(allowListLock_);
    std::string& allowed = allowLists_[session].origin;
    allowed = platform::ToLowerAscii(origin);
    while (!allowed.empty() && allowed.back() == '/') allowed.pop_back();
    LOG_PROXY("SetAllowedOrigin", "DvCallbackProxy::SetAllowedOrigin [%s]", allowed.c_str());
}

bool DvCallbackProxy::AllowedPathsFit(SessionId session, const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(allowListLock_);
    auto list = allowLists_.find(session);
    // Stands in for a session without a list, so that asking does not create one.
    const std::unordered_set<std::string> none;
    const std::unordered_set<std::string>& known = list != allowLists_.end() ? list->second.known : none;
    std::unordered_set<std::string> added;
    for (const std::string& path : paths) {
        if (path.size() > kMaxAllowedPathBytes) return false;
        std::string lowered = platform::ToLowerAscii(path);
        // Only new entries count, and a path repeated within `paths` counts once. With 1023 known,
        // one new path fits (1024) and two do not (1025).
        if (known.count(lowered) == 0) added.insert(std::move(lowered));
        if (known.size() + added.size() > kMaxAllowedPaths) return false;
    }
    return true;
}

void DvCallbackProxy::AddAllowedPath(SessionId session, const std::string& path) {
    std::lock_guard<std::mutex> lock(allowListLock_);
    AllowList& list = allowLists_[session];
    std::string lowered = platform::ToLowerAscii(path);
    // `known` finds duplicates quickly, while `paths` keeps the order in which IsUrlAllowed tries
    // them.
    if (list.known.insert(lowered).second) list.paths.push_back(lowered);
    LOG_PROXY("AddAllowedPath", "DvCallbackProxy::AddAllowedPath [%s]", lowered.c_str());
}

bool DvCallbackProxy::IsUrlAllowed(SessionId session, const std::string& url) {
    std::lock_guard<std::mutex> lock(allowListLock_);
    const std::string lowered = platform::ToLowerAscii(url);
    // Comes first, so that the log lines further down can print the URL as it is.
    if (HasControlCharacter(lowered)) {
        LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED control character url=[%s]",
                  Printable(lowered).c_str());
        return false;
    }
    auto list = allowLists_.find(session);
    // An empty origin must be refused here, since every URL starts with the empty text and would
    // pass the prefix test.
    if (list == allowLists_.end() || list->second.origin.empty()) {
        LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED (no origin set)");
        return false;
    }
    const std::string& origin = list->second.origin;

    // The origin must be followed by the end, a path, a query or a fragment,
    // so that "https://a.example.com.evil" or another port does not pass as
    // "https://a.example.com".
    bool originMatches = lowered.starts_with(origin);
    if (originMatches && lowered.size() > origin.size()) {
        const char next = lowered[origin.size()];
        originMatches = next == '/' || next == '?' || next == '#';
    }
    if (!originMatches) {
        LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED origin mismatch url=[%s] origin=[%s]",
                  lowered.c_str(), origin.c_str());
        return false;
    }
    const std::vector<std::string>& paths = list->second.paths;
    // Without paths the whole origin is allowed, and there is no prefix that a dot segment could
    // leave.
    if (paths.empty()) return true;

    const std::string rest = lowered.substr(origin.size());
    if (HasDotSegment(rest)) {
        LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED dot segment url=[%s]", lowered.c_str());
        return false;
    }
    for (const std::string& path : paths) {
        // Compares characters, not segments: "/api/" admits "/api/list" but not "/api".
        if (rest.starts_with(path)) {
            LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed ALLOWED path=[%s]", path.c_str());
            return true;
        }
    }
    LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED path not in whitelist url=[%s]", lowered.c_str());
    return false;
}
