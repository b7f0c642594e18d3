// The messages of one page that wait until its unsent replies have drained,
// oldest first: whole text messages (or 50000-byte pieces of longer ones) and
// the binary data of uploads, in the order they arrived. Bounded by
// BacklogLimits; counts its bytes into a ByteTally when given one. Service
// thread only.
#pragma once

#include <string>

#include "broker/session/backlog_limits.h"
#include "broker/session/bounded_queue.h"

struct PageInput {
    enum class Kind { Text, Binary };
    Kind kind = Kind::Text;
    std::string bytes;
};

using InputBacklog =
    BoundedQueue<PageInput, &PageInput::bytes, BacklogLimits::kWaitingMessages, BacklogLimits::kWaitingBytes>;
