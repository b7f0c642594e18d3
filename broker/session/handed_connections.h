// HandedConnections: accepted client connections that the system dispatcher
// handed to this broker, on their way to the service thread, which adopts
// them into the libwebsockets context (connection_admission.h).
//
// The dispatcher link's thread hands each descriptor over here and wakes the
// service loop through the mailbox; the service thread takes them all in its
// LWS_CALLBACK_EVENT_WAIT_CANCELLED. The queue is bounded: a hand-over that
// finds it full waits (the dispatcher then keeps the connections, or closes
// its oldest), so a stalled service thread cannot make it grow.
//
// Threads: Hand and WaitForRoom from the link's thread; TakeAll from the
// service thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/unique_fd.h"

class PageMailbox;

class HandedConnections {
public:
    static constexpr std::size_t kMaxWaiting = 256;

    // `mailbox` must outlive the queue.
    explicit HandedConnections(PageMailbox& mailbox) : mailbox_(mailbox) {}
    HandedConnections(const HandedConnections&) = delete;
    HandedConnections& operator=(const HandedConnections&) = delete;

    // Queues `connection` and wakes the service loop; false (the connection
    // closed) when kMaxWaiting are waiting already.
    bool Hand(platform::UniqueFd connection);

    // True once fewer than kMaxWaiting wait, false after `timeout`.
    bool WaitForRoom(std::chrono::milliseconds timeout);

    // Everything handed so far, oldest first; empty afterwards.
    std::vector<platform::UniqueFd> TakeAll();

private:
    PageMailbox& mailbox_;
    std::mutex lock_;
    std::condition_variable room_;
    std::vector<platform::UniqueFd> waiting_;
};
