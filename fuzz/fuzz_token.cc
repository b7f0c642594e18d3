// DvTokenVerifier::Verify with the development public key loaded. An input
// whose first byte is '{' is taken as a payload and signed here with the
// development private key, so that the payload's reading is reached too;
// anything else is verified as the token text it is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "broker/trust/token_verifier.h"
#include "fuzz/fuzz_support.h"

namespace {

// The broker's one verifier; never destroyed, so that no key is freed after
// OpenSSL's own clean-up at exit.
DvTokenVerifier& Verifier() {
    static DvTokenVerifier* verifier = new DvTokenVerifier;
    return *verifier;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string pem = dvfuzz::ReadSecret("token-signing.pub");
    if (!Verifier().LoadPublicKeyFromString(pem.data(), pem.size())) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    const bool signHere = !input.empty() && input.front() == '{';
    const std::string token = signHere ? dvfuzz::SignToken(input) : input;
    const VerifyResult result = Verifier().Verify(token);
    // Only a signed token with a sid is ever accepted, and an accepted one has
    // no error.
    if (result.valid && (result.type != TokenType::Signed || result.sid.empty() || result.refusal != TokenRefusal::None)) {
        std::abort();
    }
    return 0;
}
