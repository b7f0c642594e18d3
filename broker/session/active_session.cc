/*
 * Remembers the connection set last behind one mutex, so a runtime request wakes that one until it
 * is cleared or replaced.
 */
#include "broker/session/active_session.h"

#include <libwebsockets.h>

#include <mutex>

namespace {

std::mutex& SessionLock() {
    // Never deleted, so the mutex stays usable during static destruction.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

lws* activeSession = nullptr;

}  // namespace

void SetActiveSession(lws* wsi) {
    std::lock_guard<std::mutex> lock(SessionLock());
    activeSession = wsi;
}

void ClearActiveSessionIf(lws* wsi) {
    std::lock_guard<std::mutex> lock(SessionLock());
    // After setting A and then B, a late clear for A leaves B active.
    if (activeSession == wsi) activeSession = nullptr;
}

void RequestRuntimeTurn(lws_context* context, const lws_protocols* protocol) {
    std::lock_guard<std::mutex> lock(SessionLock());
    if (activeSession != nullptr) {
        // Still under the lock, so the pointer cannot be cleared between test and use.
        lws_callback_on_writable(activeSession);
    } else {
        lws_callback_on_writable_all_protocol(context, protocol);
    }
}
