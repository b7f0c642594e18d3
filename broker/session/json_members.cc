/*
 * Looks up one member of a parsed message, with a default when it is missing.
 */
#include "broker/session/json_members.h"

#include "codec/json_number.h"

std::string TextMember(const nlohmann::json& message, const char* name) {
    if (!message.is_object()) return {};
    auto member = message.find(name);
    // get<std::string> throws on any other type, so the type is checked first.
    if (member == message.end() || !member->is_string()) return {};
    return member->get<std::string>();
}

std::int32_t Int32Member(const nlohmann::json& message, const char* name) {
    if (!message.is_object()) return 0;
    auto member = message.find(name);
    return member == message.end() ? 0 : NumberAsInt32(*member);
}
