// Reading the members of a legacy command and building paths from them.
// Shared by the commands of LegacyCommands. Pure functions, safe from any thread.
//
// The command is outside input. A member of another type than expected reads
// as its default, a container that is not an array has no elements, and
// nothing here throws. Texts and numbers are read with codec/json_members.h
// by the legacy rules: a text ends at its first NUL, as the C string the
// command's functions hand on (NulInText::EndsText), and a boolean reads 1
// or 0 (BooleanAsNumber::OneOrZero).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codec/json_members.h"

namespace legacy {

// The elements of member `name` when it is an array; null when it is absent
// or anything else (null, object, string, number, boolean).
const nlohmann::json::array_t* ArrayMember(const nlohmann::json& object, const char* name);

// A deep copy of `value` that does not recurse. nlohmann's copy constructor
// recurses once per level of nesting, and a command in one 50000-byte
// message can nest 25000 levels, more than the service thread's stack takes.
nlohmann::json CopyWithoutRecursion(const nlohmann::json& value);

// An encrypted member after DecryptParam into a zero-filled 260-byte area,
// read as NUL-terminated text. `tooLong` tells that the plaintext would not
// fit the area (more than 259 bytes): the text is then empty, but the path
// it was meant for cannot be built.
struct DecryptedText {
    std::string text;
    bool tooLong = false;
};
DecryptedText DecryptMember(const std::string& encrypted);

// Appends `sub` to `path` (a POSIX path below drive_c) as PathAppendA does
// on Windows, after the callers' length test: false, with `path` unchanged,
// when the Windows form of `path`, `sub` and 2 more bytes (separator and
// terminator) exceed 260, or when platform::AppendPath refuses the result
// (outside drive_c, drive or UNC input, too long).
bool AppendChecked(std::string& path, std::string_view sub);

}  // namespace legacy
