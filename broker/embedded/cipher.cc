// The embedded-key decryptors. Keys are rebuilt from the stored arrays for
// each call, live on the stack only and are wiped before the call returns;
// so is the work area that held a credential's plaintext.
#include "broker/embedded/cipher.h"

#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>

#include "broker/embedded/embedded_settings.h"
#include "codec/base64.h"

namespace {

// A 16-byte key built from a stored array and its one-byte mask, wiped when
// it goes out of scope.
class StackKey {
public:
    StackKey(const unsigned char (&stored)[16], unsigned char mask) {
        for (int i = 0; i < 16; ++i) bytes_[i] = static_cast<unsigned char>(stored[i] ^ mask);
    }
    ~StackKey() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
    StackKey(const StackKey&) = delete;
    StackKey& operator=(const StackKey&) = delete;

    const unsigned char* get() const { return bytes_; }

private:
    unsigned char bytes_[16];
};

// Plaintext scratch that is wiped on every way out.
template <std::size_t N>
struct WipedArea {
    unsigned char bytes[N] = {};
    WipedArea() = default;
    ~WipedArea() { OPENSSL_cleanse(bytes, N); }
    WipedArea(const WipedArea&) = delete;
    WipedArea& operator=(const WipedArea&) = delete;
};

// A NUL-terminated copy of `length` characters of `text` and a decode area of
// `length` bytes (enough: base64 decodes to at most 3/4 of its length).
struct DecodeBuffers {
    std::unique_ptr<char[]> copy;
    std::unique_ptr<unsigned char[]> decoded;

    bool Make(const char* text, std::size_t length) {
        copy.reset(new (std::nothrow) char[length + 1]);
        decoded.reset(new (std::nothrow) unsigned char[length]);
        if (!copy || !decoded) return false;
        std::memcpy(copy.get(), text, length);
        copy[length] = '\0';
        return true;
    }
};

}  // namespace

bool CredentialCipher::Decrypt(const std::string& text) {
    if (text.size() > kMaxText) return false;

    // Base64 of at most kMaxText characters decodes to at most 6144 bytes, so
    // the area always keeps a NUL after the plaintext.
    WipedArea<kMaxText> work;

    if (text.empty()) {
        result_.clear();
        return false;
    }
    DecodeBuffers buffers;
    if (!buffers.Make(text.data(), text.size())) {
        result_.clear();
        return false;
    }
    const int n = Base64Decode(buffers.decoded.get(), buffers.copy.get());

    {
        const StackKey key(kStoredCredentialKey, kCredentialKeyMask);
        DecryptRun(buffers.decoded.get(), static_cast<std::size_t>(n), work.bytes, key.get());
    }

    const char* plain = reinterpret_cast<const char*>(work.bytes);
    try {
        result_.assign(plain, strnlen(plain, kMaxText));
    } catch (const std::bad_alloc&) {
        result_.clear();
        return false;
    }
    return true;
}

int DecryptParam(int length, const char* text, char* out) {
    if (length <= 0) return -1;

    DecodeBuffers buffers;
    if (!buffers.Make(text, static_cast<std::size_t>(length))) return -2;
    const int n = Base64Decode(buffers.decoded.get(), buffers.copy.get());

    // The area holds kDecryptParamArea bytes and its caller reads it as text:
    // a longer plaintext is refused rather than cut short or overrun.
    if (n > kDecryptParamArea - 1) return -3;

    const StackKey key(kStoredParamKey, kParamKeyMask);
    DecryptRun(buffers.decoded.get(), static_cast<std::size_t>(n), reinterpret_cast<unsigned char*>(out),
               key.get());
    return 0;
}
