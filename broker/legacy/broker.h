// The legacy command state of one session. The commands themselves are not
// served yet; the session record already holds one object per connection.
//
// The class also carries the publisher signature check (implemented in
// broker/trust/publisher_signature.cc): a program is started for a page only
// when its code signature is trusted, its signer's display name begins with
// "Dovrane Inc." and the signer certificate's SHA-256 is one of the pinned
// thumbprints. The check keeps no state, so its functions are static; it is
// called on the service thread and takes no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

class Broker {
public:
    // A signer certificate, as its encoded (DER) bytes.
    using CertContext = std::vector<unsigned char>;

    // True when the file at `path` (ANSI text, NUL-terminated) passes all
    // three stages. The file is opened once and every stage reads that one
    // descriptor. Any failure logs "verifySignature failed for [path]".
    static bool verifySignature(const char* path);

    // The same for the file open at `fd`, which the caller opened from
    // `path` and goes on to execute: the stages read only the descriptor
    // (never closed here, its offset unchanged); `path` names the file in
    // the log.
    static bool verifySignature(const char* path, int fd);

    // The certificate of the signature's first signer, looked up in the
    // certificates the signature carries; nothing when there is none. No
    // trust check. Logs "CryptQueryObject failed with %x" when no signature
    // can be read from the file.
    static std::optional<CertContext> getCertContext(const std::u16string& path);
    static std::optional<CertContext> getCertContext(int fd);

    // True when the SHA-256 of the signer certificate is a pinned
    // thumbprint. Logs the thumbprint, and a failed comparison.
    static bool GetAndHashCertificate(const std::u16string& path);
    static bool GetAndHashCertificate(int fd);
};
