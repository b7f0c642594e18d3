// Session token verification. The key sits behind a small lock as a shared
// reference: start-up writes it once, and a verification copies the
// reference, so it never sees a key freed under it.
#include "broker/trust/token_verifier.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/foundation/log.h"
#include "platform/clock.h"
#include "platform/openssl_ptr.h"

#define LOG_VERIFIER(function, ...) BrokerLog("DvTokenVerifier::" function, "DvTokenVerifier", __LINE__, __VA_ARGS__)

namespace {

using Bytes = std::vector<unsigned char>;

// Base64url (either alphabet, "=" padding optional) through OpenSSL's base64
// filter. Empty when nothing decodes.
Bytes DecodeBase64Url(std::string_view part) {
    std::string text(part);
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text.push_back('=');
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};

    BioPtr source(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!source) return {};
    BIO* filter = BIO_new(BIO_f_base64());
    if (filter == nullptr) return {};
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    // The filter now owns the source; freeing the chain frees both.
    BioPtr chain(BIO_push(filter, source.release()));

    Bytes bytes(text.size(), 0);
    const int count = BIO_read(chain.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (count <= 0) return {};
    bytes.resize(static_cast<std::size_t>(count));
    return bytes;
}

bool SignatureMatches(const std::shared_ptr<EVP_PKEY>& key, std::string_view signedText, const Bytes& signature) {
    if (!key) return false;
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) return false;
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerifyUpdate(context.get(), signedText.data(), signedText.size()) == 1 &&
           EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size()) == 1;
}

// A time member: an integer, or a floating number cut toward zero. Values
// beyond the signed 64-bit range are held at its ends. Empty when the member
// is not a number.
std::optional<std::int64_t> TimeValue(const nlohmann::json& value) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (std::isnan(number)) return std::nullopt;
        // 2^63 is exactly representable; anything at or above it is out of range.
        if (number >= 9223372036854775808.0) return kMax;
        if (number < -9223372036854775808.0) return kMin;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// What a token's payload claims; taken into a VerifyResult only once every
// check has passed.
struct Claims {
    std::string sid;
    std::string origin;
    std::int64_t ts = 0;
    std::int64_t exp = 0;
};

// A refused token of `type`: no claims, not valid, and why.
VerifyResult Refused(TokenType type, TokenRefusal refusal, std::string detail = {}) {
    VerifyResult result;
    result.type = type;
    result.refusal = refusal;
    result.detail = std::move(detail);
    return result;
}

// Reads the payload's members into `result`, in the order sid, origin, ts,
// exp. Returns the refusal for the first member of the wrong type (naming it
// in `member`), or None when every member present is usable; absent members
// keep defaults.
TokenRefusal ReadPayload(const nlohmann::json& payload, Claims& result, std::string& member) {
    if (!payload.is_object()) return TokenRefusal::PayloadNotAnObject;
    const auto readText = [&](const char* name, std::string& into) {
        const auto found = payload.find(name);
        if (found == payload.end()) return TokenRefusal::None;
        if (!found->is_string()) {
            member = name;
            return TokenRefusal::MemberNotText;
        }
        into = found->get<std::string>();
        return TokenRefusal::None;
    };
    const auto readTime = [&](const char* name, std::int64_t& into) {
        const auto found = payload.find(name);
        if (found == payload.end()) return TokenRefusal::None;
        const std::optional<std::int64_t> value = TimeValue(*found);
        if (!value) {
            member = name;
            return TokenRefusal::MemberNotNumber;
        }
        into = *value;
        return TokenRefusal::None;
    };
    TokenRefusal refusal = readText("sid", result.sid);
    if (refusal == TokenRefusal::None) refusal = readText("origin", result.origin);
    if (refusal == TokenRefusal::None) refusal = readTime("ts", result.ts);
    if (refusal == TokenRefusal::None) refusal = readTime("exp", result.exp);
    return refusal;
}

}  // namespace

