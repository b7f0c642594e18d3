// The relay between the runtime's pipe requests and the page.
//
// Pipe client threads queue requests; the service thread takes them out in
// a connection's writeable turn. The queue is guarded by its own lock, never
// held together with another of the broker's locks.
#pragma once

#include <deque>
#include <mutex>
#include <string>

struct CallbackRequest {
    std::string requestId;
    std::string url;
    std::string method;
    std::string body;
    std::string contentType;
};

class DvCallbackProxy {
public:
    // Queues a request and wakes the service loop so that it is noticed at once.
    void EnqueueRequest(CallbackRequest request);

    bool HasPendingRequests();

    // Takes the oldest request; false when the queue is empty.
    bool DequeueRequest(CallbackRequest& request);

private:
    std::mutex queueLock_;
    std::deque<CallbackRequest> queue_;
};

// The process-wide proxy; never destroyed.
DvCallbackProxy& TheCallbackProxy();
