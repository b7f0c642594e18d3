/*
 * Turns the contents of a key file into key bytes, and plaintext into base64 text by way of
 * EncryptRun and Base64Encode. The two functions share no state; the caller passes the parsed key
 * on.
 */
#include "codec/encrypted_text.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "codec/aes_block.h"
#include "codec/base64.h"

std::optional<std::array<unsigned char, 16>> ParseHexKey(std::string_view content) {
    while (!content.empty() && std::strchr(" \t\r\n", content.back()) != nullptr) content.remove_suffix(1);
    if (content.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> key{};
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        int value;
        if (c >= '0' && c <= '9') value = c - '0';
        else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        else return std::nullopt;
        // The high digit comes first: for "a7" the byte is 0x0a after the first digit and 0xa7
        // after the second.
        key[i / 2] = static_cast<unsigned char>(key[i / 2] << 4 | value);
    }
    return key;
}

std::string EncryptToText(std::string_view plain, const unsigned char key[16]) {
    std::vector<unsigned char> cipher(plain.size());
    EncryptRun(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), cipher.data(), key);
    // Four characters for each started group of three bytes, plus room for the NUL: 16 bytes need
    // 6 * 4 + 1 = 25. The resize below drops the NUL, leaving 24, or 0 for an empty plaintext.
    std::string text((cipher.size() + 2) / 3 * 4 + 1, '\0');
    const int count = Base64Encode(text.data(), cipher.data(), static_cast<int>(cipher.size()));
    text.resize(static_cast<std::size_t>(count - 1));
    // The tail of the run is plaintext; leave none of it behind.
    OPENSSL_cleanse(cipher.data(), cipher.size());
    return text;
}
