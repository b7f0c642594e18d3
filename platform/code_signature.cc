// Appended code signatures, checked with OpenSSL's CMS and X.509 code.
//
// OpenSSL has no code-signing purpose, so the check runs in three steps:
// CMS_verify with CMS_NO_SIGNER_CERT_VERIFY checks the signature itself over
// the content; X509_verify_cert with X509_PURPOSE_ANY builds the signer's
// chain to trust/roots.pem, with the signature's certificates as untrusted
// intermediates; then the signer's extended key usage is tested by hand.
//
// The content reaches CMS_verify through a source BIO of our own that
// pread()s a byte range of the descriptor, so a large program is hashed in
// pieces and the descriptor's offset never moves. Every public function
// empties the thread's OpenSSL error queue before returning: a stale entry
// would mislead the next TLS call on the same thread.
#include "platform/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/openssl_ptr.h"
#include "platform/prefix.h"

namespace platform {
namespace {

// Empties the thread's OpenSSL error queue when the call ends.
struct ErrorQueueCleaner {
    // Make it the first local of a function: it is then destroyed last, after the OpenSSL objects
    // there are freed, and after a returned detail text has been built from the queue.
    ErrorQueueCleaner() = default;
    ~ErrorQueueCleaner() { ERR_clear_error(); }
    ErrorQueueCleaner(const ErrorQueueCleaner&) = delete;
    ErrorQueueCleaner& operator=(const ErrorQueueCleaner&) = delete;
};

// The reason of the most recent OpenSSL error, or "" when there is none.
std::string LastOpenSslError() {
    // Peeking leaves the entry queued; removal is left to ErrorQueueCleaner.
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return "";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Reads exactly `size` bytes at `offset`; false with `error` set otherwise
// (EIO when the file ends early, as when it shrank under us).
bool ReadAt(int fd, unsigned char* out, std::size_t size, std::uint64_t offset, int& error) {
    // pread may deliver less than asked, so the position moves on by what came: of 12 bytes, a
    // first read of 8 leaves 4 to fetch at offset + 8.
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        // End of file before `size` bytes; without this test the loop would spin forever.
        if (n == 0) {
            error = EIO;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// A read-only source BIO over the byte range [next, end) of a descriptor.

struct FdRange {
    // Shared between the BIO callbacks and VerifyCodeSignature, which reads `error` after
    // CMS_verify has returned. The descriptor is borrowed and not closed here.
    int fd = -1;
    std::uint64_t next = 0;
    std::uint64_t end = 0;
    int error = 0;  // errno of a failed read; the BIO then reports -1
};

// Returns the bytes read, 0 at the end of the range, or -1 with `range->error` set. Short reads
// are fine, since OpenSSL asks again and `next` has moved on.
int RangeRead(BIO* bio, char* out, int size) {
    auto* range = static_cast<FdRange*>(BIO_get_data(bio));
    // With no retry flag set, the caller takes a result of 0 or -1 as final instead of as "try
    // again later".
    BIO_clear_retry_flags(bio);
    if (range == nullptr || size <= 0 || range->next >= range->end) return 0;
    // Stops at `end`, so that the signature and trailer behind the content are not hashed with it.
    // With next 900 and end 1000, a request for 4096 bytes reads 100.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                                                              range->end - range->next));
    for (;;) {
        const ssize_t n = ::pread(range->fd, out, want, static_cast<off_t>(range->next));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The range was not used up yet, so a read of 0 bytes means the file has become
            // shorter. Reporting that as a normal end would hide it as a mere signature mismatch.
            range->error = n < 0 ? errno : EIO;
            return -1;
        }
        range->next += static_cast<std::uint64_t>(n);
        return static_cast<int>(n);
    }
}

// Flush succeeds because nothing is buffered, end of file follows the range and not the file, and
// other commands are answered as unsupported with 0.
long RangeCtrl(BIO* bio, int command, long, void*) {
    const auto* range = static_cast<const FdRange*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return range == nullptr || range->next >= range->end ? 1 : 0;
    default:
        return 0;
    }
}

int RangeCreate(BIO* bio) {
    // BIO_read refuses a BIO that is not marked initialised. The data pointer is still null at
    // this point, until RangeBio sets it, hence the null tests in the callbacks.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* RangeMethod() {
    // Built once, under the thread-safe initialisation of a local static, and shared by the BIOs
    // made from it, which must not outlive it.
    static const BioMethodPtr method = [] {
        BioMethodPtr made(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "descriptor range"));
        if (made && (BIO_meth_set_read(made.get(), RangeRead) != 1 ||
                     BIO_meth_set_ctrl(made.get(), RangeCtrl) != 1 ||
                     BIO_meth_set_create(made.get(), RangeCreate) != 1)) {
            // Drops a method table that lacks a callback, so callers see either a full table or
            // null.
            made.reset();
        }
        return made;
    }();
    return method.get();
}

// A BIO reading `range`, which must outlive it; null when out of memory.
BioPtr RangeBio(FdRange& range) {
    const BIO_METHOD* method = RangeMethod();
    if (method == nullptr) return nullptr;
    BioPtr bio(BIO_new(method));
    // Only the address is stored: the BIO moves `range.next` and sets `range.error` in the
    // caller's object.
    if (bio) BIO_set_data(bio.get(), &range);
    return bio;
}

// ---------------------------------------------------------------------------
// The trailer and the signature.

SignatureCheck Verdict(SignatureVerdict verdict, std::string detail, int error = 0) {
    SignatureCheck check;
    check.verdict = verdict;
    check.error = error;
    check.detail = std::move(detail);
    return check;
}

// A signed file taken apart: `complete` is set, last, once the trailer and the
// signature parse (the signature is not checked yet); until then `refusal`
// says why not.
struct ParsedFile {
    bool complete = false;
    SignatureCheck refusal;
    // The signed content is bytes 0 to contentSize - 1 of the file; the signature starts right
    // behind it.
    std::uint64_t contentSize = 0;
    CmsPtr cms;
};

// `complete` stays false, which is what callers test before they touch `cms` or `contentSize`.
ParsedFile Refused(SignatureVerdict verdict, std::string detail, int error = 0) {
    ParsedFile file;
    file.refusal = Verdict(verdict, std::move(detail), error);
    return file;
}

// Works backwards from the end of the file: content, DER signature, then the trailer with a 4-byte
// length and the magic. Without the magic the file counts as Unsigned; once it is there, a bad
// length or structure is Malformed. Failed reads are kept apart as ReadFailed, with an errno
// value.
ParsedFile ParseSignedFile(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Refused(SignatureVerdict::ReadFailed, "cannot stat the file", errno);
    if (!S_ISREG(info.st_mode)) return Refused(SignatureVerdict::ReadFailed, "not a regular file", EINVAL);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);
    // Also guards the unsigned subtractions below, which would wrap round for a shorter file.
    if (fileSize < kSignatureTrailerSize) return Refused(SignatureVerdict::Unsigned, "shorter than a signature trailer");

