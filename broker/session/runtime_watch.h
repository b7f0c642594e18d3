// ExeWatchThread: one detached thread per launched runtime, which waits for
// the runtime's end and tells the session that launched it.
//
// The watch shares with the rest of the broker only the session router and
// the page mailbox, which it holds by shared_ptr, so they outlive it; it
// never touches a session record or a connection. It takes the runtime off
// the router while the ended process still holds its id, reaps it, and
// posts the runtime's end to its session through the mailbox, which wakes
// the service loop.
#pragma once

#include <memory>

#include "broker/bridge/session_id.h"
#include "platform/process.h"

class PageMailbox;
class SessionRouter;

// Starts the watch. False (the runtime then goes unwatched, but is still
// reaped) when no thread could be started.
bool StartExeWatch(platform::ChildProcess runtime, SessionId session, std::shared_ptr<SessionRouter> router,
                   std::shared_ptr<PageMailbox> mailbox);
