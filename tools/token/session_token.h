// Session tokens as the web application's server issues them: the base64url
// (unpadded) compact JSON payload {"exp","origin","sid","ts"}, ".", and the
// base64url RSA SHA-256 (PKCS #1 v1.5) signature over that payload text.
// Shared by `dvzel-dev token` and the development web application, so both
// issue the same tokens. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/openssl_ptr.h"

namespace dvtoken {

// Tokens without an explicit expiry are valid for an hour after issue.
inline constexpr std::int64_t kDefaultLifetimeMillis = 60 * 60 * 1000;

struct TokenClaims {
    std::string sid;                    // must not be empty
    std::optional<std::string> origin;  // left out of the payload when absent
    std::int64_t ts = 0;                // milliseconds since 1970
    std::int64_t exp = 0;
};

// The RSA private key of a PEM file; null when the file cannot be read or the
// key is not RSA.
EvpPkeyPtr ReadSigningKey(const std::string& path);

// The token for `claims` signed with `key`, or why there is none.
enum class TokenFailure { kNone, kEmptySid, kNotUtf8, kSigning };
struct SignedToken {
    std::string token;  // empty on failure
    TokenFailure failure = TokenFailure::kNone;
};
SignedToken SignToken(EVP_PKEY* key, const TokenClaims& claims);

// Base64url without padding, as tokens use it.
std::string Base64Url(const unsigned char* data, std::size_t length);

}  // namespace dvtoken
