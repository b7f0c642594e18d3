#include "broker/session/runtime_watch.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "broker/foundation/log.h"
#include "broker/foundation/service_context.h"
#include "broker/session/session_record.h"

#define LOG_WATCH(...) BrokerLog("ExeWatchThread", "main", __LINE__, __VA_ARGS__)

namespace {

std::atomic<bool> runtimeEnded{false};

void ExeWatchThread(platform::ChildProcess runtime, std::shared_ptr<RuntimeSignals> signals) {
    runtime.Wait();
    LOG_WATCH("ExeWatchThread: exe terminated");
    signals->exeTerminated.store(true);
    runtimeEnded.store(true);
    WakeServiceLoop();
}

}  // namespace

bool StartExeWatch(platform::ChildProcess runtime, std::shared_ptr<RuntimeSignals> signals) {
    try {
        std::thread(ExeWatchThread, std::move(runtime), std::move(signals)).detach();
        return true;
    } catch (const std::system_error&) {
        // `runtime` has gone with the failed call's arguments, and its
        // destructor has handed the child to a reaper.
        return false;
    }
}

bool TakeRuntimeEnded() { return runtimeEnded.exchange(false); }
