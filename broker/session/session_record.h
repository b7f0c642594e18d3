// The data of one page's session that its message handlers read and change:
// its origin, uploads, runtime parameter, legacy commands and launch. Owned
// by the page's Connection (connection.h), which holds its state and queues.
// Service thread only: other threads reach a session only through the
// BrokerService's mailbox, addressed by its id.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "broker/files/file_receiver.h"
#include "broker/legacy/legacy_commands.h"

struct SessionRecord {
    static constexpr std::size_t kOriginSize = 256;
    static constexpr const char* kUnknownOrigin = "(unknown)";

    char origin[kOriginSize] = {};
    // The upgrade request had an Origin header too long for `origin`, which
    // then reads "(unknown)": such a connection is never bound by the origin
    // its session_init declares.
    bool originTooLong = false;

    // Keeps `text` as the origin, cut to what `origin` holds.
    void SetOrigin(std::string_view text) {
        const std::size_t length = std::min(text.size(), kOriginSize - 1);
        std::memcpy(origin, text.data(), length);
        origin[length] = '\0';
    }

    LegacyCommands legacyCommands;
    DvFileReceiver receiver;
    std::string addParam;
    // The number of the session (Connection::sessionNumber) whose
    // transfer_complete started a runtime on this connection; none before
    // (after a refused launch the next transfer_complete tries again). One
    // runtime per connection: a later session's transfer_complete is refused.
    std::optional<std::uint32_t> launchSession;
};
