// The publisher signature check: a program is started for a page (by the
// legacy executeBinary command, and as the runtime) only when its code
// signature is trusted, its signer's display name begins with "Dovrane Inc."
// and the SHA-256 of the signer certificate is one of the build's pinned
// thumbprints. The check keeps no state and reads the file afresh on every
// call; safe from any thread. Its log lines carry the function names and
// source of the legacy command handler that has always made them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace publisher_signature {

// A signer certificate, as its encoded (DER) bytes.
using CertContext = std::vector<unsigned char>;

// True when the file at `path` (ANSI text, NUL-terminated) passes all
// three stages. The file is opened once and every stage reads that one
// descriptor. Any failure logs "verifySignature failed for [path]".
bool verifySignature(const char* path);

// The same for the file open at `fd`, which the caller opened from
// `path` and goes on to execute: the stages read only the descriptor
// (never closed here, its offset unchanged); `path` names the file in
// the log.
bool verifySignature(const char* path, int fd);

// The certificate of the signature's first signer, looked up in the
// certificates the signature carries; nothing when there is none. No
// trust check. Logs "CryptQueryObject failed with %x" when no signature
// can be read from the file.
std::optional<CertContext> getCertContext(const std::u16string& path);
std::optional<CertContext> getCertContext(int fd);

// True when the SHA-256 of the signer certificate is a pinned
// thumbprint. Logs the thumbprint, and a failed comparison.
bool GetAndHashCertificate(const std::u16string& path);
bool GetAndHashCertificate(int fd);

}  // namespace publisher_signature
