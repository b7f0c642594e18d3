// ExeWatchThread: one detached thread per launched runtime, which waits for
// the runtime's end and marks its session.
//
// The watch shares with its session only the RuntimeSignals, which live as
// long as either holds them, so it never touches a freed session record; it
// reaches the service loop only through WakeServiceLoop, which does nothing
// once the context is gone. The runtime's process is owned by the watch and
// reaped by it.
#pragma once

#include <memory>

#include "platform/process.h"

struct RuntimeSignals;

// Starts the watch. False (the runtime then goes unwatched, but is still
// reaped) when no thread could be started.
bool StartExeWatch(platform::ChildProcess runtime, std::shared_ptr<RuntimeSignals> signals);

// True once after any watch marked its session: the service loop then gives
// every connection a writeable turn, so that the marked one sends
// exe_terminated even when nothing else would wake it.
bool TakeRuntimeEnded();
