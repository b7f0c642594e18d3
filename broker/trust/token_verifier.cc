// The process-wide key is written once at start-up, before any other thread
// reads it, and freed at exit.
#include "broker/trust/token_verifier.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
std::unique_ptr<EVP_PKEY, KeyFree> publicKey;

}  // namespace

bool DvTokenVerifier::LoadPublicKeyFromString(const char* pem, std::size_t length) {
    publicKey.reset();
    if (pem == nullptr || length == 0 || length > INT_MAX) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, static_cast<int>(length)), BIO_free);
    if (!bio) return false;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return false;
    publicKey.reset(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        publicKey.reset();
        return false;
    }
    return true;
}

bool DvTokenVerifier::HasPublicKey() { return publicKey != nullptr; }
