/*
 * Issues, describes and checks the certificates of a loopback server. Issuing builds a self-signed
 * authority first, then a server certificate that takes its issuer name, key identifier and
 * signature from that authority, and finally turns the results into PEM text. The two reading
 * functions start again from PEM and share only the small parsing helpers. OpenSSL objects are
 * held by owning pointers, so any failing step can return at once. The helpers report failure as
 * null, false or an empty string, which the public functions turn into an Error.
 */
#include "platform/loopback_credentials.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/openssl_ptr.h"

namespace platform {
namespace {

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;

constexpr std::int64_t kBackdateSeconds = 3600;
constexpr std::int64_t kSecondsPerDay = 86400;
// ASN.1 times end at the year 9999; a clock beyond that (or before 1970)
// makes no certificate.
constexpr std::int64_t kLastRepresentable = 253402300799;

Error OpenSslError(const std::string& what) { return Error::Described(what + " (OpenSSL)"); }

EvpPkeyPtr NewP256Key() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

// Fills the certificate's own serial number in place from 16 random bytes. The two masks keep the
// first byte between 0x01 and 0x7f: 0x80 becomes 0x01 and 0xff becomes 0x7f. The encoded integer
// therefore needs no sign byte and never loses a leading zero byte.
bool SetRandomSerial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] &= 0x7f;  // positive
    bytes[0] |= 0x01;  // and of full length
    BignumPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// The length is passed explicitly, so the view needs no terminating null. OpenSSL refuses a common
// name of more than 64 characters, which makes the whole certificate fail.
bool SetCommonName(X509_NAME* name, std::string_view commonName) {
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.data()),
                                      static_cast<int>(commonName.size()), -1, 0) == 1;
}

// Adds one extension in the text form of OpenSSL's configuration files.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    // The context tells OpenSSL which certificates a value refers to: "hash" is computed from the
    // subject's key and "keyid" is copied from the issuer. Without a configuration database, a
    // value has to be complete in itself.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the pointer here still frees its own extension. Position -1
    // appends.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// A certificate of `key` with the given subject, valid from `from` to `until`.
X509Ptr NewCertificate(EVP_PKEY* key, std::string_view commonName, std::int64_t from, std::int64_t until) {
    // The result is unfinished: the caller must still set the issuer, add extensions and sign.
    // Only the public half of `key` goes into it.
    X509Ptr certificate(X509_new());
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1 || !SetRandomSerial(certificate.get()) ||
        !SetCommonName(X509_get_subject_name(certificate.get()), commonName) ||
        ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(from)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(until)) == nullptr ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        return nullptr;
    }
    return certificate;
}

// Returns an empty string on failure. The memory belongs to the BIO, so the text is copied out
// before the BIO is freed.
std::string ToPem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The null cipher writes the key unencrypted. The BIO draws on OpenSSL's secure heap where one is
// set up. Failure gives an empty string, as in ToPem.
std::string KeyToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The BIO reads the caller's memory without copying it, so `text` must outlive the BIO.
BioPtr ReadBio(std::string_view text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

X509Ptr ReadCertificate(std::string_view pem) {
    BioPtr bio = ReadBio(pem);
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time. The parts are
// in UTC, hence timegm and not mktime, which would apply the local zone.
std::optional<std::int64_t> UnixTime(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&parts));
}

}  // namespace

