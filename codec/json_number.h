// A JSON number read as a signed 32-bit integer, for messages and commands
// that come from outside: an integer keeps its low 32 bits (two's
// complement), a floating value that is finite and whose integer part fits
// is cut toward zero, and anything else (another type, out of range, not
// finite) reads 0. Never undefined behaviour, whatever the value.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

inline std::int32_t NumberAsInt32(const nlohmann::json& value) {
    // Unsigned to signed conversion is modular in C++20, so these wrap.
    if (value.is_number_unsigned()) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    }
    if (value.is_number_integer()) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
    }
    if (value.is_number_float()) {
        // Converting a double whose integer part does not fit is undefined,
        // so the range is tested on the truncated value first.
        const double truncated = std::trunc(value.get<double>());
        if (std::isfinite(truncated) && truncated >= INT32_MIN && truncated <= INT32_MAX) {
            return static_cast<std::int32_t>(truncated);
        }
    }
    return 0;
}
