// AES-128 in the block layout of the embedded-key cipher, on OpenSSL's
// ECB mode without padding: ECB is exactly "each whole block on its own".
#include "codec/aes_block.h"

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/openssl_ptr.h"

namespace {

using CipherContext = EvpCipherCtxPtr;

// Runs AES-128-ECB over `length` bytes (a multiple of 16). OpenSSL fails
// only when it cannot get memory; the output is then zero-filled so that a
// failure never passes for a plaintext (or ciphertext) made of stale bytes.
void RunEcb(bool encrypt, const unsigned char* in, std::size_t length, unsigned char* out,
            const unsigned char key[16]) {
    if (length == 0) return;
    bool done = false;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (context &&
        EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1) {
        done = true;
        std::size_t offset = 0;
        // EVP counts in int; feed very long runs in slices of whole blocks.
        constexpr std::size_t kSlice = (INT_MAX / kAesBlockSize) * kAesBlockSize;
        while (done && offset < length) {
            const std::size_t slice = length - offset < kSlice ? length - offset : kSlice;
            int produced = 0;
            done = EVP_CipherUpdate(context.get(), out + offset, &produced, in + offset,
                                    static_cast<int>(slice)) == 1 &&
                   static_cast<std::size_t>(produced) == slice;
            offset += slice;
        }
    }
    if (!done) OPENSSL_cleanse(out, length);
}

void Run(bool encrypt, const unsigned char* in, std::size_t length, unsigned char* out,
         const unsigned char key[16]) {
    const std::size_t whole = length - length % kAesBlockSize;
    RunEcb(encrypt, in, whole, out, key);
    // An empty run may come with null pointers, which memmove must not get.
    if (length > whole && out + whole != in + whole) std::memmove(out + whole, in + whole, length - whole);
}

}  // namespace

void DecryptBlock(const unsigned char in[16], unsigned char out[16], const unsigned char key[16]) {
    RunEcb(false, in, kAesBlockSize, out, key);
}

void EncryptBlock(const unsigned char in[16], unsigned char out[16], const unsigned char key[16]) {
    RunEcb(true, in, kAesBlockSize, out, key);
}

void DecryptRun(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char key[16]) {
    Run(false, in, length, out, key);
}

void EncryptRun(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char key[16]) {
    Run(true, in, length, out, key);
}
