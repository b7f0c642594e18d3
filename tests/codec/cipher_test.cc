// The embedded-key cipher: the settings generated from the build's secrets
// folder, CredentialCipher's limits and DecryptParam's bounds. Test texts are
// made with EncryptRun and the keys read from the secrets folder, so a wrong
// stored array or mask in the generated settings shows as a wrong plaintext.
#include "broker/embedded/cipher.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/embedded/embedded_settings.h"
#include "codec/base64.h"
#include "tests/codec/test_bytes.h"

namespace {

using codectest::Bytes;
using codectest::ReadWholeFile;
using codectest::SecretKey;
using codectest::SecretPath;
using codectest::U8;

// The layout: whole blocks encrypted with `key`, the tail plain, in base64.
std::string Encrypted(const std::string& plain, const Bytes& key) {
    Bytes cipher(plain.size());
    // The ciphertext is as long as the plain text, because a last partial block is copied and not
    // padded.
    EncryptRun(U8(plain), plain.size(), cipher.data(), key.data());
    std::string text((cipher.size() + 2) / 3 * 4 + 2, '\0');
    const int count = Base64Encode(text.data(), cipher.data(), static_cast<int>(cipher.size()));
    // The count includes the NUL, which must not stay in the string. For 20 bytes, 30 characters
    // are reserved, the count is 29 and 28 remain.
    text.resize(static_cast<std::size_t>(count - 1));
    return text;
}

// This and ParamText differ only in the key file: credential texts go to CredentialCipher,
// parameter texts to DecryptParam.
std::string CredentialText(const std::string& plain) { return Encrypted(plain, SecretKey("credential.key")); }
std::string ParamText(const std::string& plain) { return Encrypted(plain, SecretKey("param.key")); }

// Cycles through the 90 printable characters from '!' to 'z'. There is no NUL to cut a comparison
// short, and neighbouring 16-byte blocks differ, so swapped or repeated blocks would show.
std::string Filler(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('!' + i % 90);
    return text;
}

TEST(EmbeddedSettings, CredentialsDecryptToTheSecretsFoldersPem) {
    struct Case {
        const char* embedded;
        const char* file;
    };
    for (const Case& c : {Case{kEmbeddedServerCertificate, "server.crt"}, Case{kEmbeddedServerPrivateKey, "server.key"}}) {
        SCOPED_TRACE(c.file);
        // Decrypt refuses text over this limit, so a larger certificate or key in the secrets
        // folder has to fail here first, with a clear reason.
        EXPECT_LE(std::strlen(c.embedded), CredentialCipher::kMaxText);
        CredentialCipher cipher;
        ASSERT_TRUE(cipher.Decrypt(c.embedded));
        EXPECT_EQ(cipher.Result(), ReadWholeFile(SecretPath(c.file)));
    }
}

TEST(EmbeddedSettings, KeysAreStoredMaskedAndTokenKeyVerbatim) {
    // XOR with zero changes nothing, so a zero mask would leave the key in the binary as it is.
    EXPECT_NE(kCredentialKeyMask, 0);
    EXPECT_NE(kParamKeyMask, 0);
    EXPECT_NE(kCredentialKeyMask, kParamKeyMask);

    Bytes credential(16), param(16);
    for (int i = 0; i < 16; ++i) {
        // One mask byte covers all 16 key bytes, and applying it a second time restores the key.
        credential[i] = kStoredCredentialKey[i] ^ kCredentialKeyMask;
        param[i] = kStoredParamKey[i] ^ kParamKeyMask;
    }
    EXPECT_EQ(credential, SecretKey("credential.key"));
    EXPECT_EQ(param, SecretKey("param.key"));

    const std::string publicKey = ReadWholeFile(SecretPath("token-signing.pub"));
    EXPECT_EQ(std::string(kEmbeddedTokenPublicKey, kEmbeddedTokenPublicKeyLength), publicKey);
    // Together with the comparison above, this shows that the key text holds no inner NUL and is
    // terminated right at the stated length.
    EXPECT_EQ(std::strlen(kEmbeddedTokenPublicKey), kEmbeddedTokenPublicKeyLength);
    EXPECT_EQ(kEmbeddedTokenPublicKeyLength, 451u) << "RSA-2048 public key PEM";
}

TEST(CredentialCipher, AcceptsExactly8192Characters) {
    // 6144 bytes encode to exactly 8192 characters with no padding.
    const std::string plain = Filler(6144);
    const std::string text = CredentialText(plain);
    ASSERT_EQ(text.size(), 8192u);

    CredentialCipher cipher;
    ASSERT_TRUE(cipher.Decrypt(text));
    EXPECT_EQ(cipher.Result(), plain);

    // One more character: refused, and the previous result stays.
    EXPECT_FALSE(cipher.Decrypt(text + "A"));
    EXPECT_EQ(cipher.Result(), plain);
}

TEST(CredentialCipher, EmptyTextFailsWithEmptyResult) {
    CredentialCipher cipher;
    // A success first fills the result, so the empty result below shows that this failure clears
    // it, unlike over-long text, which keeps the earlier one.
    ASSERT_TRUE(cipher.Decrypt(CredentialText("earlier result")));
    EXPECT_FALSE(cipher.Decrypt(""));
    EXPECT_EQ(cipher.Result(), "");
}

TEST(CredentialCipher, ResultEndsAtTheFirstNul) {
    struct Case {
        std::string plain;
        std::string expected;
    };
    // The explicit lengths keep the inner NUL, at which a string built from the bare literal would
    // end. 37 bytes are two blocks of 16 and a tail of 5.
    const Case cases[] = {
        {std::string("-----BEGIN\0tail after the NUL, in the second block", 50), "-----BEGIN"},
        {std::string("\0starts with NUL", 16), ""},
        {Filler(37), Filler(37)},  // two whole blocks and a plain tail
        {Filler(7), Filler(7)},    // a tail only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CredentialCipher cipher;
        // Success is expected even where the result is empty, so an empty Result() alone does not
        // mean that Decrypt failed.
        EXPECT_TRUE(cipher.Decrypt(CredentialText(c.plain)));
        EXPECT_EQ(cipher.Result(), c.expected);
    }
}

// Nothing in the text tells which key made it, so Decrypt reports success and only the content
// shows the mismatch. The 64 bytes are whole blocks; a plain tail would come through unchanged
// under any key.
TEST(CredentialCipher, TextMadeWithAnotherKeyStillSucceeds) {
    const std::string plain = Filler(64);
    const std::string text = Encrypted(plain, SecretKey("param.key"));
    CredentialCipher cipher;
    EXPECT_TRUE(cipher.Decrypt(text));
    EXPECT_NE(cipher.Result(), plain);
}

// The callers' area with guard bytes on both sides, all set to a marker.
struct GuardedArea {
    static constexpr std::size_t kGuard = 16;
    static constexpr char kMarker = '\x5c';
    std::vector<char> bytes = std::vector<char>(kGuard + kDecryptParamArea + kGuard, kMarker);

