// The runtime's HTTP requests as the page performs them, and the page's
// answers: what the pipe server, the callback proxy, the page mailbox and the
// session's messages hand each other. Plain values, owned by whoever holds
// them; no thread of their own.
#pragma once

#include <cstdint>
#include <string>

// One request of the runtime, relayed to the page.
struct CallbackRequest {
    std::string requestId;  // a fresh UUID
    std::string url;        // absolute URL the page is to call
    std::string method;     // HTTP method
    std::string body;
    std::string contentType;
};

// The page's answer to one request.
struct CallbackResponse {
    std::string requestId;
    std::int32_t httpStatus = 0;
    std::string body;
    std::string error;  // what the page reports as failure; may be empty
};
