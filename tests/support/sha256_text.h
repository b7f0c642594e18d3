// The SHA-256 of bytes as hex text, computed in one go with OpenSSL: an
// oracle independent of the broker's streaming hash. Callers link OpenSSL.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace dvtest {

inline std::string Sha256Hex(const std::string& data, bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0f]);
    }
    return text;
}

}  // namespace dvtest
