// The embedded-key cipher: AES-128 block decryption, the credential and
// parameter keys built from stored arrays, and the two decryptors.
//
// Ciphertext layout: base64 of a byte run whose whole 16-byte blocks are each
// AES-128-encrypted on their own (no chaining, no IV), followed by 0..15
// plain bytes. Nothing here logs; keys live only for the call that needs them.
#pragma once

#include <string>

#include "codec/aes_block.h"
#include "platform/prefix.h"

// Turns one embedded credential (base64 text) into its PEM text.
class CredentialCipher {
public:
    static constexpr std::size_t kMaxText = 8192;

    // False, with the result unchanged, for a text over kMaxText characters;
    // false with an empty result for an empty text or missing memory. True
    // otherwise, with the plaintext up to its first NUL as the result.
    bool Decrypt(const std::string& text);

    const std::string& Result() const { return result_; }
    std::string TakeResult() { return std::move(result_); }

private:
    std::string result_;
};

// Capacity of the callers' zero-filled areas (MAX_PATH).
inline constexpr int kDecryptParamArea = static_cast<int>(platform::kMaxPath);

// Decrypts `length` characters of base64 `text` with the parameter key into
// `out`, which is a zero-filled area of kDecryptParamArea bytes. Returns 0
// when done (exactly the decoded bytes written), -1 for a length of 0 or
// less, -2 when working memory cannot be had, -3 when the plaintext would not
// fit in the area with a terminator (more than 259 bytes); on every failure
// `out` is not written.
int DecryptParam(int length, const char* text, char* out);
