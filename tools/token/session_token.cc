/*
 * Turns claims into a signed token: SignToken dumps them as JSON, passes the text through
 * Base64Url, has Sign sign that encoded form, and appends the encoded signature. The caller
 * supplies the key, for instance from ReadSigningKey, and keeps ownership of it.
 */
#include "tools/token/session_token.h"

#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "codec/base64.h"

namespace dvtoken {
namespace {

std::optional<std::vector<unsigned char>> Sign(EVP_PKEY* key, std::string_view text) {
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // With no buffer, the final call only reports the largest signature size; the second one
    // writes the signature and its real length.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) return std::nullopt;
    signature.resize(length);
    return signature;
}

}  // namespace

std::string Base64Url(const unsigned char* data, std::size_t length) {
    // Four characters per started group of three bytes, plus the terminating zero: 256 bytes need
    // 4 * 86 + 1 = 345, and 342 characters remain without the two '='.
    std::vector<char> encoded(4 * ((length + 2) / 3) + 1);
    Base64Encode(encoded.data(), data, static_cast<int>(length));
    std::string text(encoded.data());
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

EvpPkeyPtr ReadSigningKey(const std::string& path) {
    BioPtr file(BIO_new_file(path.c_str(), "rb"));
    if (!file) return nullptr;
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    return key;
}

SignedToken SignToken(EVP_PKEY* key, const TokenClaims& claims) {
    if (claims.sid.empty()) return {{}, TokenFailure::kEmptySid};
    // The order here does not matter: the JSON object keeps its members sorted by key.
    nlohmann::json payload = {{"sid", claims.sid}, {"ts", claims.ts}, {"exp", claims.exp}};
    if (claims.origin) payload["origin"] = *claims.origin;

    std::string payloadText;
    try {
        // The strict handler throws on invalid UTF-8 instead of altering a claim before it is
        // signed.
        payloadText = payload.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return {{}, TokenFailure::kNotUtf8};
    }
    const std::string signedPart =
        Base64Url(reinterpret_cast<const unsigned char*>(payloadText.data()), payloadText.size());
    // The signature covers the encoded text, not the raw JSON.
    const auto signature = Sign(key, signedPart);
    if (!signature) return {{}, TokenFailure::kSigning};
    return {signedPart + "." + Base64Url(signature->data(), signature->size()), TokenFailure::kNone};
}

}  // namespace dvtoken
