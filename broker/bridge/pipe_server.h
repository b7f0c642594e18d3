// DvPipeServer: the named pipe through which the runtime reaches the broker.
//
// Each connection carries one JSON request of the runtime and one reply:
// the closing notice ("exe_closing", which the server posts to the page
// through the mailbox), the wait for the page's metadata file ("meta_wait"),
// or an HTTP request that the page performs for the runtime (everything
// else). The pipe's name is new for every run and is handed to the page and
// to the runtime.
//
// Threads: Start, Stop and JoinClients run on the main thread; GetPipeName
// on any. The listening thread keeps the pipe open for the next client; each
// client is served on a thread of its own, so a runtime that waits for the
// page never holds up other clients. The server owns its client threads:
// the listening thread joins those that have finished whenever it accepts a
// client, and JoinClients (or the destructor) the rest. Client threads reach
// shared state only through the callback proxy, the metadata hand-off, the
// session router and the page mailbox (each with its own locks). Only peers
// of this user (or root) are served.
//
// Every request belongs to the session that the router names for the peer's
// process: a launched runtime's to its page, any other peer's to the active
// session. Nothing of a session reaches another, and a request that belongs
// to no session is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/owned_threads.h"
#include "platform/pipe.h"

#include "broker/bridge/meta_handoff.h"
#include "broker/bridge/session_id.h"

class DvCallbackProxy;
class PageMailbox;
class SessionRouter;

struct PipeServerTimeouts {
    std::chrono::milliseconds read{30000};   // for the client's request
    std::chrono::milliseconds write{10000};  // for the reply to leave
    std::chrono::milliseconds metaWait{MetaHandoff::kWaitTimeout};
    std::chrono::milliseconds retry{1000};   // before listening is tried again after a failure
};

class DvPipeServer {
public:
    static constexpr const char* kPipeNamePrefix = "\\\\.\\pipe\\DvZelBroker_";
    // A request longer than this is refused.
    static constexpr std::size_t kMaxRequestBytes = 65535;

    // The four must outlive the server.
    DvPipeServer(DvCallbackProxy& proxy, MetaHandoff& handoff, SessionRouter& router, PageMailbox& mailbox,
                 PipeServerTimeouts timeouts = {});
    // Stops the server and joins the client threads still serving.
    ~DvPipeServer();
    DvPipeServer(const DvPipeServer&) = delete;
    DvPipeServer& operator=(const DvPipeServer&) = delete;

    // Makes a new pipe name and starts listening on it. True when the server
    // runs (also when it already ran, keeping its name); false, with the name
    // kept, when the stop event could not be made or when the prefix is so
    // deep that the pipe's socket path would pass the limit of a Unix socket
    // address (logged once; the broker then serves without a pipe).
    bool Start();

    // Ends listening and removes the pipe; clients still sending their
    // request are dropped, the others finish on their own. Does nothing when
    // not running.
    void Stop();

    // Joins every client thread, waiting for those still serving (each
    // within its time-outs). Does nothing while running. A Start after a Stop
    // joins the previous run's clients first.
    void JoinClients();

    // "\\.\pipe\DvZelBroker_" and a lower-case UUID; "" before the first Start.
    std::string GetPipeName() const;

private:
    // Makes the pipe's socket (logging why not); on the main thread in Start,
    // afterwards on the listening thread only.
    bool OpenPipe();
    void ListenThread();
    void ServeClient(platform::PipeConnection& connection, const platform::ManualResetEvent& stop);
    void HandleClient(platform::PipeConnection& connection, SessionId owner, const platform::ManualResetEvent& stop);
    void HandleClosingNotice(platform::PipeConnection& connection, SessionId owner);
    void HandleMetaWait(platform::PipeConnection& connection, SessionId owner);
    void HandleCallback(platform::PipeConnection& connection, SessionId owner, std::string url, std::string method,
                        std::string body, std::string contentType);
    bool WriteReply(platform::PipeConnection& connection, const std::string& reply);

    mutable std::mutex nameLock_;
    std::string pipeName_;
    DvCallbackProxy& proxy_;
    MetaHandoff& handoff_;
    SessionRouter& router_;
    PageMailbox& mailbox_;
    const PipeServerTimeouts timeouts_;
    std::thread listenThread_;
    std::atomic<bool> running_{false};
    // Made anew by each Start, once the previous run's clients are joined.
    std::unique_ptr<platform::ManualResetEvent> stopEvent_;
    platform::PipeListener listener_;

    // The client threads not yet joined, each holding its connection: the
    // listening thread's while it runs, the main thread's otherwise.
    platform::OwnedThreads clients_;
};