    // Bytes that a call leaves alone stay zero, so a short result can be read as a C string and a
    // refused call can be checked with AreaZero.
    GuardedArea() { std::memset(area(), 0, kDecryptParamArea); }
    char* area() { return bytes.data() + kGuard; }
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            // Checks both guards in one pass, the front one forwards and the rear one from the
            // last byte backwards.
            if (bytes[i] != kMarker || bytes[bytes.size() - 1 - i] != kMarker) return false;
        }
        return true;
    }
    bool AreaZero() const {
        for (std::size_t i = 0; i < kDecryptParamArea; ++i) {
            if (bytes[kGuard + i] != 0) return false;
        }
        return true;
    }
};

TEST(DecryptParam, FitsUpTo259BytesAndRefusesMore) {
    struct Case {
        std::size_t plainLength;
        int expected;
    };
    // The longest accepted value, 259 bytes, is sixteen blocks and a tail of 3, and makes 260 with
    // a NUL. One byte more is refused as a whole with -3, not cut to fit.
    for (const Case c : {Case{1, 0}, Case{20, 0}, Case{259, 0}, Case{260, -3}, Case{400, -3}}) {
        SCOPED_TRACE(c.plainLength);
        const std::string plain = Filler(c.plainLength);
        const std::string text = ParamText(plain);
        GuardedArea out;
        ASSERT_EQ(DecryptParam(static_cast<int>(text.size()), text.c_str(), out.area()), c.expected);
        EXPECT_TRUE(out.GuardsIntact());
        if (c.expected == 0) {
            EXPECT_EQ(std::string(out.area()), plain);
        } else {
            EXPECT_TRUE(out.AreaZero()) << "a refused value was written";
        }
    }
}

