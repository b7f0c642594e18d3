// The layout of the printer data file ("PrtDAT"), for its reader (the
// printer-check library) and its writer (dvzel-dev datfile). Stateless; any
// thread.
//
// All integers are 32-bit little-endian. The file is N (signed: the printer
// records to examine), then records of kRecordSize bytes, each a type and a
// payload. Type 0 is a filler (skipped and not counted), 66 and 74 are
// printer records, any other type marks the file damaged. A printer record's
// payload, in plain form:
//
//   offset  0   8 bytes  the CRC-32 of payload bytes 8..73, "%8.8X"
//   offset  8  64 bytes  the model name, NUL-padded
//   offset 72   2 bytes  a 16-bit value, little-endian
//
// In the file the payload's first kEncryptedSize bytes are encrypted; which
// cipher and key, and how a failure of the cipher is handled, are the
// reader's and the writer's own, not part of this layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace printer_record {

inline constexpr std::size_t kCountSize = 4;  // N, at the start of the file
inline constexpr std::size_t kTypeSize = 4;
inline constexpr std::size_t kPayloadSize = 74;
inline constexpr std::size_t kRecordSize = kTypeSize + kPayloadSize;
inline constexpr std::size_t kEncryptedSize = 64;  // the payload's first bytes

inline constexpr std::size_t kCrcTextSize = 8;  // at payload offset 0
// The fields a reader hands out: the model name and the value. The CRC
// covers exactly them.
inline constexpr std::size_t kFieldsOffset = kCrcTextSize;
inline constexpr std::size_t kFieldsSize = kPayloadSize - kFieldsOffset;
inline constexpr std::size_t kModelNameSize = 64;  // at kFieldsOffset
inline constexpr std::size_t kValueOffset = kFieldsOffset + kModelNameSize;

inline constexpr std::int32_t kFillerType = 0;
inline constexpr std::int32_t kPrinterType66 = 66;
inline constexpr std::int32_t kPrinterType74 = 74;

// What a record's type makes of it.
enum class RecordKind { kFiller, kPrinter, kDamaged };
RecordKind KindOf(std::int32_t type);

// N and the types: read from 4 bytes, or appended as 4 bytes to `out`.
std::int32_t ReadInt32(const unsigned char* bytes);
void AppendInt32(std::string& out, std::int32_t value);

// CRC-32 of IEEE 802.3 / zlib.
std::uint32_t Crc32(const unsigned char* data, std::size_t length);

// A plain payload for `model` (at most kModelNameSize - 1 bytes, so that
// the name stays NUL-terminated; longer names are cut) and `value`.
void EncodePayload(std::string_view model, std::uint16_t value, unsigned char payload[kPayloadSize]);

// The fields of a plain payload into `fields` (kFieldsSize bytes) when its
// CRC text is the upper-case text of its fields' CRC; false otherwise, with
// `fields` untouched.
bool DecodePayload(const unsigned char payload[kPayloadSize], unsigned char* fields);

}  // namespace printer_record
