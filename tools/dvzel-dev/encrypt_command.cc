// dvzel-dev encrypt TEXT
//
// Prints TEXT as an encrypted legacy parameter, as the web application
// prepares them: base64 of the text whose whole 16-byte blocks are
// AES-128-encrypted with the secrets folder's param.key, the tail left plain.
// TEXT is taken as the bytes given (UTF-8 for non-ASCII text). A legacy
// parameter is decrypted into a 260-byte area that keeps a terminator, so a
// text of more than 259 bytes is refused rather than printed.
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <openssl/crypto.h>

#include "codec/encrypted_text.h"
#include "platform/files.h"
#include "platform/prefix.h"
#include "tools/dvzel-dev/command.h"

namespace dvzeldev {
namespace {

constexpr std::string_view kUsage = "usage: dvzel-dev encrypt TEXT";
constexpr std::size_t kMaxParamBytes = platform::kMaxPath - 1;
constexpr std::size_t kMaxKeyFile = 4096;

}  // namespace

int RunEncrypt(const GlobalOptions& options, const CommandArgs& args) {
    if (args.size() != 1) {
        Fail(kUsage);
        return kExitUsage;
    }
    const std::string& text = args[0];
    if (text.size() > kMaxParamBytes) {
        Fail("TEXT is " + std::to_string(text.size()) + " bytes; a legacy parameter holds at most " +
             std::to_string(kMaxParamBytes));
        return kExitUsage;
    }

    const std::string keyPath = options.secretsDir + "/param.key";
    platform::Result<std::string> read = platform::ReadFile(keyPath, kMaxKeyFile);
    if (!read) {
        Fail(keyPath + ": cannot read: " + platform::ErrorText(read.error().code()));
        return kExitFailure;
    }
    std::string content = std::move(read).value();
    std::optional<std::array<unsigned char, 16>> key = ParseHexKey(content);
    OPENSSL_cleanse(content.data(), content.size());
    if (!key) {
        Fail(keyPath + ": expected 32 hex digits");
        return kExitFailure;
    }
    const std::string encrypted = EncryptToText(text, key->data());
    OPENSSL_cleanse(key->data(), key->size());
    std::printf("%s\n", encrypted.c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace dvzeldev
