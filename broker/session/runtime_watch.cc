#include "broker/session/runtime_watch.h"

#include <system_error>
#include <thread>
#include <utility>

#include "broker/bridge/page_mailbox.h"
#include "broker/bridge/session_router.h"
#include "broker/foundation/log.h"

#define LOG_WATCH(...) BrokerLog("ExeWatchThread", "main", __LINE__, __VA_ARGS__)

namespace {

void ExeWatchThread(platform::ChildProcess runtime, SessionId session, std::shared_ptr<SessionRouter> router,
                    std::shared_ptr<PageMailbox> mailbox) {
    runtime.WaitUntilEnded();
    router->RuntimeEnded(runtime.pid());
    runtime.Wait();
    LOG_WATCH("ExeWatchThread: exe terminated");
    mailbox->Post(PageEvent{PageEvent::Kind::RuntimeEnded, session, {}});
}

}  // namespace

bool StartExeWatch(platform::ChildProcess runtime, SessionId session, std::shared_ptr<SessionRouter> router,
                   std::shared_ptr<PageMailbox> mailbox) {
    const pid_t pid = runtime.pid();
    try {
        std::thread(ExeWatchThread, std::move(runtime), session, router, std::move(mailbox)).detach();
        return true;
    } catch (const std::system_error&) {
        // `runtime` has gone with the failed call's arguments, and its
        // destructor has handed the child to a reaper; nobody will tell the
        // router it ended.
        router->RuntimeEnded(pid);
        return false;
    }
}
