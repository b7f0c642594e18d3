// Appended code signatures on real files in a temporary prefix: files signed
// by `dvzel-dev sign` (run as a process) and by the openssl command line as an
// oracle, a list of hostile trailers, changed content, chains and key usages
// made with throw-away certificates, missing roots, the clock, and the
// descriptor against the path.
#include "platform/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using platform::SignatureVerdict;
using platform::SignerLookup;

// Binary mode keeps the signature bytes unchanged. A file that cannot be opened yields an empty
// string, not an error, so a wrong path shows up later as empty content.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string SecretPath(const std::string& name) { return std::string(DVZEL_TEST_SECRETS_DIR) + "/" + name; }

const dvtest::CertFiles kDevSigner{SecretPath("codesign.crt"), SecretPath("codesign.key")};

// Used in failure messages. The switch has no default, which lets a compiler warn when a new
// verdict is not listed; the final return covers values outside the enumeration.
const char* VerdictName(SignatureVerdict verdict) {
    switch (verdict) {
    case SignatureVerdict::Trusted: return "Trusted";
    case SignatureVerdict::Unsigned: return "Unsigned";
    case SignatureVerdict::Malformed: return "Malformed";
    case SignatureVerdict::Invalid: return "Invalid";
    case SignatureVerdict::Untrusted: return "Untrusted";
    case SignatureVerdict::ReadFailed: return "ReadFailed";
    }
    return "?";
}

// A prefix whose trust/roots.pem holds the development code-signing root.
class CodeSignatureTest : public ::testing::Test {
protected:
    void SetUp() override { SetRoots({SecretPath("codesign-root.crt")}); }
    void TearDown() override { platform::SetClockForTesting(std::nullopt); }

    // PEM blocks can simply follow one another in a file, so joining the files gives one root
    // list. Each call replaces the previous list: a test that still needs the development root
    // must pass it again.
    void SetRoots(const std::vector<std::string>& pemFiles) {
        std::string roots;
        for (const std::string& file : pemFiles) roots += ReadAll(file);
        prefix_.WriteFile("trust/roots.pem", roots);
    }

    // Returns the full path for use with the platform calls. Writing the same name again replaces
    // the file, which tests use to change content under a path they already hold.
    std::string Write(const std::string& name, const std::string& content) {
        prefix_.WriteFile("files/" + name, content);
        return prefix_.Path("files/" + name);
    }

    // `content` signed by dvzel-dev (by default with the development signer).
    std::string SignedByTool(const std::string& name, const std::string& content,
                             const dvtest::CertFiles& signer = kDevSigner) {
        const std::string path = Write(name, content);
        // The tool signs the file in place, so the path written above is also the result. The
        // status is checked with EXPECT because the ASSERT macros return without a value and
        // cannot be used in a function that returns a string.
        const dvtest::ProcessResult run = dvtest::RunProcess(
            {DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "sign", path, "--cert", signer.cert, "--key",
             signer.key});
        EXPECT_EQ(run.status, 0) << run.errors;
        return path;
    }

    // `content` signed by the openssl command line, the trailer added here.
    std::string SignedByCommandLine(const std::string& name, const std::string& content,
                                    const dvtest::CertFiles& signer = kDevSigner,
                                    const std::vector<std::string>& extraArgs = {}) {
        // The bare content gets its own file because openssl signs a file as it stands. The signed
        // file is then assembled under the requested name from content, signature and trailer,
        // independently of the tool's own writer.
        const std::string plain = Write(name + ".content", content);
        const std::string sig = dvtest::CommandLineSignature(plain, signer, extraArgs);
        // The length is a separate argument, so the same helper can also build trailers whose
        // stated length does not match the signature.
        return Write(name, dvtest::WithTrailer(content, sig, sig.size()));
    }

    // Besides returning the verdict, this requires an explanation for each refusal, so tests that
    // go through it check the detail text too.
    SignatureVerdict VerdictOf(const std::string& path) {
        const platform::SignatureCheck check = platform::VerifyCodeSignature(path);
        if (check.verdict != SignatureVerdict::Trusted) {
            EXPECT_FALSE(check.detail.empty()) << "a refusal says why";
        }
        return check.verdict;
    }

    dvtest::TempPrefix prefix_;
    // Must stay below prefix_: members are initialised in declaration order, and this initialiser
    // calls prefix_.Path.
    dvtest::CertificateMaker maker_{prefix_.Path("certs")};
};

