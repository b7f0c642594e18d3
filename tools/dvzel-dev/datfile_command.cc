// dvzel-dev datfile OUT MODEL...
//
// Writes a printer data file listing the MODEL names, as the files prepared
// for the printer-check library are made: N (the number of models), then one
// 78-byte record per model, type 66 and 74 alternately, with a filler record
// (type 0, random bytes) before the first model and after every second one,
// so that readers meet fillers that do not count. A record's payload is the
// CRC-32 of payload bytes 8..73 as eight upper-case hex digits, the model
// name NUL-padded to 64 bytes, and the model's index as a 16-bit value; its
// first 64 bytes are AES-128-CBC encrypted (zero IV) with the secrets
// folder's record.key (16 ASCII letters). Integers are little-endian.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "codec/aes_block.h"
#include "platform/files.h"
#include "tools/dvzel-dev/command.h"

namespace dvzeldev {
namespace {

constexpr std::string_view kUsage = "usage: dvzel-dev datfile OUT MODEL...";
constexpr std::size_t kMaxModelBytes = 63;
constexpr std::size_t kPayloadSize = 74;
constexpr std::size_t kEncryptedSize = 64;
constexpr std::size_t kMaxKeyFile = 4096;

using Key = std::array<unsigned char, 16>;

void PutLittleEndian32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// CRC-32 of IEEE 802.3 / zlib, bit by bit.
std::uint32_t Crc32(const unsigned char* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

std::string Record(int type, const std::string& model, std::uint16_t value, const Key& key) {
    unsigned char payload[kPayloadSize] = {};
    std::memcpy(payload + 8, model.data(), model.size());
    payload[72] = static_cast<unsigned char>(value & 0xFF);
    payload[73] = static_cast<unsigned char>(value >> 8);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%8.8X", static_cast<unsigned>(Crc32(payload + 8, kPayloadSize - 8)));
    std::memcpy(payload, crc, 8);
    // CBC with a zero IV over the four blocks.
    unsigned char chain[16] = {};
    for (std::size_t at = 0; at < kEncryptedSize; at += 16) {
        unsigned char block[16];
        for (int i = 0; i < 16; ++i) block[i] = payload[at + i] ^ chain[i];
        EncryptBlock(block, payload + at, key.data());
        std::memcpy(chain, payload + at, 16);
    }
    std::string out;
    PutLittleEndian32(out, static_cast<std::uint32_t>(type));
    out.append(reinterpret_cast<const char*>(payload), sizeof payload);
    return out;
}

std::string Filler() {
    unsigned char payload[kPayloadSize];
    if (RAND_bytes(payload, sizeof payload) != 1) std::memset(payload, 0x5A, sizeof payload);
    std::string out;
    PutLittleEndian32(out, 0);
    out.append(reinterpret_cast<const char*>(payload), sizeof payload);
    return out;
}

}  // namespace

int RunDatfile(const GlobalOptions& options, const CommandArgs& args) {
    if (args.size() < 2) {
        Fail(kUsage);
        return kExitUsage;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].empty() || args[i].size() > kMaxModelBytes) {
            Fail("MODEL \"" + args[i] + "\" must have 1 to " + std::to_string(kMaxModelBytes) + " bytes");
            return kExitUsage;
        }
    }
    if (args.size() - 1 > 0x7FFFFFFF) {
        Fail("too many models");
        return kExitUsage;
    }

    const std::string keyPath = options.secretsDir + "/record.key";
    platform::Result<std::string> read = platform::ReadFile(keyPath, kMaxKeyFile);
    if (!read) {
        Fail(keyPath + ": cannot read: " + platform::ErrorText(read.error().code()));
        return kExitFailure;
    }
    std::string content = std::move(read).value();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    bool letters = content.size() == 16;
    for (char c : content) letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    if (!letters) {
        OPENSSL_cleanse(content.data(), content.size());
        Fail(keyPath + ": expected 16 ASCII letters");
        return kExitFailure;
    }
    Key key;
    std::memcpy(key.data(), content.data(), key.size());
    OPENSSL_cleanse(content.data(), content.size());

    std::string file;
    PutLittleEndian32(file, static_cast<std::uint32_t>(args.size() - 1));
    file += Filler();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::size_t index = i - 1;
        file += Record(index % 2 == 0 ? 66 : 74, args[i], static_cast<std::uint16_t>(index), key);
        if (index % 2 == 1) file += Filler();
    }
    OPENSSL_cleanse(key.data(), key.size());

    if (const platform::Result<void> written = platform::WriteFile(args[0], file, 0644); !written) {
        Fail(args[0] + ": cannot write: " + platform::ErrorText(written.error().code()));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace dvzeldev
