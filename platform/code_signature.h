// Code signatures of programs: the stand-in for the system's trust API.
//
// A signed file carries its signature appended to its content:
//
//     content | sig | len | magic
//
//   sig    DER CMS ContentInfo of type SignedData, detached, signed over
//          exactly the content bytes in binary mode, carrying the signer's
//          certificate and any intermediates;
//   len    the size of sig in bytes, 4 bytes big-endian;
//   magic  the 8 bytes "DVSIGv1\n".
//
// A file is trusted when the trailer and sig parse, the signature verifies
// over the content, and the signer certificate chains to a root of the
// prefix's trust/roots.pem at platform::NowUnixMillis() (no revocation
// checks); a signer certificate with an extended key usage must list code
// signing. The signer certificate is the one the first signer info names.
//
// Every function works on an open descriptor as well as on a path, so that a
// caller can verify the very file it goes on to execute: open once, verify the
// descriptor, execute from it. The descriptor is only read with pread(): its
// file offset is left alone, and it is never closed here. The content is
// streamed from the descriptor, never held in memory whole; only the
// signature (at most kMaxSignatureSize bytes) is read into memory, after its
// length has been checked against the file's size.
//
// Nothing is cached: every call reads the file and trust/roots.pem afresh.
// Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kSignatureMagic{"DVSIGv1\n", 8};
// The 4-byte length and the magic.
inline constexpr std::size_t kSignatureTrailerSize = 4 + kSignatureMagic.size();
// A longer signature is refused without being read.
inline constexpr std::size_t kMaxSignatureSize = 1024 * 1024;

enum class SignatureVerdict {
    Trusted,     // verifies, and the signer is trusted for code signing
    Unsigned,    // no trailer: shorter than one, or no magic at the end
    Malformed,   // a trailer whose length is 0, over the cap or past the file's
                 // start, or a sig that is not one detached DER CMS
                 // SignedData with a signer
    Invalid,     // the signature does not verify over the content
    Untrusted,   // no chain to trust/roots.pem (missing or unreadable roots
                 // included), outside a certificate's validity, or an extended
                 // key usage without code signing
    ReadFailed,  // the file could not be read; `error` holds errno
};

struct SignatureCheck {
    SignatureVerdict verdict = SignatureVerdict::ReadFailed;
    int error = 0;       // errno, with ReadFailed only
    std::string detail;  // why, in words; empty when Trusted

    bool trusted() const { return verdict == SignatureVerdict::Trusted; }
};

// The trust check of the file open at `fd` (any readable descriptor of a
// regular file; another kind of file is ReadFailed with EINVAL).
SignatureCheck VerifyCodeSignature(int fd);
// The same for the file at `path`, opened read-only for the call.
SignatureCheck VerifyCodeSignature(const std::string& path);

enum class SignerLookup {
    Found,       // `der` holds the signer certificate
    NotFound,    // the signature names a signer but does not carry its certificate
    Unreadable,  // no signature could be read; `error` tells why
};

struct SignerCertificate {
    SignerLookup lookup = SignerLookup::Unreadable;
    // With Unreadable: errno of a failed open or read, or EBADMSG when the
    // file carries no readable signature (no trailer, lying lengths, or a
    // sig that is not a CMS SignedData with a signer).
    int error = 0;
    std::vector<unsigned char> der;  // with Found: the certificate, DER
};

// The certificate of the first signer, looked up by the signer info's
// issuer and serial number (or key identifier) among the certificates that
// the signature carries. No trust check: an untrusted or broken signature
// still yields its signer's certificate.
SignerCertificate ReadSignerCertificate(int fd);
SignerCertificate ReadSignerCertificate(const std::string& path);

// The simple display name of a DER certificate: the subject's first common
// name, else its first organisational unit, else its first organisation,
// else its first e-mail address (in the subject, then in the subject
// alternative names); UTF-8, cut at a NUL. Empty when the certificate does
// not parse or has none of them.
std::string CertificateDisplayName(const std::vector<unsigned char>& der);

}  // namespace platform
