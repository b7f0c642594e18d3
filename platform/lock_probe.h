// Whether another process holds a lock on a file, without taking one: how a
// running program is told by the lock it keeps (a browser on its profile).
// Any thread.
#pragma once

#include <string>

namespace platform {

// True when some other process holds a POSIX record lock (fcntl) or an
// advisory whole-file lock (flock) on `path`. False when nobody does, and
// when the file is missing or cannot be opened. Never follows a symbolic
// link at the last component, never waits on a FIFO.
bool IsLockedByAnotherProcess(const std::string& path);

}  // namespace platform
