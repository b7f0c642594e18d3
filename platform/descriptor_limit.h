// The process's limit on open descriptors (RLIMIT_NOFILE).
//
// A desktop session commonly starts programs with a soft limit of 1024 and a
// much higher hard limit; a server that may hold many connections raises its
// soft limit itself. Call RaiseDescriptorLimit on the main thread at start-up,
// before other threads open descriptors. Child processes inherit the limit in
// force when they are started.
#pragma once

#include <cstdint>

namespace platform {

struct DescriptorLimit {
    std::uint64_t initial = 0;  // the soft limit the process was started with
    std::uint64_t soft = 0;     // the soft limit in force now: no descriptor numbered this or higher opens
    std::uint64_t hard = 0;     // what the soft limit may be raised to (the system's ceiling when unlimited)
    int error = 0;              // errno when the limit could not be read or raised; 0 otherwise
};

// Raises the soft limit to the hard one. When that fails, the limit stays as
// it was and `error` tells why; `soft` is then the limit still in force (0
// only when even reading it failed).
DescriptorLimit RaiseDescriptorLimit();

}  // namespace platform
