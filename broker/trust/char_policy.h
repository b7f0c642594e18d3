// Parameter validation: the character policies for texts that a page sends
// and the broker passes on to an executable.
//
// A text is sorted, byte by byte up to its first NUL, into character classes,
// each a bit of a mask; a policy is the union of the classes it allows. Each
// caller passes its own policy. Pure apart from one log line per call, whose
// source is still named "DvHtmlUtile"; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace char_policy {

// Character classes.
inline constexpr std::int32_t kLetters = 1;      // A-Z, a-z
inline constexpr std::int32_t kDigits = 2;       // 0-9
inline constexpr std::int32_t kDot = 4;          // .
inline constexpr std::int32_t kBackslash = 8;    // the backslash
inline constexpr std::int32_t kSpace = 16;       // the space
inline constexpr std::int32_t kBase64Signs = 32; // + / =
inline constexpr std::int32_t kAtSign = 64;      // @
inline constexpr std::int32_t kUnderscore = 128; // _
inline constexpr std::int32_t kOther = 256;      // any other byte, 128 and above included

// The policies the broker uses.
inline constexpr std::int32_t kParameterPolicy = 99;  // letters, digits, + / =, @
inline constexpr std::int32_t kFolderPolicy = 137;    // letters, backslash, _
inline constexpr std::int32_t kFileNamePolicy = 133;  // letters, ., _

// 0 when every byte's class is allowed by `policy`, 1 otherwise; 0 for an
// empty text. The whole text is scanned, and the classes found are logged.
int strValidationCheck(std::string text, std::int32_t policy);

}  // namespace char_policy
