// Text conversions. The ANSI code page of the emulated system is UTF-8;
// UTF-16 is UTF-16LE in memory order of char16_t.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Invalid UTF-8 (bad, overlong, truncated sequences, surrogates, > U+10FFFF)
// becomes U+FFFD, one per maximal invalid subpart.
std::u16string Utf8ToUtf16(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// The UTF-16LE bytes of `utf16` (two bytes per unit, low byte first).
std::string Utf16LeBytes(std::u16string_view utf16);

bool IsValidUtf8(std::string_view text);

}  // namespace platform