    unsigned char trailer[kSignatureTrailerSize];
    int error = 0;
    if (!ReadAt(fd, trailer, sizeof trailer, fileSize - kSignatureTrailerSize, error)) {
        return Refused(SignatureVerdict::ReadFailed, "cannot read the signature trailer", error);
    }
    if (std::memcmp(trailer + 4, kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
        return Refused(SignatureVerdict::Unsigned, "no signature trailer");
    }
    // Big-endian: the bytes 00 00 06 00 mean 1536. Each byte is widened to 32 unsigned bits first,
    // because shifting a promoted int by 24 could reach its sign bit.
    const std::uint32_t sigSize = static_cast<std::uint32_t>(trailer[0]) << 24 |
                                  static_cast<std::uint32_t>(trailer[1]) << 16 |
                                  static_cast<std::uint32_t>(trailer[2]) << 8 | static_cast<std::uint32_t>(trailer[3]);
    if (sigSize == 0) return Refused(SignatureVerdict::Malformed, "the signature length is 0");
    // Tested before the buffer is allocated, so a damaged length cannot ask for up to 4 GB.
    if (sigSize > kMaxSignatureSize) {
        return Refused(SignatureVerdict::Malformed,
                       "the signature length " + std::to_string(sigSize) + " is larger than the limit of " +
                           std::to_string(kMaxSignatureSize) + " bytes");
    }
    // Equality passes and means empty content.
    if (sigSize > fileSize - kSignatureTrailerSize) {
        return Refused(SignatureVerdict::Malformed,
                       "the signature length " + std::to_string(sigSize) + " reaches before the start of the file");
    }

    ParsedFile parsed;
    // With 5000 bytes before the trailer and a signature of 1500, the content is bytes 0 to 3499
    // and the signature bytes 3500 to 4999.
    parsed.contentSize = fileSize - kSignatureTrailerSize - sigSize;
    std::vector<unsigned char> sig(sigSize);
    if (!ReadAt(fd, sig.data(), sig.size(), parsed.contentSize, error)) {
        return Refused(SignatureVerdict::ReadFailed, "cannot read the signature", error);
    }
    // d2i_CMS_ContentInfo moves `cursor` past what it parsed, so the comparison below shows
    // whether the structure fills the whole signature. `sig` itself keeps the start of the buffer.
    const unsigned char* cursor = sig.data();
    parsed.cms.reset(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(sig.size())));
    if (!parsed.cms) return Refused(SignatureVerdict::Malformed, "the signature is not a DER CMS structure");
    if (cursor != sig.data() + sig.size()) {
        return Refused(SignatureVerdict::Malformed, "bytes follow the CMS structure inside the signature");
    }
    if (OBJ_obj2nid(CMS_get0_type(parsed.cms.get())) != NID_pkcs7_signed) {
        return Refused(SignatureVerdict::Malformed, "the signature is not CMS SignedData");
    }
    // The content is the front part of the file, not a copy inside the structure. The call can
    // also return -1 for an error, hence the comparison with 1.
    if (CMS_is_detached(parsed.cms.get()) != 1) {
        return Refused(SignatureVerdict::Malformed, "the signature carries its content instead of being detached");
    }
    // The count is -1 for a null stack, so this covers a missing signer list as well as an empty
    // one.
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(parsed.cms.get())) < 1) {
        return Refused(SignatureVerdict::Malformed, "the signature has no signer");
    }
    parsed.complete = true;
    return parsed;
}

