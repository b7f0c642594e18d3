// SHA-256 through OpenSSL's EVP interface; see sha256_hasher.h.
#include "broker/files/sha256_hasher.h"

#include <openssl/evp.h>

#include "platform/openssl_ptr.h"

namespace {

// Keeps a fetched algorithm and a context built on it, and takes them through open, create, feed
// and finish. A step returns false when the one before it left nothing to work on. Finishing drops
// both objects whatever the outcome, so another hash has to begin again with OpenAlgorithm.
class OpenSslSha256 final : public Sha256Hasher {
public:
    bool OpenAlgorithm() override {
        Close();
        algorithm_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        return algorithm_ != nullptr && EVP_MD_get_size(algorithm_.get()) == int{kDigestLength};
    }

    bool CreateHash() override {
        context_.reset();
        if (!algorithm_) return false;
        context_.reset(EVP_MD_CTX_new());
        // A context whose init failed is dropped, so context_ is set only while it can take data;
        // HashData and FinishHash check nothing else.
        if (!context_ || EVP_DigestInit_ex(context_.get(), algorithm_.get(), nullptr) != 1) {
            context_.reset();
            return false;
        }
        return true;
    }

    bool HashData(const void* data, std::size_t size) override {
        return context_ && EVP_DigestUpdate(context_.get(), data, size) == 1;
    }

    bool FinishHash(Digest& digest) override {
        unsigned int length = 0;
        const bool ok = context_ && EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1 &&
                        length == kDigestLength;
        Close();
        return ok;
    }

    void Close() override {
        context_.reset();
        algorithm_.reset();
    }

private:
    EvpMdPtr algorithm_;
    EvpMdCtxPtr context_;
};

}  // namespace

std::unique_ptr<Sha256Hasher> MakeOpenSslSha256() { return std::make_unique<OpenSslSha256>(); }
