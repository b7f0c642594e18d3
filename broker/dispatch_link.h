// DispatchLink: the broker's registration with the system dispatcher
// (dvzel-dispatch), which holds the port for every user of the machine and
// hands this broker the connections of its user.
//
// Register() connects at start-up and waits for the dispatcher's answer. Once
// registered, Start() runs the link's thread: it takes each handed descriptor
// and passes it to HandedConnections, which wakes the service thread to
// adopt it; it never touches libwebsockets. When the dispatcher goes away
// (restarted, say) the thread registers again, trying every kRetry, so a
// broker is back within a second of the dispatcher's return.
//
// Threads: Register, Start and Stop on the main thread; the link's own thread
// in between, stopped and joined by Stop or the destructor.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

class HandedConnections;

class DispatchLink {
public:
    static constexpr std::chrono::milliseconds kRetry{200};
    static constexpr std::chrono::milliseconds kAnswerTimeout{2000};

    // Where the dispatcher's registration socket is: $DVZEL_DISPATCH_SOCKET
    // when set (empty: there is no dispatcher), else the installed path.
    static std::string SocketPath();

    explicit DispatchLink(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    ~DispatchLink() { Stop(); }
    DispatchLink(const DispatchLink&) = delete;
    DispatchLink& operator=(const DispatchLink&) = delete;

    enum class Outcome { Registered, NoDispatcher, Refused };
    // Connects and registers. NoDispatcher when nothing listens at the path
    // (the broker then listens itself); Refused, with the dispatcher's words
    // in `why`, when it will not have this broker (its user has one).
    Outcome Register(std::string& why);

    // Runs the link's thread (after Registered).
    platform::Result<void> Start(HandedConnections& handed);
    void Stop();

    const std::string& socketPath() const { return socketPath_; }

private:
    void Serve(HandedConnections& handed);

    std::string socketPath_;
    platform::UniqueFd socket_;
    platform::ManualResetEvent stop_;
    std::thread thread_;
};