// Does the signer's chain reach trust/roots.pem at the platform's time, and
// may the signer sign code?
SignatureCheck CheckSigner(CMS_ContentInfo* cms, X509* signer) {
    // The roots are read anew for each check, so a changed file counts from the next call.
    // Failures on the way, even running out of memory, end as Untrusted; Trusted is returned only
    // on the last line.
    const std::string rootsFile = TrustRootsFile();
    X509StorePtr store(X509_STORE_new());
    if (!store) return Verdict(SignatureVerdict::Untrusted, "out of memory");
    if (X509_STORE_load_file(store.get(), rootsFile.c_str()) != 1) {
        return Verdict(SignatureVerdict::Untrusted, "no trusted roots in " + rootsFile + ": " + LastOpenSslError());
    }
    // Holds references of its own, released by the smart pointer; null when the signature carries
    // no certificates. These certificates may link the signer to a root but do not count as roots.
    const X509StackPtr intermediates(CMS_get1_certs(cms));
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, intermediates.get()) != 1 ||
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY) != 1) {
        return Verdict(SignatureVerdict::Untrusted, "cannot set up the chain check: " + LastOpenSslError());
    }
    // Must follow X509_STORE_CTX_init, which resets the context. The platform clock is used so
    // that tests can fix the date; it counts milliseconds, so 1700000000123 becomes 1700000000.
    X509_STORE_CTX_set_time(context.get(), 0, static_cast<time_t>(NowUnixMillis() / 1000));
    if (X509_verify_cert(context.get()) != 1) {
        return Verdict(SignatureVerdict::Untrusted,
                       std::string("the signer does not chain to a trusted root: ") +
                           X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    }
    // The first flag says whether the extension is present at all. A certificate without it
    // passes; one that has it must list code signing itself, and "any usage" alone is not enough.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
        return Verdict(SignatureVerdict::Untrusted,
                       "the signer certificate's extended key usage does not include code signing");
    }
    return Verdict(SignatureVerdict::Trusted, "");
}

}  // namespace

// Goes from cheap to costly: take the file apart, hash the content against the signature, then
// judge the signer. The order matters, since CheckSigner says nothing about the content and is
// reached only once CMS_verify has succeeded.
SignatureCheck VerifyCodeSignature(int fd) {
    const ErrorQueueCleaner cleaner;
    ParsedFile parsed = ParseSignedFile(fd);
    if (!parsed.complete) return parsed.refusal;

    // Declared before the BIO that points to it, so it is destroyed after it.
    FdRange range{fd, 0, parsed.contentSize, 0};
    const BioPtr content = RangeBio(range);
    if (!content) return Verdict(SignatureVerdict::Invalid, "out of memory");
    // No certificate store is passed, as the flags leave the signer's chain to CheckSigner.
    // CMS_BINARY treats the content as raw bytes, without line-end conversion.
    const int verified = CMS_verify(parsed.cms.get(), nullptr, nullptr, content.get(), nullptr,
                                    CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY);
    // Looked at before the result: a failed read spoils the verification too, and would otherwise
    // be reported as Invalid instead of as an I/O problem.
    if (range.error != 0) return Verdict(SignatureVerdict::ReadFailed, "cannot read the content", range.error);
    if (verified != 1) {
        return Verdict(SignatureVerdict::Invalid, "the signature does not verify: " + LastOpenSslError());
    }

    // CMS_verify has matched certificates to the signers; before that call this pointer would
    // still be null. It is borrowed from `parsed.cms`, which must stay alive through CheckSigner.
    // The chain check looks at the first signer.
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(parsed.cms.get()), 0), nullptr, &signer,
                             nullptr, nullptr);
    if (signer == nullptr) return Verdict(SignatureVerdict::Invalid, "the signer certificate is missing");
    return CheckSigner(parsed.cms.get(), signer);
}

