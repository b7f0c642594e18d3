// The printer data file's record layout; see printer_record.h.
#include "codec/printer_record.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace printer_record {
namespace {

// The CRC text of a payload's fields: eight upper-case hex digits and a NUL.
std::array<char, kCrcTextSize + 1> CrcText(const unsigned char* payload) {
    std::array<char, kCrcTextSize + 1> text{};
    // The precision pads with zeros, so a CRC of 0x1A2B becomes "00001A2B", and the ninth byte of
    // the array takes the terminator.
    std::snprintf(text.data(), text.size(), "%8.8X",
                  static_cast<unsigned>(Crc32(payload + kFieldsOffset, kFieldsSize)));
    return text;
}

}  // namespace

RecordKind KindOf(std::int32_t type) {
    if (type == kFillerType) return RecordKind::kFiller;
    if (type == kPrinterType66 || type == kPrinterType74) return RecordKind::kPrinter;
    return RecordKind::kDamaged;
}

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never shifts
// into a sign bit; 4A 00 00 00 reads 74 and FF FF FF FF reads -1, whatever the host's byte order.
std::int32_t ReadInt32(const unsigned char* bytes) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                     (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                     (static_cast<std::uint32_t>(bytes[3]) << 24));
}

void AppendInt32(std::string& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

std::uint32_t Crc32(const unsigned char* data, std::size_t length) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void EncodePayload(std::string_view model, std::uint16_t value, unsigned char payload[kPayloadSize]) {
    // Clearing first makes the bytes after the name zero; the CRC covers them too, so equal inputs
    // give equal payloads.
    std::memset(payload, 0, kPayloadSize);
    std::memcpy(payload + kFieldsOffset, model.data(), std::min(model.size(), kModelNameSize - 1));
    payload[kValueOffset] = static_cast<unsigned char>(value & 0xFF);
    payload[kValueOffset + 1] = static_cast<unsigned char>(value >> 8);
    // Last, because the CRC is taken over the name and value just written; copying eight bytes
    // leaves out the terminator, which would overwrite the first letter of the name.
    std::memcpy(payload, CrcText(payload).data(), kCrcTextSize);
}

bool DecodePayload(const unsigned char payload[kPayloadSize], unsigned char* fields) {
    // Exactly eight bytes are compared, so the name that follows the stored text in the payload
    // takes no part.
    if (std::memcmp(CrcText(payload).data(), payload, kCrcTextSize) != 0) return false;
    std::memcpy(fields, payload + kFieldsOffset, kFieldsSize);
    return true;
}

}  // namespace printer_record
