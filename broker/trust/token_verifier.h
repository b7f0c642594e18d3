// Verification of the session tokens that the web application issues.
// Only the key holder exists so far: the embedded RSA public key is loaded
// at start-up and kept for the life of the process.
#pragma once

#include <cstddef>

class DvTokenVerifier {
public:
    // Parses a PEM public key; true when it is an RSA key.
    static bool LoadPublicKeyFromString(const char* pem, std::size_t length);
    static bool HasPublicKey();
};
