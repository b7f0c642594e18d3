// Throw-away certificates for tests, made with the openssl command line in a
// folder of the test's own (EC P-256 keys, which are quick to make), and
// small helpers around the command line as an independent oracle.
#pragma once

#include <string>
#include <vector>

namespace dvtest {

// Runs `openssl ARGS...`; a failure (non-zero exit) fails the test and
// returns false.
bool RunOpenSsl(const std::vector<std::string>& args);

struct CertFiles {
    std::string cert;  // PEM
    std::string key;   // PEM, unencrypted
};

class CertificateMaker {
public:
    // `folder` is created when missing.
    explicit CertificateMaker(std::string folder);

    // A self-signed certificate (a CA unless `extensions` say otherwise).
    // `subject` is in the command line's form, e.g. "/CN=Test Root";
    // `extensions` are lines such as "extendedKeyUsage=codeSigning".
    CertFiles SelfSigned(const std::string& name, const std::string& subject,
                         const std::vector<std::string>& extensions = {});

    // A certificate for `subject` issued by `issuer`, valid for 30 days.
    CertFiles Issued(const std::string& name, const std::string& subject, const CertFiles& issuer,
                     const std::vector<std::string>& extensions);

    // An intermediate CA issued by `issuer`.
    CertFiles Intermediate(const std::string& name, const std::string& subject, const CertFiles& issuer);

    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    unsigned serial_ = 0;
};

// The DER bytes of a PEM certificate file, converted by the command line.
std::vector<unsigned char> CertificateDer(const std::string& pemFile);

// The SHA-256 of a PEM certificate's DER encoding as 64 upper-case hex
// digits, computed by the command line.
std::string CertificateThumbprint(const std::string& pemFile);

// A detached DER CMS signature of the file `content`, made by the command
// line (`cms -sign -binary -outform DER`) with `extraArgs` added.
std::string CommandLineSignature(const std::string& content, const CertFiles& signer,
                                 const std::vector<std::string>& extraArgs = {});

// `content` | `sig` | 4-byte big-endian `length` | `magic`.
std::string WithTrailer(const std::string& content, const std::string& sig, unsigned long length,
                        const std::string& magic = std::string("DVSIGv1\n", 8));

}  // namespace dvtest
