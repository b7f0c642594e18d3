// Member reads of the JSON objects that come from outside: the page's session
// messages and the legacy commands. A member of an unexpected type reads as
// if it were absent, a value that is not an object has no members, nothing
// throws, and no value, however large or strange, is undefined behaviour.
//
// The two protocols differ in two rules, which are parameters here: whether
// a text keeps a NUL character, and whether a boolean counts as a number.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "codec/json_number.h"

// What a text member does with a NUL character in it.
enum class NulInText {
    Kept,      // the whole JSON string, NULs and what follows them included
    EndsText,  // the text ends at its first NUL, as a C string would
};

// What a boolean member reads as where a number is expected.
enum class BooleanAsNumber {
    Zero,       // like any other value that is not a number
    OneOrZero,  // true reads 1, false 0
};

// The text of member `name` of `object`; "" when `object` is not an object or
// the member is absent or not a string.
inline std::string TextMember(const nlohmann::json& object, const char* name, NulInText nul) {
    if (!object.is_object()) return {};
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return {};
    const std::string& text = member->get_ref<const std::string&>();
    return nul == NulInText::EndsText ? text.substr(0, text.find('\0')) : text;
}

// Member `name` of `object` as a signed 32-bit integer: a number as
// NumberAsInt32 reads it (an integer keeps its low 32 bits, a finite floating
// value whose integer part fits is cut toward zero), a boolean by
// `booleans`, and anything else (absent, another type, out of range, not
// finite, `object` not an object) reads 0.
inline std::int32_t Int32Member(const nlohmann::json& object, const char* name, BooleanAsNumber booleans) {
    if (!object.is_object()) return 0;
    const auto member = object.find(name);
    if (member == object.end()) return 0;
    if (member->is_boolean()) return booleans == BooleanAsNumber::OneOrZero && member->get<bool>() ? 1 : 0;
    return NumberAsInt32(*member);
}
