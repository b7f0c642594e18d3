// RuntimeWatches: the ExeWatchThread of every launched runtime, owned by the
// broker service, which stops and joins them when it stops.
//
// A watch waits for its runtime's end and tells the session that launched
// it: it takes the runtime off the router while the ended process still
// holds its id, reaps it, logs "ExeWatchThread: exe terminated" and posts
// the runtime's end to its session through the mailbox, which wakes the
// service loop. It touches nothing else: never a session record or a
// connection.
//
// A runtime outlives its page and the broker. Stop ends the watches of
// runtimes still running without ending those runtimes: they are released
// unreaped (platform::ChildProcess::Release) and keep running.
//
// Threads: Watch and Stop on the service thread (Stop also from the
// service's destructor, on the thread that owns the service); each watch
// runs on a thread of its own. Watch joins the threads that have finished,
// so the list holds no more than the runtimes still running (at most 16 run
// at once) and those just ending.
#pragma once

#include <cstddef>

#include "broker/bridge/session_id.h"
#include "platform/event.h"
#include "platform/owned_threads.h"
#include "platform/process.h"

class PageMailbox;
class SessionRouter;

class RuntimeWatches {
public:
    // Both must outlive the watches.
    RuntimeWatches(SessionRouter& router, PageMailbox& mailbox);
    // Stops and joins every watch.
    ~RuntimeWatches();
    RuntimeWatches(const RuntimeWatches&) = delete;
    RuntimeWatches& operator=(const RuntimeWatches&) = delete;

    // Starts the watch of `runtime`, which the router knows as launched for
    // `session`. False when no watch could be started (no thread or stop
    // event to spare, or the watches stopped): the router then forgets the
    // runtime, which goes unwatched but is still reaped.
    bool Watch(platform::ChildProcess runtime, SessionId session);

    // Ends every watch and joins its thread; the runtimes still running go
    // on. Watch refuses from then on. Harmless when called again.
    void Stop();

    // Watch threads not yet joined.
    std::size_t size() const { return threads_.size(); }

private:
    void ExeWatchThread(platform::ChildProcess& runtime, SessionId session);

    SessionRouter& router_;
    PageMailbox& mailbox_;
    platform::ManualResetEvent stop_;
    bool stopped_ = false;
    // Each watch thread holds its runtime.
    platform::OwnedThreads threads_;
};
