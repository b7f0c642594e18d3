// Certificates for a server on the loopback interface, made and read with
// OpenSSL's library: an authority of its own, constrained to 127.0.0.1 and
// localhost, and a server certificate it signs. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// What IssueLoopbackCredentials hands back, all PEM. The authority's
// private key is not among them: it exists only inside the call, which
// frees it (OpenSSL clears the key's memory on free) once the server
// certificate is signed, so nothing else can ever be signed with it.
struct LoopbackCredentials {
    std::string authorityCertificate;
    std::string serverCertificate;
    std::string serverKey;  // PKCS#8, unencrypted: the caller keeps it owner-only
};

// Makes an ECDSA P-256 authority whose subject's CN is `authorityName`,
// with critical basic constraints (CA, path length 0), critical key usage
// (certificate and CRL signing) and critical name constraints permitting
// only IP 127.0.0.1/32 and DNS localhost; then a P-256 server key and a
// certificate for IP 127.0.0.1 and DNS localhost (server authentication)
// signed by it. Both are valid from an hour before `nowUnixSeconds` (a
// clock a little behind the browser's) for `validityDays` days. Fails when
// OpenSSL fails or the dates cannot be represented.
Result<LoopbackCredentials> IssueLoopbackCredentials(std::string_view authorityName, std::int64_t nowUnixSeconds,
                                                     int validityDays);

// What a page or a renewal decision needs to know of a certificate.
struct CertificateFacts {
    std::string sha256Fingerprint;  // upper-case hex pairs joined by ':'
    std::int64_t notBefore = 0;     // Unix seconds
    std::int64_t notAfter = 0;
    std::string commonName;         // of the subject; empty when it has none
};

// Reads the first certificate of a PEM text; an error when there is none.
Result<CertificateFacts> ReadCertificateFacts(std::string_view pem);

// Checks that three PEM texts belong together as IssueLoopbackCredentials
// made them: the authority carries critical name constraints, the server
// certificate verifies with the authority's key and names IP 127.0.0.1, and
// the key is the server certificate's. The error says which fails.
Result<void> CheckLoopbackCredentials(std::string_view authorityPem, std::string_view serverPem,
                                      std::string_view keyPem);

}  // namespace platform
