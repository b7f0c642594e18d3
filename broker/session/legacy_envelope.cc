// The legacy command envelope: text messages that no session message took.
// Runs on the service thread.
//
// A message carries "[DVZEL]", the base64 form of a JSON command, an optional
// "[DVZELEOF]", the tag "Type=json" and optionally "callback=NAME"; the parts
// are found by searching, byte-exact, so they may stand anywhere. The command
// goes to the session's LegacyCommands; its result object comes back as compact JSON
// (members in byte order, non-ASCII as it is, invalid UTF-8 replaced by
// U+FFFD), wrapped as NAME(...) when a callback name was given, with every
// line feed removed.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "broker/foundation/log.h"
#include "broker/legacy/legacy_commands.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"
#include "codec/base64.h"

namespace {

constexpr std::string_view kStartMarker = "[DVZEL]";
constexpr std::string_view kEndMarker = "[DVZELEOF]";
constexpr std::string_view kTypeTag = "Type=json";
constexpr std::string_view kCallbackKey = "callback=";

// The command text: the payload's leading run of base64 characters, decoded.
std::string DecodePayload(std::string_view payload) {
    const std::string copy(payload);  // NUL-terminated
    std::vector<unsigned char> decoded(payload.size() / 4 * 3 + 4, 0);
    const int length = Base64Decode(decoded.data(), copy.c_str());
    return std::string(reinterpret_cast<const char*>(decoded.data()), static_cast<std::size_t>(length));
}

// The characters after the first "callback=" up to the first '&' or ' ', or
// the end; "" without one.
std::string CallbackName(std::string_view text) {
    const std::size_t key = text.find(kCallbackKey);
    if (key == std::string_view::npos) return {};
    const std::string_view rest = text.substr(key + kCallbackKey.size());
    return std::string(rest.substr(0, rest.find_first_of("& ")));
}

}  // namespace

void HandleLegacyMessage(PageConnection& connection, const char* data, std::size_t length) {
    SessionRecord& record = connection.session();
    const std::string_view text(data, length);
    LOG_WSS("[origin: %s] Received: %.*s", record.origin, static_cast<int>(length), data);
    const std::size_t start = text.find(kStartMarker);
    if (start == std::string_view::npos) {
        connection.Reply(std::to_string(LegacyCommands::kNoStartMarker));
        LOG_WSS("[DVZEL] signature not found");
        return;
    }
    if (text.find(kTypeTag) == std::string_view::npos) return;

    const std::string_view afterStart = text.substr(start + kStartMarker.size());
    const std::string command = DecodePayload(afterStart.substr(0, afterStart.find(kEndMarker)));
    LOG_WSS("Decoded JSON=[%s]", command.c_str());
    const std::string callback = CallbackName(text);

    const int code = record.legacyCommands.getCommander(command);
    if (code != 0) {
        connection.Reply(std::to_string(code));
        LOG_WSS("Json Parse Err");
        return;
    }
    nlohmann::json result;
    record.legacyCommands.Dispatcher(result);

    std::string reply =
        result.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    if (!callback.empty()) reply = callback + "(" + reply + ")";
    reply.erase(std::remove(reply.begin(), reply.end(), '\n'), reply.end());
    LOG_WSS("ResponseData=[%s]", reply.c_str());
    connection.Reply(std::move(reply));
}