bool DvTokenVerifier::LoadPublicKeyFromString(const char* pem, std::size_t length) {
    BIO* rawBio = nullptr;
    if (pem != nullptr && length <= static_cast<std::size_t>(INT_MAX)) {
        rawBio = BIO_new_mem_buf(pem, static_cast<int>(length));
    }
    if (rawBio == nullptr) {
        LOG_VERIFIER("LoadPublicKeyFromString", "DvTokenVerifier::LoadPublicKeyFromString: BIO_new failed");
        return false;
    }
    EVP_PKEY* rawKey = PEM_read_bio_PUBKEY(rawBio, nullptr, nullptr, nullptr);
    BIO_free(rawBio);
    std::shared_ptr<EVP_PKEY> key(rawKey, OpenSslFree<EVP_PKEY_free>());
    if (!key) {
        LOG_VERIFIER("LoadPublicKeyFromString", "DvTokenVerifier::LoadPublicKeyFromString: PEM parse failed");
        return false;
    }
    // Tokens are RSA-signed; a key of another kind would make the digest
    // check accept another signature scheme.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        LOG_VERIFIER("LoadPublicKeyFromString", "DvTokenVerifier::LoadPublicKeyFromString: not an RSA key");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(keyLock_);
        publicKey_ = std::move(key);
    }
    LOG_VERIFIER("LoadPublicKeyFromString", "DvTokenVerifier::LoadPublicKeyFromString OK (%zu bytes)", length);
    return true;
}

std::shared_ptr<EVP_PKEY> DvTokenVerifier::CurrentKey() const {
    std::lock_guard<std::mutex> guard(keyLock_);
    return publicKey_;
}

bool DvTokenVerifier::HasPublicKey() const { return CurrentKey() != nullptr; }

void DvTokenVerifier::UnloadPublicKey() {
    std::lock_guard<std::mutex> guard(keyLock_);
    publicKey_.reset();
}

VerifyResult DvTokenVerifier::Verify(const std::string& token) const {
    if (token.empty()) return Refused(TokenType::None, TokenRefusal::Empty);
    if (token.find('.') == std::string::npos) return VerifyLegacy(token);
    if (HasPublicKey()) return VerifySigned(token);
    LOG_VERIFIER("Verify", "DvTokenVerifier::Verify: public key not loaded, falling back to legacy");
    return VerifyLegacy(token);
}

VerifyResult DvTokenVerifier::VerifyLegacy(const std::string& /*token*/) {
    return Refused(TokenType::Legacy, TokenRefusal::Legacy);
}

VerifyResult DvTokenVerifier::VerifySigned(const std::string& token) const {
    if (token.size() > kMaxSignedTokenLength) return Refused(TokenType::Signed, TokenRefusal::TooLong);
    const std::size_t dot = token.find('.');
    if (dot == std::string::npos || dot == 0 || dot == token.size() - 1) {
        return Refused(TokenType::Signed, TokenRefusal::BadFormat);
    }
    const std::string_view signedPart = std::string_view(token).substr(0, dot);
    const std::string_view signaturePart = std::string_view(token).substr(dot + 1);

    const Bytes payloadBytes = DecodeBase64Url(signedPart);
    const Bytes signature = DecodeBase64Url(signaturePart);
    if (payloadBytes.empty() || signature.empty()) return Refused(TokenType::Signed, TokenRefusal::BadBase64);

    if (!SignatureMatches(CurrentKey(), signedPart, signature)) {
        LOG_VERIFIER("VerifySigned", "DvTokenVerifier::VerifySigned: signature INVALID");
        return Refused(TokenType::Signed, TokenRefusal::BadSignature);
    }

    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(payloadBytes.begin(), payloadBytes.end(), nullptr,
                                        /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& error) {
        return Refused(TokenType::Signed, TokenRefusal::PayloadNotJson, error.what());
    }

    Claims claims;
    std::string member;
    const TokenRefusal typeError = ReadPayload(payload, claims, member);
    if (typeError != TokenRefusal::None) return Refused(TokenType::Signed, typeError, std::move(member));
    if (claims.sid.empty()) return Refused(TokenType::Signed, TokenRefusal::MissingSid);

    // Whole seconds of the clock: the current time never carries milliseconds.
    const std::int64_t now = platform::NowUnixMillis() / 1000 * 1000;
    if (claims.exp > 0 && now > claims.exp) {
        LOG_VERIFIER("VerifySigned", "DvTokenVerifier::VerifySigned: expired (now=%lld, exp=%lld)",
                     static_cast<long long>(now), static_cast<long long>(claims.exp));
        return Refused(TokenType::Signed, TokenRefusal::Expired);
    }
    if (claims.ts > 0 && claims.ts > now + kAllowedClockSkewMillis) {
        return Refused(TokenType::Signed, TokenRefusal::IssuedInTheFuture);
    }

    // Every check passed: the claims become the result's, and valid comes last.
    VerifyResult result;
    result.type = TokenType::Signed;
    result.sid = std::move(claims.sid);
    result.origin = std::move(claims.origin);
    result.ts = claims.ts;
    result.exp = claims.exp;
    result.valid = true;
    LOG_VERIFIER("VerifySigned", "DvTokenVerifier::VerifySigned OK sid=[%.8s...] origin=[%s]", result.sid.c_str(),
                 result.origin.c_str());
    return result;
}
