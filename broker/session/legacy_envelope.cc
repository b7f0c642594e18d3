// The legacy command envelope: text messages that no session message took.
// Runs on the service thread.
#include <cstring>
#include <string_view>

#include "broker/foundation/log.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"

#define LOG_WSS(...) BrokerLog("callback_wss", "main", __LINE__, __VA_ARGS__)

namespace {
constexpr std::string_view kStartMarker = "[DVZEL]";
}

void HandleLegacyMessage(lws* wsi, SessionRecord& record, const char* data, std::size_t length) {
    std::string_view text(data, length);
    LOG_WSS("[origin: %s] Received: %.*s", record.origin, static_cast<int>(length), data);
    if (text.find(kStartMarker) == std::string_view::npos) {
        QueueReply(wsi, record, "-2002");
        LOG_WSS("[DVZEL] signature not found");
        return;
    }
    // The legacy commands are not served by this build yet.
}
