// BrokerService: the one set of objects that every connection and the
// runtime bridge share, built in RunBroker and reached by the protocol as the
// libwebsockets context's user pointer (lws_context_user).
//
// It owns the callback proxy, the metadata hand-off, the pipe server with
// its client threads, the runtime watches with theirs, the token verifier
// (with the key the broker was built with), the session router and the page
// mailbox. The process has exactly one, and no code reaches its parts
// through a global.
//
// Threads: the parts are made for the threads their headers name. The
// connection table (session id -> connection) is the service thread's
// alone. Every thread a part starts is owned by that part and joined: the
// destructor stops the pipe server and the runtime watches and joins their
// threads before any part goes, so no thread outlives what it uses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/meta_handoff.h"
#include "broker/bridge/page_mailbox.h"
#include "broker/bridge/pipe_server.h"
#include "broker/bridge/session_id.h"
#include "broker/bridge/session_router.h"
#include "broker/session/backlog_limits.h"
#include "broker/session/frame_writer.h"
#include "broker/session/handed_connections.h"
#include "broker/session/peer_user_gate.h"
#include "broker/session/runtime_watch.h"
#include "broker/trust/token_verifier.h"
#include "broker/trust/trust_report.h"

class Connection;

// The time-outs of the bridge; tests shorten them. Tests also give a frame
// writer that fails on purpose.
struct BrokerSettings {
    PipeServerTimeouts pipe{};
    std::chrono::milliseconds responseTimeout = DvCallbackProxy::kResponseTimeout;
    FrameWriter writeFrame = WriteTextFrame;
};

class BrokerService {
public:
    explicit BrokerService(BrokerSettings settings = {});
    // Stops the pipe server and the runtime watches (runtimes still running
    // go on), withdraws what every session still waits for and joins the
    // pipe's client threads.
    ~BrokerService();
    BrokerService(const BrokerService&) = delete;
    BrokerService& operator=(const BrokerService&) = delete;

    DvCallbackProxy& proxy() { return proxy_; }
    MetaHandoff& handoff() { return handoff_; }
    DvPipeServer& pipeServer() { return pipeServer_; }
    DvTokenVerifier& verifier() { return verifier_; }
    // What the root page says of the served certificate; any thread.
    TrustReport& trustReport() { return trustReport_; }
    SessionRouter& router() { return router_; }
    PageMailbox& mailbox() { return mailbox_; }
    // The watches of launched runtimes; service thread.
    RuntimeWatches& runtimeWatches() { return runtimeWatches_; }

    // Service thread only from here on.

    // A number for a new connection, never given before.
    SessionId NewSessionId() { return ++lastSessionId_; }
    // How each connection writes its frames.
    FrameWriter frameWriter() const { return writeFrame_; }

    // The page of `session` was authenticated on `connection`, which stays
    // in the table until EndSession: it may own requests and a metadata
    // slot from now on, and it becomes the active session.
    void BeginSession(SessionId session, Connection& connection);

    // The page of `session` has gone: everything it owned is withdrawn, and
    // it is no longer the active session. Harmless when called again.
    void EndSession(SessionId session);

    // The connection of an authenticated session still open; none otherwise.
    std::optional<std::reference_wrapper<Connection>> ConnectionOf(SessionId session) const;

    // Who may connect (service thread), and the connections the dispatcher
    // handed over (any thread hands, the service thread adopts).
    PeerUserGate& peerGate() { return peerGate_; }
    HandedConnections& handed() { return handed_; }

    // The unsent replies and waiting messages of all connections (BacklogLimits).
    ByteTally& backlogTally() { return backlogTally_; }

private:
    PageMailbox mailbox_;
    SessionRouter router_;
    DvTokenVerifier verifier_;
    TrustReport trustReport_;
    DvCallbackProxy proxy_;
    MetaHandoff handoff_;
    DvPipeServer pipeServer_;
    RuntimeWatches runtimeWatches_;

    std::unordered_map<SessionId, Connection*> connections_;
    SessionId lastSessionId_ = kNoSession;
    ByteTally backlogTally_;
    FrameWriter writeFrame_;
    PeerUserGate peerGate_;
    HandedConnections handed_{mailbox_};
};
