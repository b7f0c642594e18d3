// The build-time settings of the printer-check library, defined in the
// source that dvzel-embed-prtcheck generates from the secrets folder
// (record.key, list.key) and the plain lists in prtcheck/lists/.
//
// The two keys are stored masked and only rebuilt, byte by byte, into a
// caller's area when needed. The five name lists are stored only in encoded
// form: each entry is the base64 text of the entry whose whole 16-byte blocks
// are AES-128-encrypted, each on its own, with the list key; the rest of the
// field is NUL. Read-only data: any thread.
#pragma once

#include <cstddef>

namespace prtcheck {

inline constexpr std::size_t kListFieldSize = 30;          // lists 1 to 4
inline constexpr std::size_t kDataFileListFieldSize = 20;  // list 5

inline constexpr std::size_t kVirtualDriverNameCount = 21;
inline constexpr std::size_t kLocalPortPrefixCount = 22;
inline constexpr std::size_t kVirtualPortNameCount = 142;
inline constexpr std::size_t kVirtualPortDescriptionCount = 11;
inline constexpr std::size_t kVirtualDriverDataFileCount = 32;

extern const char kVirtualDriverNames[kVirtualDriverNameCount][kListFieldSize];
extern const char kLocalPortPrefixes[kLocalPortPrefixCount][kListFieldSize];
extern const char kVirtualPortNames[kVirtualPortNameCount][kListFieldSize];
extern const char kVirtualPortDescriptions[kVirtualPortDescriptionCount][kListFieldSize];
extern const char kVirtualDriverDataFiles[kVirtualDriverDataFileCount][kDataFileListFieldSize];

// Key byte i is stored as key[i] ^ StoredKeyMask(i).
constexpr unsigned char StoredKeyMask(std::size_t i) {
    return static_cast<unsigned char>(0xA7u ^ (i * 0x3Du));
}
extern const unsigned char kStoredRecordKey[16];
extern const unsigned char kStoredListKey[16];

}  // namespace prtcheck