TEST_F(CodeSignatureTest, TrustsFilesSignedByTheToolAndByTheCommandLine) {
    const std::vector<unsigned char> devDer = dvtest::CertificateDer(kDevSigner.cert);
    // 3 MiB plus 17 bytes, so the last piece is a partial one for any power-of-two buffer above 1
    // byte. The term i * 131 alone would repeat every 256 bytes; adding i >> 12 makes neighbouring
    // 4 KiB blocks differ, so a block hashed twice or skipped changes the digest.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + (i >> 12));
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"empty", ""},
        {"text", "#!/bin/sh\necho hello\n"},
        {"large", large},  // hashed in many pieces
    };
    for (const auto& [name, content] : contents) {
        SCOPED_TRACE(name);
        for (const std::string& path :
             {SignedByTool(name + ".tool", content), SignedByCommandLine(name + ".cli", content)}) {
            SCOPED_TRACE(path);
            const platform::SignatureCheck check = platform::VerifyCodeSignature(path);
            EXPECT_EQ(check.verdict, SignatureVerdict::Trusted) << check.detail;
            const platform::SignerCertificate signer = platform::ReadSignerCertificate(path);
            // ASSERT, since the certificate bytes compared below mean nothing unless a signer was
            // found.
            ASSERT_EQ(signer.lookup, SignerLookup::Found);
            EXPECT_EQ(signer.der, devDer);
            EXPECT_EQ(platform::CertificateDisplayName(signer.der), "Dovrane Inc.");
        }
    }
    // Content that itself ends like a trailer: only the last trailer counts.
    const std::string lookalike = dvtest::WithTrailer("abc", "xyz", 3);
    EXPECT_EQ(VerdictOf(SignedByCommandLine("lookalike", lookalike)), SignatureVerdict::Trusted);
}

