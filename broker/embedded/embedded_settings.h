// Build-time settings, generated at build time from the secrets folder
// (see scripts/gen-dev-secrets.sh and tools/embed). Read-only data.
#pragma once

#include <cstddef>

// The server certificate and private key, each the base64 text of its PEM
// document with whole 16-byte blocks encrypted by the credential key and the
// tail left plain; NUL-terminated.
extern const char kEmbeddedServerCertificate[];
extern const char kEmbeddedServerPrivateKey[];

// The stored key arrays; the key is each byte XOR the mask.
extern const unsigned char kStoredCredentialKey[16];
extern const unsigned char kCredentialKeyMask;
extern const unsigned char kStoredParamKey[16];
extern const unsigned char kParamKeyMask;

// The token-verification RSA public key, PEM (451 characters for RSA-2048).
extern const char kEmbeddedTokenPublicKey[];
extern const std::size_t kEmbeddedTokenPublicKeyLength;

// The pinned code-signing thumbprints: the SHA-256 digests of the accepted
// publisher certificates (DER), each as 64 upper-case hex digits and a NUL,
// in a fixed order.
extern const char kPinnedThumbprints[7][65];
