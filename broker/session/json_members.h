// Member reads of the incoming session messages. The page's JSON is outside
// input: a member of an unexpected type reads as if it were absent, and no
// value, however large or strange, is undefined behaviour.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// The text of member `name`; "" when it is absent or not a string.
std::string TextMember(const nlohmann::json& message, const char* name);

// Member `name` taken as a signed 32-bit integer: an integer keeps its low 32
// bits (two's complement), a floating value that is finite and whose integer
// part fits is cut toward zero, and anything else (absent, another type,
// out of range, not finite) reads 0.
std::int32_t Int32Member(const nlohmann::json& message, const char* name);
