// The legacy parameter vectors that the server helpers of every language
// reproduce: each ciphertext decrypts with the TEST key to its text through
// the broker's own decoding and block layout, and the tools' preparing side
// makes exactly that ciphertext.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "codec/aes_block.h"
#include "codec/base64.h"
#include "codec/encrypted_text.h"
#include "tests/support/server_vectors.h"

namespace {

TEST(ParamVectors, EachCiphertextDecryptsToItsTextAndIsWhatTheToolsMake) {
    const nlohmann::json vectors = dvtest::ServerVectors();
    const std::optional<std::array<unsigned char, 16>> key =
        ParseHexKey(dvtest::ReadVectorsFile(vectors["keys"].value("paramKey", "")));
    ASSERT_TRUE(key.has_value());
    const std::size_t maxBytes = vectors.value("maxParamBytes", 0u);
    ASSERT_FALSE(vectors.value("params", nlohmann::json::array()).empty());
    for (const nlohmann::json& v : vectors["params"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const std::string text = v["text"];
        const std::string encrypted = v["encrypted"];
        EXPECT_LE(text.size(), maxBytes);

        std::vector<unsigned char> cipher(encrypted.size() * 3 / 4 + 1);
        const int length = Base64Decode(cipher.data(), encrypted.c_str());
        ASSERT_EQ(static_cast<std::size_t>(length), text.size());
        std::string plain(text.size(), '\0');
        DecryptRun(cipher.data(), text.size(), reinterpret_cast<unsigned char*>(plain.data()), key->data());
        EXPECT_EQ(plain, text);
        EXPECT_EQ(EncryptToText(text, key->data()), encrypted);
    }
}

}  // namespace
