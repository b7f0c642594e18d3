#include "broker/session/runtime_watch.h"

#include <utility>

#include "broker/bridge/page_mailbox.h"
#include "broker/bridge/session_router.h"
#include "broker/foundation/log.h"

#define LOG_WATCH(...) BrokerLog("ExeWatchThread", "main", __LINE__, __VA_ARGS__)

RuntimeWatches::RuntimeWatches(SessionRouter& router, PageMailbox& mailbox) : router_(router), mailbox_(mailbox) {
    // Tried again by Watch should no descriptor be left now.
    (void)stop_.Create();
}

RuntimeWatches::~RuntimeWatches() { Stop(); }

bool RuntimeWatches::Watch(platform::ChildProcess runtime, SessionId session) {
    const pid_t pid = runtime.pid();
    // A watch that could not be stopped would hold up the broker's stop.
    const bool started = !stopped_ && stop_.Create() &&
                         threads_.Start([this, runtime = std::move(runtime), session]() mutable {
                             ExeWatchThread(runtime, session);
                         }).ok();
    // Otherwise the runtime has gone to a reaper; nobody will tell the
    // router it ended.
    if (!started) router_.RuntimeEnded(pid);
    return started;
}

void RuntimeWatches::Stop() {
    stopped_ = true;
    stop_.Set();
    threads_.JoinAll();
}

void RuntimeWatches::ExeWatchThread(platform::ChildProcess& runtime, SessionId session) {
    if (runtime.WaitUntilEnded(stop_)) {
        router_.RuntimeEnded(runtime.pid());
        runtime.Wait();
        LOG_WATCH("ExeWatchThread: exe terminated");
        mailbox_.Post(PageEvent{PageEvent::Kind::RuntimeEnded, session, {}});
    } else {
        // The broker stops; the runtime goes on without it.
        runtime.Release();
    }
}