TEST(DecryptParam, NonPositiveLengthLeavesTheAreaUntouched) {
    const std::string text = ParamText("value");
    // The text itself is valid, so the -1 can only come from the length.
    for (const int length : {0, -1, -1000}) {
        SCOPED_TRACE(length);
        GuardedArea out;
        // Replaces the constructor's zeros, since a call that merely cleared the area would
        // otherwise go unnoticed.
        std::memset(out.area(), 'q', kDecryptParamArea);
        EXPECT_EQ(DecryptParam(length, text.c_str(), out.area()), -1);
        EXPECT_EQ(std::string(out.area(), kDecryptParamArea), std::string(kDecryptParamArea, 'q'));
        EXPECT_TRUE(out.GuardsIntact());
    }
}

TEST(DecryptParam, ReadsOnlyTheGivenLengthOfAnUnterminatedText) {
    // 48 plain bytes give 64 base64 characters without padding, handed over
    // without a terminator. Given 32 of them, 24 bytes decode: one block,
    // decrypted, and 8 bytes of the second ciphertext block as a plain tail.
    const Bytes key = SecretKey("param.key");
    const std::string plain = Filler(48);
    // The raw ciphertext is needed besides the base64 text, because 8 bytes of its second block
    // are expected to come out undecrypted.
    Bytes cipher(plain.size());
    EncryptRun(U8(plain), plain.size(), cipher.data(), key.data());
    const std::string text = Encrypted(plain, key);
    ASSERT_EQ(text.size(), 64u);
    // Copying into a vector drops the string's own NUL, so the length argument is all that marks
    // the end.
    const std::vector<char> unterminated(text.begin(), text.end());

    GuardedArea part;
    ASSERT_EQ(DecryptParam(32, unterminated.data(), part.area()), 0);
    Bytes expected(kDecryptParamArea, 0);
    std::copy(U8(plain), U8(plain) + 16, expected.begin());
    std::copy(cipher.begin() + 16, cipher.begin() + 24, expected.begin() + 16);
    // Comparing the whole area also requires zeros from byte 24 on, which a C string comparison
    // would not look at.
    EXPECT_EQ(Bytes(part.area(), part.area() + kDecryptParamArea), expected);

    GuardedArea whole;
    ASSERT_EQ(DecryptParam(64, unterminated.data(), whole.area()), 0);
    EXPECT_EQ(std::string(whole.area()), plain);
}

TEST(DecryptParam, StopsAtTheFirstCharacterOutsideTheAlphabet) {
    const std::string plain = Filler(32);
    // 32 bytes encode to 44 characters ending in one '=', and decoding already ends at that pad.
    // The line break and the second text count towards the length passed in, yet add nothing to
    // the result.
    const std::string text = ParamText(plain) + "\n" + ParamText("ignored");
    GuardedArea out;
    ASSERT_EQ(DecryptParam(static_cast<int>(text.size()), text.c_str(), out.area()), 0);
    EXPECT_EQ(std::string(out.area()), plain);
}

}  // namespace
