#include "broker/bridge/callback_proxy.h"

#include <string_view>
#include <utility>

#include "broker/foundation/log.h"
#include "broker/foundation/service_context.h"

#define LOG_PROXY(function, ...) BrokerLog("DvCallbackProxy::" function, "DvCallbackProxy", __LINE__, __VA_ARGS__)

namespace {

// ASCII upper case to lower case; every other byte stays as it is.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// True when the path of `rest` (what follows the origin, lower-cased) has a
// "." or ".." segment, also percent-encoded or between backslashes. The page
// resolves those before it calls the URL, so "/api/../admin" would reach
// "/admin" past an allowed "/api/".
bool HasDotSegment(std::string_view rest) {
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string segment;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '/' || rest[i] == '\\') {
            if (segment == "." || segment == "..") return true;
            segment.clear();
        } else if (rest.substr(i, 3) == "%2e") {
            segment += '.';
            i += 2;
        } else {
            segment += rest[i];
        }
    }
    return false;
}

}  // namespace

DvCallbackProxy::DvCallbackProxy(std::chrono::milliseconds responseTimeout) : responseTimeout_(responseTimeout) {}

void DvCallbackProxy::EnqueueRequest(const CallbackRequest& request) {
    // Registered before the request can reach the page, so its answer always
    // finds the entry.
    if (request.method != kCloseMethod) {
        std::lock_guard<std::mutex> lock(responseLock_);
        responses_.try_emplace(request.requestId);
    }
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queue_.push_back(request);
        LOG_PROXY("EnqueueRequest", "DvCallbackProxy::EnqueueRequest id=[%s] url=[%s]", request.requestId.c_str(),
                  request.url.c_str());
    }
    WakeServiceLoop();
}

bool DvCallbackProxy::DequeueRequest(CallbackRequest& request) {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (queue_.empty()) return false;
    request = std::move(queue_.front());
    queue_.pop_front();
    LOG_PROXY("DequeueRequest", "DvCallbackProxy::DequeueRequest id=[%s]", request.requestId.c_str());
    return true;
}

bool DvCallbackProxy::HasPendingRequests() {
    std::lock_guard<std::mutex> lock(queueLock_);
    return !queue_.empty();
}

void DvCallbackProxy::SetResponse(const CallbackResponse& response) {
    {
        std::lock_guard<std::mutex> lock(responseLock_);
        auto entry = responses_.find(response.requestId);
        if (entry == responses_.end()) {
            // Nobody waits for it: a late answer, an answer to the closing
            // notice, or an id the page made up.
            LOG_PROXY("SetResponse", "DvCallbackProxy::SetResponse id=[%s] status=[%d] dropped: no request waits for it",
                      response.requestId.c_str(), static_cast<int>(response.httpStatus));
            return;
        }
        entry->second = response;
        LOG_PROXY("SetResponse", "DvCallbackProxy::SetResponse id=[%s] status=[%d]", response.requestId.c_str(),
                  static_cast<int>(response.httpStatus));
    }
    responseSignal_.notify_all();
}

bool DvCallbackProxy::WaitForResponse(const std::string& requestId, CallbackResponse& response) {
    std::unique_lock<std::mutex> lock(responseLock_);
    const auto deadline = std::chrono::steady_clock::now() + responseTimeout_;
    // A caller that did not queue the request still gets an answer that comes
    // while it waits.
    responses_.try_emplace(requestId);
    const auto answered = [&] {
        auto entry = responses_.find(requestId);
        return entry != responses_.end() && entry->second.has_value();
    };
    const bool arrived = responseSignal_.wait_until(lock, deadline, answered);
    auto entry = responses_.find(requestId);
    if (arrived) {
        response = std::move(*entry->second);
        responses_.erase(entry);
        LOG_PROXY("WaitForResponse", "DvCallbackProxy::WaitForResponse id=[%s] OK", requestId.c_str());
        return true;
    }
    if (entry != responses_.end()) responses_.erase(entry);
    LOG_PROXY("WaitForResponse", "DvCallbackProxy::WaitForResponse id=[%s] TIMEOUT", requestId.c_str());
    return false;
}

void DvCallbackProxy::SetAllowedOrigin(const std::string& origin) {
    std::lock_guard<std::mutex> lock(allowListLock_);
    allowedOrigin_ = LowerAscii(origin);
    while (!allowedOrigin_.empty() && allowedOrigin_.back() == '/') allowedOrigin_.pop_back();
    LOG_PROXY("SetAllowedOrigin", "DvCallbackProxy::SetAllowedOrigin [%s]", allowedOrigin_.c_str());
}

void DvCallbackProxy::AddAllowedPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(allowListLock_);
    allowedPaths_.push_back(LowerAscii(path));
    LOG_PROXY("AddAllowedPath", "DvCallbackProxy::AddAllowedPath [%s]", allowedPaths_.back().c_str());
}

bool DvCallbackProxy::IsUrlAllowed(const std::string& url) {
    std::lock_guard<std::mutex> lock(allowListLock_);
    if (allowedOrigin_.empty()) {
        LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED (no origin set)");
        return false;
    }
    const std::string lowered = LowerAscii(url);

    // The origin must be followed by the end, a path, a query or a fragment,
    // so that "https://a.example.com.evil" or another port does not pass as
    // "https://a.example.com".
    bool originMatches = lowered.starts_with(allowedOrigin_);
    if (originMatches && lowered.size() > allowedOrigin_.size()) {
        const char next = lowered[allowedOrigin_.size()];
        originMatches = next == '/' || next == '?' || next == '#';
    }
    if (!originMatches) {
        LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED origin mismatch url=[%s] origin=[%s]",
                  lowered.c_str(), allowedOrigin_.c_str());
        return false;
    }
    if (allowedPaths_.empty()) return true;

    const std::string rest = lowered.substr(allowedOrigin_.size());
    if (HasDotSegment(rest)) {
        LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED dot segment url=[%s]", lowered.c_str());
        return false;
    }
    for (const std::string& path : allowedPaths_) {
        if (rest.starts_with(path)) {
            LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed ALLOWED path=[%s]", path.c_str());
            return true;
        }
    }
    LOG_PROXY("IsUrlAllowed", "DvCallbackProxy::IsUrlAllowed DENIED path not in whitelist url=[%s]", lowered.c_str());
    return false;
}

DvCallbackProxy& TheCallbackProxy() {
    static DvCallbackProxy* const proxy = new DvCallbackProxy(DvCallbackProxy::kResponseTimeout);
    return *proxy;
}
