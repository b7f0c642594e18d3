// Small text rules of the printer-check library: the comparisons that stand
// in for lstrcmpiA and StrStrIA (platform's ASCII case rules: letters
// compared without regard to case, every other byte as it is), bounded
// copies into fixed areas, the replacement used by the escaping, and the
// code page 949 cut rule.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace prtcheck {

inline bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

using platform::ContainsIgnoringCase;
using platform::EqualsIgnoringCase;

// Copies the NUL-terminated `from` (null: "") into `to`, an area of `size`
// bytes, keeping at most size - 1 bytes and always ending it with a NUL.
void CopyCut(char* to, std::size_t size, const char* from);

// Every non-overlapping occurrence of `search`, left to right, replaced by
// `replacement`; an empty `search` leaves the text as it is.
std::string ReplaceAll(std::string_view text, std::string_view search, std::string_view replacement);

// Whether `byte` is a lead byte of code page 949 (0x81..0xFE).
inline bool IsLeadByte949(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

// The length to which `text` is cut to keep at most `limit` bytes without
// splitting a double-byte character of code page 949: `text.size()` when it
// fits; otherwise `limit`, or `limit` - 1 when a two-byte character starts
// at `limit` - 1. `limit` must be at least 1.
std::size_t CutLength949(std::string_view text, std::size_t limit);

}  // namespace prtcheck