// `file` keeps the descriptor open until the check has returned.
SignatureCheck VerifyCodeSignature(const std::string& path) {
    const Result<ReadOnlyFile> file = ReadOnlyFile::Open(path);
    if (!file) return Verdict(SignatureVerdict::ReadFailed, "cannot open the file", file.error().code());
    return VerifyCodeSignature(file->fd());
}

// Only finds the certificate that the first signer names; neither the signature nor the chain is
// checked. Callers that need trust must use VerifyCodeSignature.
SignerCertificate ReadSignerCertificate(int fd) {
    const ErrorQueueCleaner cleaner;
    SignerCertificate result;  // Unreadable, no certificate
    const ParsedFile parsed = ParseSignedFile(fd);
    if (!parsed.complete) {
        // Only a failed read has an errno of its own; an unsigned or malformed file is reported as
        // EBADMSG.
        result.error = parsed.refusal.verdict == SignatureVerdict::ReadFailed ? parsed.refusal.error : EBADMSG;
        return result;
    }
    // The file has parsed, so from here on leaving the loop early means NotFound rather than
    // Unreadable.
    result.lookup = SignerLookup::NotFound;
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(parsed.cms.get()), 0);
    const X509StackPtr carried(CMS_get1_certs(parsed.cms.get()));
    for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
        X509* candidate = sk_X509_value(carried.get(), i);
        // Zero means a match with the issuer and serial number, or the key identifier, that the
        // signer info holds.
        if (CMS_SignerInfo_cert_cmp(first, candidate) != 0) continue;
        // Without a buffer i2d_X509 only returns the encoded size.
        const int size = i2d_X509(candidate, nullptr);
        if (size <= 0) break;
        std::vector<unsigned char> der(static_cast<std::size_t>(size));
        // i2d_X509 advances the pointer it is given, so it gets a copy.
        unsigned char* out = der.data();
        if (i2d_X509(candidate, &out) != size) break;
        // Found: the certificate, then the lookup that vouches for it.
        result.der = std::move(der);
        result.lookup = SignerLookup::Found;
        break;
    }
    return result;
}

SignerCertificate ReadSignerCertificate(const std::string& path) {
    const Result<ReadOnlyFile> file = ReadOnlyFile::Open(path);
    if (!file) {
        SignerCertificate result;
        result.error = file.error().code();
        return result;
    }
    return ReadSignerCertificate(file->fd());
}

namespace {

// Converts the ASN.1 string types to UTF-8 and cuts at the first NUL, so "Foo\0Bar" yields "Foo".
// Null or inconvertible values give "", which callers treat as absent.
std::string Utf8Text(const ASN1_STRING* value) {
    if (value == nullptr) return "";
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0 || utf8 == nullptr) return "";
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    // OpenSSL allocated this buffer, so its own free function must release it, after the copy
    // above.
    OPENSSL_free(utf8);
    return text.substr(0, text.find('\0'));
}

std::string FirstOfSubject(const X509_NAME* subject, int nid) {
    // Starting at -1 includes entry 0 in the search. A negative result means there is no such
    // entry.
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) return "";
    return Utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
}

}  // namespace

// Takes the first non-empty name in a fixed order: common name, organizational unit, organization,
// subject e-mail, then e-mail addresses among the alternative names. A certificate with an empty
// common name and the organization "Example" therefore shows "Example". Returns "" when nothing
// fits or the DER does not parse.
std::string CertificateDisplayName(const std::vector<unsigned char>& der) {
    const ErrorQueueCleaner cleaner;
    // d2i_X509 takes its length as a long, so a larger size would not survive the cast.
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return "";
    const unsigned char* cursor = der.data();
    const X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) return "";
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::string name = FirstOfSubject(subject, nid);
        if (!name.empty()) return name;
    }
    // Null when the extension is absent or cannot be decoded; the loop condition then skips it.
    const GeneralNamesPtr alternatives(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
        const GENERAL_NAME* alternative = sk_GENERAL_NAME_value(alternatives.get(), i);
        // `d` is a union, so rfc822Name may be read only for this type.
        if (alternative->type != GEN_EMAIL) continue;
        std::string name = Utf8Text(alternative->d.rfc822Name);
        if (!name.empty()) return name;
    }
    return "";
}

}  // namespace platform
