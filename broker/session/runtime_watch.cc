#include "broker/session/runtime_watch.h"

#include <functional>
#include <system_error>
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
    JoinFinished();
    const pid_t pid = runtime.pid();
    // A watch that could not be stopped would hold up the broker's stop.
    if (stopped_ || !stop_.Create()) {
        router_.RuntimeEnded(pid);
        return false;
    }
    Entry& entry = watches_.emplace_back();
    entry.runtime = std::move(runtime);
    entry.session = session;
    try {
        entry.thread = std::thread(&RuntimeWatches::ExeWatchThread, this, std::ref(entry));
        return true;
    } catch (const std::system_error&) {
        // The entry's runtime goes with it, to a reaper; nobody will tell
        // the router it ended.
        router_.RuntimeEnded(pid);
        watches_.pop_back();
        return false;
    }
}

void RuntimeWatches::Stop() {
    stopped_ = true;
    stop_.Set();
    for (Entry& entry : watches_) entry.thread.join();
    watches_.clear();
}

void RuntimeWatches::JoinFinished() {
    for (auto entry = watches_.begin(); entry != watches_.end();) {
        if (entry->finished.load()) {
            entry->thread.join();
            entry = watches_.erase(entry);
        } else {
            ++entry;
        }
    }
}

void RuntimeWatches::ExeWatchThread(Entry& entry) {
    platform::ChildProcess& runtime = entry.runtime;
    if (runtime.WaitUntilEnded(stop_)) {
        router_.RuntimeEnded(runtime.pid());
        runtime.Wait();
        LOG_WATCH("ExeWatchThread: exe terminated");
        mailbox_.Post(PageEvent{PageEvent::Kind::RuntimeEnded, entry.session, {}});
    } else {
        // The broker stops; the runtime goes on without it.
        runtime.Release();
    }
    entry.finished.store(true);
}
