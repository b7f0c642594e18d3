// A manual-reset event: once set it stays set, and every wait on it returns
// at once. It can be waited for together with descriptors (poll on fd()).
#pragma once

#include <chrono>

#include "platform/unique_fd.h"

namespace platform {

class ManualResetEvent {
public:
    ManualResetEvent() = default;
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    // Makes the event, not set. False (errno set) when no descriptor is left.
    bool Create();

    // Sets the event; safe from any thread while the event exists.
    void Set();

    // True when the event is set, as soon as it is or after `timeout`.
    bool WaitFor(std::chrono::milliseconds timeout) const;

    // The descriptor that becomes readable when the event is set; -1 before Create.
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace platform
