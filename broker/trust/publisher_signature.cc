// The publisher signature check (declared in broker/trust/publisher_signature.h).
//
// Three stages, all of which must pass: the file's code signature is trusted
// (platform::VerifyCodeSignature), the signer's simple display name begins
// with kExpectedPublisher (case-sensitive), and the SHA-256 of the signer
// certificate's DER bytes is one of the build's kPinnedThumbprints. Every
// call reads the file afresh; nothing is cached.
//
// The path-based functions open the file once and run on that descriptor, so
// the three stages see the same file even if the path is replaced meanwhile.
#include "broker/trust/publisher_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "broker/embedded/embedded_settings.h"
#include "broker/foundation/log.h"
#include "platform/code_signature.h"
#include "platform/files.h"
#include "platform/text.h"

// The check has always logged as a function of the legacy command handler;
// its log lines keep those names (LOG_BROKER).

namespace publisher_signature {
namespace {

constexpr std::string_view kExpectedPublisher = "Dovrane Inc.";


// The signer certificate of the file at `fd`; with `logFailure`, a signature
// that cannot be read is logged as getCertContext does.
std::optional<CertContext> SignerCertificate(int fd, bool logFailure) {
    platform::SignerCertificate signer = platform::ReadSignerCertificate(fd);
    if (signer.lookup == platform::SignerLookup::Unreadable) {
        if (logFailure) LOG_BROKER("getCertContext", "CryptQueryObject failed with %x", static_cast<unsigned>(signer.error));
        return std::nullopt;
    }
    if (signer.lookup != platform::SignerLookup::Found) return std::nullopt;
    return std::move(signer.der);
}

bool VerifyOpenFile(int fd) {
    if (!platform::VerifyCodeSignature(fd).trusted()) return false;
    const std::optional<CertContext> signer = getCertContext(fd);
    if (!signer) return false;
    const std::string name = platform::CertificateDisplayName(*signer);
    if (name.compare(0, kExpectedPublisher.size(), kExpectedPublisher) != 0) return false;
    return GetAndHashCertificate(fd);
}

}  // namespace

bool verifySignature(const char* path) {
    const std::string ansi = path != nullptr ? path : "";
    const platform::ReadOnlyFile file(ansi);
    const bool accepted = file.fd() >= 0 && VerifyOpenFile(file.fd());
    if (!accepted) LOG_BROKER("verifySignature", "verifySignature failed for [%s]", ansi.c_str());
    return accepted;
}

bool verifySignature(const char* path, int fd) {
    const bool accepted = fd >= 0 && VerifyOpenFile(fd);
    if (!accepted) LOG_BROKER("verifySignature", "verifySignature failed for [%s]", path != nullptr ? path : "");
    return accepted;
}

std::optional<CertContext> getCertContext(const std::u16string& path) {
    const platform::ReadOnlyFile file(platform::Utf16ToUtf8(path));
    if (file.fd() < 0) {
        LOG_BROKER("getCertContext", "CryptQueryObject failed with %x", static_cast<unsigned>(file.error()));
        return std::nullopt;
    }
    return getCertContext(file.fd());
}

std::optional<CertContext> getCertContext(int fd) { return SignerCertificate(fd, true); }

bool GetAndHashCertificate(const std::u16string& path) {
    const platform::ReadOnlyFile file(platform::Utf16ToUtf8(path));
    if (file.fd() < 0) {
        LOG_BROKER("GetAndHashCertificate", "Failed to extract signer certificate");
        return false;
    }
    return GetAndHashCertificate(file.fd());
}

bool GetAndHashCertificate(int fd) {
    const std::optional<CertContext> signer = SignerCertificate(fd, false);
    if (!signer) {
        LOG_BROKER("GetAndHashCertificate", "Failed to extract signer certificate");
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(signer->data(), signer->size(), digest, &digestSize, EVP_sha256(), nullptr) != 1 ||
        digestSize != 32) {
        ERR_clear_error();
        LOG_BROKER("GetAndHashCertificate", "Failed to compute SHA-256 hash");
        return false;
    }
    char text[65] = {};
    for (unsigned int i = 0; i < digestSize; ++i) std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    LOG_BROKER("GetAndHashCertificate", "SHA-256 Hash: [%s]", text);

    for (const char* pinned : kPinnedThumbprints) {
        if (std::strcmp(text, pinned) == 0) return true;
    }
    LOG_BROKER("GetAndHashCertificate", "HashCompare failed. buffer[%s]", text);
    return false;
}

}  // namespace publisher_signature
