// The appended-signature parser on the input as a file, with the development
// code-signing root trusted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/code_signature.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dvfuzz::InstallTrustRoots();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = dvfuzz::Prefix() + "/input.bin";
    dvfuzz::WriteFile(path, data, size);
    const platform::SignatureCheck check = platform::VerifyCodeSignature(path);
    if (check.verdict == platform::SignatureVerdict::ReadFailed) std::abort();
    const platform::SignerCertificate signer = platform::ReadSignerCertificate(path);
    if (signer.lookup == platform::SignerLookup::Found) {
        (void)platform::CertificateDisplayName(signer.der);
    } else if (check.verdict == platform::SignatureVerdict::Trusted) {
        std::abort();  // a trusted signature carries its signer
    }
    return 0;
}
