// The relay between the runtime's HTTP requests and the page that owns the
// runtime.
//
// Every request belongs to one page's session (SessionRouter decides which).
// A pipe client thread checks the URL against that session's allow-list with
// IsUrlAllowed, queues the request with EnqueueRequest (which registers it
// and posts it to the session through the PageMailbox) and blocks in
// WaitForResponse. The service thread takes the request for sending in the
// session's writeable turn with DequeueRequest and hands the page's answer to
// SetResponse, which accepts it only from the page the request was sent to.
//
// Sessions: OpenSession makes a session able to own requests; EndSession
// drops its allow-list and withdraws its requests, whose waiters then return
// at once. A request whose waiter gave up (time-out, or the pipe client went
// away) is withdrawn as well, so no page receives it later.
//
// Threads: every member may be called from any thread. The request table
// (with the open sessions) and the allow-lists each have their own lock; no
// member holds both, and log lines are written under the one held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "broker/bridge/callback_messages.h"
#include "broker/bridge/session_id.h"

class PageMailbox;

class DvCallbackProxy {
public:
    // How long the product's pipe clients wait for the page's answer.
    static constexpr std::chrono::milliseconds kResponseTimeout{30000};
    // How often a waiting client is checked for having gone away.
    static constexpr std::chrono::milliseconds kWaiterCheckInterval{200};
    // Bounds of one session's allow-list.
    static constexpr std::size_t kMaxAllowedPaths = 1024;
    static constexpr std::size_t kMaxAllowedPathBytes = 2048;

    enum class Answer {
        Stored,            // a waiter will receive it
        NobodyWaits,       // no request with that id is waiting
        NotSentToThisPage  // the request went to another page, or to none yet
    };

    // `mailbox` carries requests to the service thread; it must outlive the proxy.
    DvCallbackProxy(PageMailbox& mailbox, std::chrono::milliseconds responseTimeout);
    DvCallbackProxy(const DvCallbackProxy&) = delete;
    DvCallbackProxy& operator=(const DvCallbackProxy&) = delete;

    // From now on `session` may own requests (its page was authenticated).
    void OpenSession(SessionId session);

    // The session's page is gone: its allow-list is dropped, its requests
    // are withdrawn and their waiters return false at once.
    void EndSession(SessionId session);

    // Registers the request for an answer and posts it to `session`. False,
    // with nothing queued, when the session is not open.
    bool EnqueueRequest(SessionId session, const CallbackRequest& request);

    // The writeable turn of `session` takes the request `requestId` for
    // sending. False when it has been withdrawn meanwhile (or is not this
    // session's): it is then not to be sent.
    bool DequeueRequest(SessionId session, const std::string& requestId);

    // Stores the answer of the page of `session` for its waiter, when the
    // request was sent to that page and is still waited for; drops it
    // (with a log line) otherwise. Wakes every waiter.
    Answer SetResponse(SessionId session, const CallbackResponse& response);

    // Blocks until the answer for `requestId` is stored (true, `response`
    // filled), or until the time-out given to the constructor has passed,
    // the request is withdrawn, or `waiterGone` (asked every
    // kWaiterCheckInterval, when given) says the client went away (false,
    // `response` untouched). Either way the request is no longer registered.
    bool WaitForResponse(const std::string& requestId, CallbackResponse& response,
                         const std::function<bool()>& waiterGone = {});

    // Replaces the allowed origin of `session`: lower-cased, trailing "/"
    // removed. An empty origin denies every URL.
    void SetAllowedOrigin(SessionId session, const std::string& origin);

    // True when `paths`, added to the allow-list of `session`, keep it within
    // kMaxAllowedPaths distinct entries of at most kMaxAllowedPathBytes each.
    bool AllowedPathsFit(SessionId session, const std::vector<std::string>& paths);

    // Appends a lower-cased path prefix to the allow-list of `session`,
    // unless it is there already.
    void AddAllowedPath(SessionId session, const std::string& path);

    // True when the URL holds no control character or DEL, its lower-cased
    // form begins with the allowed origin of `session`, followed by its end,
    // "/", "?" or "#", and, if the session added paths, the rest after the
    // origin has no "." or ".." segment and begins with one of them. Plain
    // text tests: the URL is not parsed.
    bool IsUrlAllowed(SessionId session, const std::string& url);

private:
    struct Pending {
        SessionId session = kNoSession;
        bool sent = false;       // the page has been sent the request
        bool withdrawn = false;  // its session ended
        std::optional<CallbackResponse> response;
    };

    struct AllowList {
        std::string origin;
        std::vector<std::string> paths;  // in order of addition
        std::unordered_set<std::string> known;
    };

    PageMailbox& mailbox_;
    const std::chrono::milliseconds responseTimeout_;

    std::mutex responseLock_;
    std::condition_variable responseSignal_;
    std::set<SessionId> openSessions_;
    std::map<std::string, Pending> pending_;

    std::mutex allowListLock_;
    std::map<SessionId, AllowList> allowLists_;
};
