// dvzel-dev datfile OUT MODEL...
//
// Writes a printer data file listing the MODEL names, in the layout of
// codec/printer_record.h, as the files prepared for the printer-check
// library are made: N (the number of models), then one record per model,
// type 66 and 74 alternately, with a filler record (random bytes) before the
// first model and after every second one, so that readers meet fillers that
// do not count. A model's record carries its index as the 16-bit value; the
// payload's encrypted bytes are AES-128-CBC (zero IV) with the secrets
// folder's record.key (16 ASCII letters).
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "codec/aes_block.h"
#include "codec/printer_record.h"
#include "platform/files.h"
#include "tools/dvzel-dev/command.h"

namespace dvzeldev {
namespace {

constexpr std::string_view kUsage = "usage: dvzel-dev datfile OUT MODEL...";
constexpr std::size_t kMaxModelBytes = printer_record::kModelNameSize - 1;  // the name stays NUL-terminated
constexpr std::size_t kMaxKeyFile = 4096;

using Key = std::array<unsigned char, 16>;

std::string Record(std::int32_t type, const std::string& model, std::uint16_t value, const Key& key) {
    unsigned char payload[printer_record::kPayloadSize];
    printer_record::EncodePayload(model, value, payload);
    // CBC with a zero IV over the encrypted blocks.
    unsigned char chain[kAesBlockSize] = {};
    for (std::size_t at = 0; at < printer_record::kEncryptedSize; at += kAesBlockSize) {
        unsigned char block[kAesBlockSize];
        for (int i = 0; i < kAesBlockSize; ++i) block[i] = payload[at + i] ^ chain[i];
        EncryptBlock(block, payload + at, key.data());
        std::memcpy(chain, payload + at, kAesBlockSize);
    }
    std::string out;
    printer_record::AppendInt32(out, type);
    out.append(reinterpret_cast<const char*>(payload), sizeof payload);
    return out;
}

std::string Filler() {
    unsigned char payload[printer_record::kPayloadSize];
    if (RAND_bytes(payload, sizeof payload) != 1) std::memset(payload, 0x5A, sizeof payload);
    std::string out;
    printer_record::AppendInt32(out, printer_record::kFillerType);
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
    printer_record::AppendInt32(file, static_cast<std::int32_t>(args.size() - 1));
    file += Filler();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::size_t index = i - 1;
        const std::int32_t type = index % 2 == 0 ? printer_record::kPrinterType66 : printer_record::kPrinterType74;
        file += Record(type, args[i], static_cast<std::uint16_t>(index), key);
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