Result<LoopbackCredentials> IssueLoopbackCredentials(std::string_view authorityName, std::int64_t nowUnixSeconds,
                                                     int validityDays) {
    const std::int64_t from = nowUnixSeconds - kBackdateSeconds;
    // With a clock of 1000000 and one day, the range runs from 996400 to 1086400. The day count is
    // widened before multiplying so that the product does not overflow an int.
    const std::int64_t until = nowUnixSeconds + static_cast<std::int64_t>(validityDays) * kSecondsPerDay;
    // A clock below 3600 is refused too, because backdating would take the start before 1970.
    if (validityDays < 1 || from < 0 || until > kLastRepresentable) {
        return Error::Described("the clock (" + std::to_string(nowUnixSeconds) +
                                " s since 1970) gives dates no certificate can carry");
    }

    LoopbackCredentials made;
    {
        // The authority's key lives only in this block.
        EvpPkeyPtr authorityKey = NewP256Key();
        if (!authorityKey) return OpenSslError("cannot make the authority's key");
        X509Ptr authority = NewCertificate(authorityKey.get(), authorityName, from, until);
        // The order counts. The subject becomes the issuer, which makes the authority self-issued;
        // the key identifier hashes the public key set by NewCertificate; and signing comes last
        // because the signature covers everything before it. X509_sign returns the signature's
        // size, so zero or less is failure.
        if (!authority ||
            X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get())) != 1 ||
            !AddExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
            !AddExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
            !AddExtension(authority.get(), authority.get(), NID_name_constraints,
                          "critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost") ||
            !AddExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash") ||
            X509_sign(authority.get(), authorityKey.get(), EVP_sha256()) <= 0) {
            return OpenSslError("cannot make the authority's certificate");
        }

        EvpPkeyPtr serverKey = NewP256Key();
        if (!serverKey) return OpenSslError("cannot make the server's key");
        X509Ptr server = NewCertificate(serverKey.get(), "localhost", from, until);
        // The issuer name must equal the authority's subject for a client to link the two
        // certificates. "keyid:always" fails unless the authority already has its subject key
        // identifier, so the authority has to be complete first. The signature is made with the
        // authority's key, not the server's.
        if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get())) != 1 ||
            !AddExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE") ||
            !AddExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature") ||
            !AddExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth") ||
            !AddExtension(server.get(), authority.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
            !AddExtension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always") ||
            X509_sign(server.get(), authorityKey.get(), EVP_sha256()) <= 0) {
            return OpenSslError("cannot make the server's certificate");
        }
        made.authorityCertificate = ToPem(authority.get());
        made.serverCertificate = ToPem(server.get());
        made.serverKey = KeyToPem(serverKey.get());
    }
    // The PEM helpers return empty text on failure, so one test here covers all three.
    if (made.authorityCertificate.empty() || made.serverCertificate.empty() || made.serverKey.empty()) {
        return OpenSslError("cannot write the certificates as PEM");
    }
    return made;
}

Result<CertificateFacts> ReadCertificateFacts(std::string_view pem) {
    X509Ptr certificate = ReadCertificate(pem);
    if (!certificate) return Error::Described("no PEM certificate can be read");
    CertificateFacts facts;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
        return OpenSslError("cannot hash the certificate");
    }
    // Bytes 0x0A and 0xFF give "0A:FF"; a SHA-256 digest makes 32 pairs, 95 characters in all. The
    // buffer holds a colon, two digits and the terminating null.
    for (unsigned int i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        facts.sha256Fingerprint += pair;
    }
    const std::optional<std::int64_t> from = UnixTime(X509_get0_notBefore(certificate.get()));
    const std::optional<std::int64_t> until = UnixTime(X509_get0_notAfter(certificate.get()));
    if (!from || !until) return Error::Described("the certificate's dates cannot be read");
    facts.notBefore = *from;
    facts.notAfter = *until;
    char name[256] = {};
    // A subject without a common name gives -1 and leaves the field empty, which is no error. A
    // name longer than 255 bytes is cut to fit the buffer.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name, sizeof name) > 0) {
        facts.commonName = name;
    }
    return facts;
}

// Each step relies on what the earlier ones parsed, and the first failure is returned. Validity
// dates are not part of this check; ReadCertificateFacts reports them.
Result<void> CheckLoopbackCredentials(std::string_view authorityPem, std::string_view serverPem,
                                      std::string_view keyPem) {
    X509Ptr authority = ReadCertificate(authorityPem);
    if (!authority) return Error::Described("the authority's certificate cannot be read");
    // The search starts after position -1, that is at the first extension, and a negative result
    // means there is none.
    const int at = X509_get_ext_by_NID(authority.get(), NID_name_constraints, -1);
    if (at < 0 || X509_EXTENSION_get_critical(X509_get_ext(authority.get(), at)) != 1) {
        return Error::Described("the authority carries no critical name constraints");
    }
    X509Ptr server = ReadCertificate(serverPem);
    if (!server) return Error::Described("the server certificate cannot be read");
    // This key is borrowed from the authority's certificate and must not be freed here.
    // X509_verify tests the signature alone, not names or dates.
    EVP_PKEY* authorityKey = X509_get0_pubkey(authority.get());
    if (authorityKey == nullptr || X509_verify(server.get(), authorityKey) != 1) {
        return Error::Described("the server certificate is not signed by the authority");
    }
    // The address is given as four raw bytes in network order and is matched against the subject
    // alternative names; the common name plays no part.
    const unsigned char loopback[4] = {127, 0, 0, 1};
    if (X509_check_ip(server.get(), loopback, sizeof loopback, 0) != 1) {
        return Error::Described("the server certificate is not for 127.0.0.1");
    }
    BioPtr bio = ReadBio(keyPem);
    EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return Error::Described("the server key cannot be read");
    // Compares the public half of the key with the one in the certificate.
    if (X509_check_private_key(server.get(), key.get()) != 1) {
        return Error::Described("the server key is not the server certificate's");
    }
    return {};
}

}  // namespace platform
