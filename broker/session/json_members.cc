#include "broker/session/json_members.h"

#include <cmath>

std::string TextMember(const nlohmann::json& message, const char* name) {
    if (!message.is_object()) return {};
    auto member = message.find(name);
    if (member == message.end() || !member->is_string()) return {};
    return member->get<std::string>();
}

std::int32_t Int32Member(const nlohmann::json& message, const char* name) {
    if (!message.is_object()) return 0;
    auto member = message.find(name);
    if (member == message.end()) return 0;
    // Unsigned to signed conversion is modular in C++20, so these wrap.
    if (member->is_number_unsigned()) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::uint64_t>()));
    }
    if (member->is_number_integer()) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::int64_t>()));
    }
    if (member->is_number_float()) {
        // Converting a double whose integer part does not fit is undefined,
        // so the range is tested on the truncated value first.
        const double value = std::trunc(member->get<double>());
        if (std::isfinite(value) && value >= INT32_MIN && value <= INT32_MAX) {
            return static_cast<std::int32_t>(value);
        }
    }
    return 0;
}
