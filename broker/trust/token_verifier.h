// Verification of the session tokens that the web application's server issues.
//
// A signed token is "P.S": P the base64url form of a UTF-8 JSON object (the
// payload), S the base64url form of an RSASSA-PKCS1-v1_5 SHA-256 signature
// over the characters of P exactly as they stand in the token. Any token
// without a "." is a legacy token, and no legacy token is accepted.
//
// The verifier neither compares the token's origin with the connection's nor
// remembers tokens: both are the caller's business.
//
// Threads: the public key is loaded once at start-up; Verify may then be
// called from any thread (the broker calls it on the service thread only).
// Loading a new key while a verification runs is safe too: a verification
// keeps its own reference to the key it started with.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

enum class TokenType : std::int32_t {
    None = 0,    // empty token
    Legacy = 1,  // no "." in it, or no key to check a signed one with
    Signed = 2,
};

// Why a token was refused. The words a page reads are the session's
// business (TokenRefusalText); these are the verifier's findings.
enum class TokenRefusal {
    None,                // accepted
    Empty,               // no token at all
    Legacy,              // a legacy token, or a signed one with no key to check it
    TooLong,             // over kMaxSignedTokenLength
    BadFormat,           // not "P.S" with both parts present
    BadBase64,           // a part is not base64url
    BadSignature,        // the signature does not match the key
    PayloadNotJson,      // detail: the parser's message
    PayloadNotAnObject,  //
    MemberNotText,       // detail: the member's name (sid or origin)
    MemberNotNumber,     // detail: the member's name (ts or exp)
    MissingSid,          //
    Expired,             //
    IssuedInTheFuture,   //
};

// The outcome of one token check. A refused token's result carries only its
// type and why: its claims (sid, origin, ts, exp) are set, together with
// valid, only once every check has passed.
struct VerifyResult {
    TokenType type = TokenType::None;
    bool valid = false;
    std::string sid;
    std::string origin;
    std::int64_t ts = 0;   // issue time, ms since the Unix epoch; 0 when absent
    std::int64_t exp = 0;  // expiry time, ms since the Unix epoch; 0 when absent
    TokenRefusal refusal = TokenRefusal::None;
    std::string detail;    // what the refusal names, for those that name something
};

// The broker has one verifier, holding the key it was built with; it has no
// key until LoadPublicKeyFromString succeeds.
class DvTokenVerifier {
public:
    // Tokens longer than this are refused before any decoding.
    static constexpr std::size_t kMaxSignedTokenLength = 16 * 1024;
    // An issue time up to this far ahead of the broker's clock is accepted.
    static constexpr std::int64_t kAllowedClockSkewMillis = 30000;

    // Reads a PEM public key (SubjectPublicKeyInfo) of `length` bytes and makes
    // it the key that signed tokens are checked with. Only an RSA key is
    // taken. On failure the key loaded before, if any, stays in use.
    bool LoadPublicKeyFromString(const char* pem, std::size_t length);

    // True once a key has been loaded (and not unloaded since).
    bool HasPublicKey() const;

    // Forgets the loaded key; afterwards every token is refused as legacy.
    // For tests.
    void UnloadPublicKey();

    // Checks one token: empty, legacy or signed; never throws.
    VerifyResult Verify(const std::string& token) const;

    // The two kinds of check that Verify chooses between.
    VerifyResult VerifySigned(const std::string& token) const;
    static VerifyResult VerifyLegacy(const std::string& token);

private:
    std::shared_ptr<EVP_PKEY> CurrentKey() const;

    mutable std::mutex keyLock_;
    std::shared_ptr<EVP_PKEY> publicKey_;  // under keyLock_; null when none is loaded
};
