// Text conversions and ASCII case. The ANSI code page of the emulated system
// is UTF-8; UTF-16 is UTF-16LE in memory order of char16_t. Stateless; any
// thread.
#pragma once

#include <cstddef>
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

// ASCII case, without a locale: only the letters A-Z and a-z change or
// compare without regard to case; every other byte (UTF-8 sequences
// included) stays and compares as it is. This is how Windows compares the
// names and texts this system matches (registry names, hashes, origins,
// printer and driver names). Header-only, so that the printer-check library
// carries its own copy.
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToLowerAscii(c);
    return out;
}

inline std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToUpperAscii(c);
    return out;
}

constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    }
    return true;
}

constexpr bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// An empty `part` is found in any text.
constexpr bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (EqualsIgnoringCase(text.substr(at, part.size()), part)) return true;
    }
    return false;
}

}  // namespace platform