TEST_F(CodeSignatureTest, HostileTrailersAreRefusedWithoutReadingOutOfBounds) {
    const std::string content = "content of a program\n";
    const std::string sig = dvtest::CommandLineSignature(Write("base", content), kDevSigner);
    // The cases below shorten, lengthen and imitate this signature, so an empty or tiny one from a
    // failed command would make them pointless.
    ASSERT_GT(sig.size(), 100u);
    const std::string signedFile = dvtest::WithTrailer(content, sig, sig.size());
    const std::string other = Write("data", "some data");
    // Produces a well-formed CMS structure of the plain data type. It parses, so it tests the
    // check on the content type and not just the parser.
    dvtest::RunOpenSsl({"cms", "-data_create", "-outform", "DER", "-in", other, "-out", other + ".cms"});
    const std::string dataCms = ReadAll(other + ".cms");
    // With -nodetach the signature embeds a copy of the content. The format expects a detached
    // signature, where the signed bytes are those in the file itself.
    const std::string attachedSig =
        dvtest::CommandLineSignature(Write("attached", content), kDevSigner, {"-nodetach"});
    std::string garbage(sig.size(), '\0');
    // The first byte is 3, while a DER structure of this kind starts with the SEQUENCE tag 0x30,
    // so parsing fails at once.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7 + 3);
    const std::string magic("DVSIGv1\n", 8);

    struct Case {
        const char* name;
        std::string file;
        SignatureVerdict verdict;
    };
    // Unsigned means no recognisable trailer at the very end of the file; Malformed means there is
    // one, but its length or signature is unusable. The lengths probe both sides of the exact
    // value: one short drops the signature's first byte, one long takes in the content's last
    // byte. The content is 21 bytes, so a length of signature size plus 22 reaches one byte before
    // the start of the file.
    const Case cases[] = {
        {"empty file", "", SignatureVerdict::Unsigned},
        {"shorter than a trailer", magic.substr(1) + "abcd", SignatureVerdict::Unsigned},
        {"no trailer", content, SignatureVerdict::Unsigned},
        {"signed file cut by one byte", signedFile.substr(0, signedFile.size() - 1), SignatureVerdict::Unsigned},
        {"wrong magic", dvtest::WithTrailer(content, sig, sig.size(), "DVSIGv2\n"), SignatureVerdict::Unsigned},
        {"bytes after the trailer", signedFile + "\n", SignatureVerdict::Unsigned},
        {"trailer alone, length 0", dvtest::WithTrailer("", "", 0), SignatureVerdict::Malformed},
        {"length 0", dvtest::WithTrailer(content, sig, 0), SignatureVerdict::Malformed},
        {"length one short", dvtest::WithTrailer(content, sig, sig.size() - 1), SignatureVerdict::Malformed},
        {"length one long", dvtest::WithTrailer(content, sig, sig.size() + 1), SignatureVerdict::Malformed},
        {"length reaching before the start",
         dvtest::WithTrailer(content, sig, content.size() + sig.size() + 1), SignatureVerdict::Malformed},
        {"length 0xffffffff", dvtest::WithTrailer(content, sig, 0xffffffffUL), SignatureVerdict::Malformed},
        {"garbage signature", dvtest::WithTrailer(content, garbage, garbage.size()), SignatureVerdict::Malformed},
        {"a byte after the CMS structure", dvtest::WithTrailer(content, sig + "x", sig.size() + 1),
         SignatureVerdict::Malformed},
        {"CMS data, not signed data", dvtest::WithTrailer(content, dataCms, dataCms.size()),
         SignatureVerdict::Malformed},
        {"signature carrying its content", dvtest::WithTrailer(content, attachedSig, attachedSig.size()),
         SignatureVerdict::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("hostile", c.file);
        EXPECT_EQ(VerdictOf(path), c.verdict) << VerdictName(VerdictOf(path));
        const platform::SignerCertificate signer = platform::ReadSignerCertificate(path);
        // Reading the signer does not separate Unsigned from Malformed: both give Unreadable with
        // EBADMSG, where a file that cannot be opened reports the system's own error.
        EXPECT_EQ(signer.lookup, SignerLookup::Unreadable);
        EXPECT_EQ(signer.error, EBADMSG);
    }

    // A length over the cap is refused before anything is read or allocated,
    // even when the file is big enough to hold it.
    const std::string sparse = Write("sparse", "");
    // Extending the file with truncate gives it the size without writing the data. With twice the
    // cap in front of the trailer, a length of cap plus 1 fits in the file, so the bounds check
    // alone would accept it.
    ASSERT_EQ(truncate(sparse.c_str(), 2 * platform::kMaxSignatureSize), 0);
    {
        // Append mode keeps the extended size; opening for plain output would empty the file
        // first.
        std::ofstream out(sparse, std::ios::binary | std::ios::app);
        out << dvtest::WithTrailer("", "", platform::kMaxSignatureSize + 1);
    }
    const platform::SignatureCheck check = platform::VerifyCodeSignature(sparse);
    EXPECT_EQ(check.verdict, SignatureVerdict::Malformed);
    // Malformed has several causes. The word in the detail shows that the cap was the reason and
    // not a failed parse of the zero bytes.
    EXPECT_NE(check.detail.find("limit"), std::string::npos) << check.detail;
}

TEST_F(CodeSignatureTest, ContentChangedAfterSigningIsInvalid) {
    const std::string content = "the program as it was signed";
    const std::string path = SignedByTool("changed", content);
    ASSERT_EQ(VerdictOf(path), SignatureVerdict::Trusted);
    std::string bytes = ReadAll(path);

    // Index 4 lies in the content, where 'p' becomes 'q'. Signature and trailer stay intact, so
    // the file is still well formed and just the digest differs: Invalid, not Malformed.
    bytes[4] ^= 0x01;
    Write("changed", bytes);
    EXPECT_EQ(VerdictOf(path), SignatureVerdict::Invalid);
    // The signer is still named: reading it needs no trust.
    EXPECT_EQ(platform::ReadSignerCertificate(path).lookup, SignerLookup::Found);

    // Another file's valid signature over this content.
    const std::string otherSig = dvtest::CommandLineSignature(Write("other", "another program"), kDevSigner);
    // The signature is genuine and its signer has a trusted chain, but it was made over other
    // bytes. A good chain must not make up for a digest that does not match.
    EXPECT_EQ(VerdictOf(Write("swapped", dvtest::WithTrailer(content, otherSig, otherSig.size()))),
              SignatureVerdict::Invalid);

    // A byte put in front of the content.
    const std::string sig = dvtest::CommandLineSignature(Write("plain", content), kDevSigner);
    // The trailer is located from the end, so extra bytes in front do not disturb it. The file is
    // refused because the hash starts at byte 0.
    EXPECT_EQ(VerdictOf(Write("prefixed", dvtest::WithTrailer("#" + content, sig, sig.size()))),
              SignatureVerdict::Invalid);

    // A signature that carries no certificate names a signer it cannot show.
    const std::string noCerts = dvtest::CommandLineSignature(Write("nocerts", content), kDevSigner, {"-nocerts"});
    const std::string bare = Write("bare", dvtest::WithTrailer(content, noCerts, noCerts.size()));
    EXPECT_EQ(VerdictOf(bare), SignatureVerdict::Invalid);
    EXPECT_EQ(platform::ReadSignerCertificate(bare).lookup, SignerLookup::NotFound);
}

TEST_F(CodeSignatureTest, ChainToTheRootsAndCodeSigningUsage) {
    const dvtest::CertFiles root = maker_.SelfSigned("root", "/CN=Test Root");
    const dvtest::CertFiles stranger = maker_.SelfSigned("stranger", "/CN=Stranger Root");
    const dvtest::CertFiles intermediate = maker_.Intermediate("mid", "/CN=Test Intermediate", root);
    // The stranger root is left out on purpose. The development root stays in the list to show
    // that several roots can sit side by side.
    SetRoots({SecretPath("codesign-root.crt"), root.cert});

    // One name serves as both file name and common name, so names must differ between cases to
    // keep the certificates apart.
    const auto issued = [&](const char* name, const dvtest::CertFiles& issuer, std::vector<std::string> ext) {
        return maker_.Issued(name, std::string("/CN=") + name, issuer, ext);
    };
    struct Case {
        const char* name;
        dvtest::CertFiles signer;
        std::vector<std::string> extraArgs;
        SignatureVerdict verdict;
    };
    // A certificate without an extended key usage is not restricted and passes; one that has the
    // extension must include code signing, alone or among others. The self-signed signer copies
    // the development signer's common name, showing that a name earns no trust. The roots file
    // holds no intermediate, so a chain through one can be built only if the signature carries it,
    // which -certfile arranges.
    const Case cases[] = {
        {"code signing usage", issued("codesign", root, {"extendedKeyUsage=codeSigning"}), {},
         SignatureVerdict::Trusted},
        {"no extended key usage", issued("nousage", root, {"keyUsage=digitalSignature"}), {},
         SignatureVerdict::Trusted},
        {"server usage only", issued("server", root, {"extendedKeyUsage=serverAuth"}), {},
         SignatureVerdict::Untrusted},
        {"server and code signing", issued("both", root, {"extendedKeyUsage=serverAuth,codeSigning"}), {},
         SignatureVerdict::Trusted},
        {"issuer not among the roots", issued("foreign", stranger, {"extendedKeyUsage=codeSigning"}), {},
         SignatureVerdict::Untrusted},
        {"self-signed signer", maker_.SelfSigned("self", "/CN=Dovrane Inc.", {"extendedKeyUsage=codeSigning"}),
         {}, SignatureVerdict::Untrusted},
        {"intermediate carried", issued("below", intermediate, {"extendedKeyUsage=codeSigning"}),
         {"-certfile", intermediate.cert}, SignatureVerdict::Trusted},
        {"intermediate not carried", issued("orphan", intermediate, {"extendedKeyUsage=codeSigning"}), {},
         SignatureVerdict::Untrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = SignedByCommandLine(c.name, "program bytes", c.signer, c.extraArgs);
        EXPECT_EQ(VerdictOf(path), c.verdict) << platform::VerifyCodeSignature(path).detail;
    }
}

TEST_F(CodeSignatureTest, MissingOrForeignRootsTrustNothing) {
    const std::string path = SignedByTool("program", "bytes");
    // Establishes that the file itself is good. It stays unchanged below, so the later refusals
    // can come only from the roots, which must be read afresh for each check and not kept from
    // this one.
    ASSERT_EQ(VerdictOf(path), SignatureVerdict::Trusted);

    SetRoots({maker_.SelfSigned("other", "/CN=Other Root").cert});
    EXPECT_EQ(VerdictOf(path), SignatureVerdict::Untrusted);
    prefix_.WriteFile("trust/roots.pem", "not a certificate\n");
    EXPECT_EQ(VerdictOf(path), SignatureVerdict::Untrusted);
    fs::remove(prefix_.Path("trust/roots.pem"));
    // A missing roots file counts as having no roots, giving Untrusted. ReadFailed is kept for
    // trouble with the file being checked.
    EXPECT_EQ(VerdictOf(path), SignatureVerdict::Untrusted);
}

TEST_F(CodeSignatureTest, ValidityIsJudgedAtThePlatformClock) {
    const std::string path = SignedByTool("program", "bytes");
    const std::int64_t now = platform::NowUnixMillis();
    // The LL suffix makes the product 64-bit: 366 days are 31,622,400,000 ms, more than a 32-bit
    // int can hold.
    constexpr std::int64_t kYear = 366LL * 24 * 3600 * 1000;

    platform::SetClockForTesting(now + 30 * kYear);  // past the certificates' end
    EXPECT_EQ(VerdictOf(path), SignatureVerdict::Untrusted);
    platform::SetClockForTesting(now - 2 * kYear);  // before they begin
    EXPECT_EQ(VerdictOf(path), SignatureVerdict::Untrusted);
    // Going back to the starting time shows that the refusals came from the clock alone and that
    // no earlier verdict sticks.
    platform::SetClockForTesting(now);
    EXPECT_EQ(VerdictOf(path), SignatureVerdict::Trusted);
}

TEST_F(CodeSignatureTest, TheOpenDescriptorIsCheckedNotWhatThePathNamesLater) {
    const std::string path = SignedByTool("program", "signed bytes");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string unsignedFile = Write("replacement", "other bytes");
    // The rename puts another file under the path, while the open descriptor keeps referring to
    // the signed one. The two calls on fd must therefore succeed although a check by path now
    // finds an unsigned file.
    ASSERT_EQ(rename(unsignedFile.c_str(), path.c_str()), 0);

    EXPECT_EQ(platform::VerifyCodeSignature(fd).verdict, SignatureVerdict::Trusted);
    EXPECT_EQ(platform::ReadSignerCertificate(fd).lookup, SignerLookup::Found);
    // Seeking by 0 from the current position just reports the offset. It must still be 0 after
    // both calls, so a caller can go on to read the file from its start through the same
    // descriptor.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the offset is left for the caller";
    EXPECT_EQ(VerdictOf(path), SignatureVerdict::Unsigned);
    close(fd);

    const platform::SignatureCheck missing = platform::VerifyCodeSignature(prefix_.Path("files/none"));
    EXPECT_EQ(missing.verdict, SignatureVerdict::ReadFailed);
    EXPECT_EQ(missing.error, ENOENT);
    const platform::SignerCertificate noSigner = platform::ReadSignerCertificate(prefix_.Path("files/none"));
    EXPECT_EQ(noSigner.lookup, SignerLookup::Unreadable);
    EXPECT_EQ(noSigner.error, ENOENT);

    // A directory exists and can be opened for reading, so this is not the ENOENT case: anything
    // but a regular file is reported as EINVAL.
    const platform::SignatureCheck folder = platform::VerifyCodeSignature(prefix_.Path("files"));
    EXPECT_EQ(folder.verdict, SignatureVerdict::ReadFailed);
    EXPECT_EQ(folder.error, EINVAL);
    // A plain open of a FIFO for reading waits for a writer, and none comes here. The kind of file
    // has to be found out without such a wait.
    ASSERT_EQ(mkfifo(prefix_.Path("files/fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::VerifyCodeSignature(prefix_.Path("files/fifo")).error, EINVAL) << "a FIFO must not hang";
}

// The serial number (decimal) of the first signer info of a DER signature,
// as the command line prints the structure.
std::string FirstSignerSerial(const std::string& sigFile) {
    const dvtest::ProcessResult print =
        dvtest::RunProcess({DVZEL_OPENSSL_BINARY, "cms", "-cmsout", "-print", "-inform", "DER", "-in", sigFile});
    const std::size_t infos = print.out.find("signerInfos:");
    const std::string label = "serialNumber: ";
    // The printout lists the embedded certificates, which have serial numbers of their own, before
    // the signer infos, so the search starts at the signer infos. If that section is absent, it
    // starts at the end of the text, finds nothing and the result is empty.
    const std::size_t at = print.out.find(label, infos == std::string::npos ? print.out.size() : infos);
    if (at == std::string::npos) return "";
    const std::size_t start = at + label.size();
    return print.out.substr(start, print.out.find('\n', start) - start);
}

// The command prints "serial=" and hexadecimal digits, while the CMS printout uses decimal, so the
// value is converted: 1F becomes "31". The serial must fit in 64 bits, or stoull throws.
std::string SerialOf(const std::string& pemFile) {
    const dvtest::ProcessResult run =
        dvtest::RunProcess({DVZEL_OPENSSL_BINARY, "x509", "-noout", "-serial", "-in", pemFile});
    return std::to_string(std::stoull(run.out.substr(run.out.find('=') + 1), nullptr, 16));
}

TEST_F(CodeSignatureTest, TheSignerIsTheFirstSignerInfo) {
    // The signer infos are a DER SET, sorted by their encoding whatever the
    // order of signing: both command-line orders give one answer, the signer
    // info that comes first in the encoding.
    const dvtest::CertFiles root = maker_.SelfSigned("root", "/CN=Test Root");
    const dvtest::CertFiles second = maker_.Issued("second", "/CN=Second Signer", root, {});
    // Signs once with both signers to learn which comes first in the encoding. The lambda is
    // called on the spot and returns the path of the signature file, which the signing helper
    // leaves beside the content with the suffix .p7s.
    const std::string first = FirstSignerSerial(
        [&] {
            const std::string plain = Write("two.content", "program");
            dvtest::CommandLineSignature(plain, kDevSigner, {"-signer", second.cert, "-inkey", second.key});
            return plain + ".p7s";
        }());
    ASSERT_FALSE(first.empty());
    // Which signer sorts first depends on the generated certificate, so it is determined at run
    // time. If the serial is not the second signer's, the development signer is assumed, and the
    // next line confirms that.
    const dvtest::CertFiles& expected = first == SerialOf(second.cert) ? second : kDevSigner;
    ASSERT_EQ(first, SerialOf(expected.cert));

    // Both command-line orders must give the same certificate. Code that reported the signer named
    // first on the command line would fail one of the two rounds.
    for (const auto& [a, b] : {std::pair{kDevSigner, second}, std::pair{second, kDevSigner}}) {
        const std::string path = SignedByCommandLine("two", "program", a, {"-signer", b.cert, "-inkey", b.key});
        const platform::SignerCertificate signer = platform::ReadSignerCertificate(path);
        ASSERT_EQ(signer.lookup, SignerLookup::Found);
        EXPECT_EQ(signer.der, dvtest::CertificateDer(expected.cert)) << "signed by " << a.cert << " first";
    }
}

TEST_F(CodeSignatureTest, DisplayNameFallsBackFromCommonNameToEmail) {
    struct Case {
        const char* subject;
        std::vector<std::string> extensions;
        const char* name;
    };
    // The order tried is common name, unit, organisation, e-mail in the subject, then e-mail in
    // the alternative name. The second subject lists the organisation before the unit and still
    // yields the unit, so the choice does not follow the order in the certificate. With none of
    // these present the name is empty, and non-ASCII names come back as UTF-8.
    const Case cases[] = {
        {"/CN=Dovrane Inc. Extra/OU=Unit/O=Org", {}, "Dovrane Inc. Extra"},
        {"/O=Org/OU=Unit", {}, "Unit"},
        {"/C=KR/O=Org Only", {}, "Org Only"},
        {"/C=KR/emailAddress=signer@example.test", {}, "signer@example.test"},
        {"/C=KR", {"subjectAltName=email:alt@example.test"}, "alt@example.test"},
        {"/C=KR", {}, ""},
        {"/CN=\xEB\x8F\x84\xEB\xB8\x8C\xEB\x9E\x98\xEC\x9D\xB8", {}, "\xEB\x8F\x84\xEB\xB8\x8C\xEB\x9E\x98\xEC\x9D\xB8"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        std::vector<std::string> extensions = c.extensions;
        // The running index gives each certificate its own files, since the subjects contain
        // slashes and would not work as file names.
        const dvtest::CertFiles cert =
            maker_.SelfSigned("name" + std::to_string(index++), c.subject, extensions);
        EXPECT_EQ(platform::CertificateDisplayName(dvtest::CertificateDer(cert.cert)), c.name);
    }
    // Empty input and bytes that do not form a certificate give an empty name, so callers need no
    // separate error path.
    EXPECT_EQ(platform::CertificateDisplayName({}), "");
    EXPECT_EQ(platform::CertificateDisplayName({0x30, 0x03, 0x02, 0x01, 0x01}), "");
}

}  // namespace
