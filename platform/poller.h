// Poller: waiting for many descriptors at once (epoll). Each descriptor is
// registered with a key of the caller's; Wait reports the keys that are
// ready. Level-triggered: a descriptor stays ready until it is drained.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

struct ReadyEvent {
    std::uint64_t key = 0;
    bool readable = false;
    bool writable = false;
    bool hungUp = false;  // the peer closed, or an error is pending
};

class Poller {
public:
    Poller() = default;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    Result<void> Create();

    // Watches `fd` for reading, and for writing too when `writable`.
    Result<void> Add(int fd, std::uint64_t key, bool writable = false);
    Result<void> Change(int fd, std::uint64_t key, bool writable);
    // Stops watching; closing the descriptor does so as well.
    void Remove(int fd);

    // Waits up to `timeoutMs` (-1: without limit) and fills `ready` with at
    // most `ready.capacity()` (at least 1) events; false on failure.
    bool Wait(std::vector<ReadyEvent>& ready, int timeoutMs);

private:
    UniqueFd epoll_;
};

}  // namespace platform
