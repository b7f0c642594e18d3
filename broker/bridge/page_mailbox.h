// PageMailbox: what other threads have for a page, on its way to the service
// thread.
//
// Pipe client threads post the runtime's HTTP requests and closing notices,
// and runtime watch threads the end of a runtime, each addressed to the
// session it belongs to. Post queues under the mailbox's lock and wakes the
// service loop (lws_cancel_service); the service thread takes everything in
// its LWS_CALLBACK_EVENT_WAIT_CANCELLED and moves each item to its session's
// reply queue. No thread but the service thread touches a connection.
//
// Threads: Post from any thread; TakeAll, Open and Close from the service
// thread. The threads that post are joined before the mailbox goes; once
// Close has run, Post still queues but wakes nobody.
#pragma once

#include <mutex>
#include <vector>

#include "broker/bridge/callback_messages.h"
#include "broker/bridge/session_id.h"

struct lws_context;

struct PageEvent {
    enum class Kind {
        CallbackRequest,  // `request` is to be performed by the page
        ClosingNotice,    // the runtime announced its end ("exe_closing")
        RuntimeEnded,     // the runtime's process has ended
    };
    Kind kind = Kind::CallbackRequest;
    SessionId session = kNoSession;
    CallbackRequest request;  // for CallbackRequest only
};

class PageMailbox {
public:
    PageMailbox() = default;
    PageMailbox(const PageMailbox&) = delete;
    PageMailbox& operator=(const PageMailbox&) = delete;

    // The context whose service loop Post wakes; null (Close) for none.
    void Open(lws_context* context);
    void Close() { Open(nullptr); }

    // Queues `event` and wakes the service loop.
    void Post(PageEvent event);

    // Wakes the service loop with nothing posted (for a stop request).
    void Wake();

    // Everything posted so far, oldest first; the mailbox is empty afterwards.
    std::vector<PageEvent> TakeAll();

private:
    std::mutex lock_;
    lws_context* context_ = nullptr;
    std::vector<PageEvent> events_;
};
