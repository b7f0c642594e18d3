// The relay between the runtime's HTTP requests and the page.
//
// A pipe client thread checks a URL with IsUrlAllowed, queues the request
// with EnqueueRequest and blocks in WaitForResponse. The service thread takes
// requests out with DequeueRequest in a connection's writeable turn, sends
// them to the page, and hands the page's answers to SetResponse. The page's
// session_init sets the allow-list (SetAllowedOrigin, AddAllowedPath).
//
// Threads: every member may be called from any thread. The request queue,
// the response table and the allow-list each have their own lock; no member
// holds two of them at once, and log lines are written under the one held.
//
// Answers are kept only for requests somebody waits for: EnqueueRequest
// registers the request's id, SetResponse stores an answer only under a
// registered id (anything else is logged and dropped), and the entry goes
// when its WaitForResponse returns. An answer that comes before its waiter
// has started waiting is kept until it does. The closing notice (method
// "CLOSE") is never answered, so its id is not registered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One request of the runtime, relayed to the page.
struct CallbackRequest {
    std::string requestId;    // a fresh UUID, or "exe_closing" for the closing notice
    std::string url;          // absolute URL the page is to call; empty for the closing notice
    std::string method;       // HTTP method; "CLOSE" marks the closing notice
    std::string body;
    std::string contentType;  // empty for the closing notice
};

// The page's answer to one request.
struct CallbackResponse {
    std::string requestId;
    std::int32_t httpStatus = 0;
    std::string body;
    std::string error;  // what the page reports as failure; may be empty
};

class DvCallbackProxy {
public:
    // How long the product's pipe clients wait for the page's answer.
    static constexpr std::chrono::milliseconds kResponseTimeout{30000};
    static constexpr const char* kCloseMethod = "CLOSE";

    // responseTimeout: how long WaitForResponse waits for an answer.
    explicit DvCallbackProxy(std::chrono::milliseconds responseTimeout);
    DvCallbackProxy(const DvCallbackProxy&) = delete;
    DvCallbackProxy& operator=(const DvCallbackProxy&) = delete;

    // Queues a copy of the request at the tail, registers its id for an answer
    // (except for the closing notice) and wakes the service loop so that an
    // idle loop notices the request at once.
    void EnqueueRequest(const CallbackRequest& request);

    // Takes the oldest request into `request`; false, with `request`
    // untouched, when the queue is empty.
    bool DequeueRequest(CallbackRequest& request);

    bool HasPendingRequests();

    // Stores the page's answer under its requestId when a request with that id
    // is waiting for one (a second answer replaces the first); drops it
    // otherwise. Wakes every waiter.
    void SetResponse(const CallbackResponse& response);

    // Blocks the calling thread until the answer for `requestId` is stored or
    // the time-out given to the constructor has passed (on a monotonic clock).
    // On true `response` holds the answer; on false it is untouched. Either
    // way the id is no longer registered, so a later answer is dropped. The
    // request itself stays queued.
    bool WaitForResponse(const std::string& requestId, CallbackResponse& response);

    // Replaces the allowed origin: lower-cased, trailing "/" removed. An empty
    // origin denies every URL.
    void SetAllowedOrigin(const std::string& origin);

    // Appends a lower-cased path prefix; entries are never removed.
    void AddAllowedPath(const std::string& path);

    // True when the lower-cased URL begins with the allowed origin, followed
    // by its end, "/", "?" or "#", and, if any paths were added, the rest
    // after the origin begins with one of them. Plain text tests: the URL is
    // not parsed.
    bool IsUrlAllowed(const std::string& url);

private:
    const std::chrono::milliseconds responseTimeout_;

    std::mutex queueLock_;
    std::deque<CallbackRequest> queue_;

    // Registered request id -> the answer, once the page has sent one.
    std::mutex responseLock_;
    std::condition_variable responseSignal_;
    std::map<std::string, std::optional<CallbackResponse>> responses_;

    std::mutex allowListLock_;
    std::string allowedOrigin_;
    std::vector<std::string> allowedPaths_;
};

// The process-wide proxy, waiting kResponseTimeout for answers; never
// destroyed, so detached pipe client threads can use it until process exit.
DvCallbackProxy& TheCallbackProxy();
