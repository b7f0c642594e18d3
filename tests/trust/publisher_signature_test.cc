// The publisher signature check on real signed files in a temporary
// prefix (laid out by `dvzel-dev prefix`, signed by `dvzel-dev sign`): the
// three stages in their order, with exactly the log lines each leaves, and
// the thumbprint taken over the signer's own certificate.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/embedded/embedded_settings.h"
#include "broker/trust/publisher_signature.h"
#include "platform/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/test_certificates.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string SecretPath(const std::string& name) { return std::string(DVZEL_TEST_SECRETS_DIR) + "/" + name; }

int RunDev(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    const dvtest::ProcessResult run = dvtest::RunProcess(argv);
    EXPECT_EQ(run.status, 0) << run.errors;
    return run.status;
}

// An expected log line: function (without "Broker::") and message.
struct Line {
    std::string function;
    std::string message;
};

void ExpectLog(const std::vector<dvtest::LogLine>& logged, const std::vector<Line>& expected) {
    ASSERT_EQ(logged.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(logged[i].function, "Broker::" + expected[i].function) << i;
        EXPECT_EQ(logged[i].message, expected[i].message) << i;
        EXPECT_EQ(logged[i].source, "Broker") << i;
    }
}

// A prefix laid out by dvzel-dev (so trust/roots.pem holds the development
// root) plus a throw-away test root, under which publishers that are not
// pinned are made.
class PublisherSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunDev({"prefix", prefix_.root()}), 0);
        testRoot_ = maker_.SelfSigned("root", "/CN=Test Publisher Root");
        std::ofstream(prefix_.Path("trust/roots.pem"), std::ios::app) << ReadAll(testRoot_.cert);
    }

    std::string Write(const std::string& name, const std::string& content) {
        prefix_.WriteFile("files/" + name, content);
        return prefix_.Path("files/" + name);
    }

    std::string Signed(const std::string& name, const dvtest::CertFiles& signer) {
        const std::string path = Write(name, "program " + name);
        RunDev({"sign", path, "--cert", signer.cert, "--key", signer.key});
        return path;
    }

    dvtest::CertFiles Publisher(const std::string& name, const std::string& commonName,
                                const std::optional<dvtest::CertFiles>& issuer = std::nullopt) {
        return maker_.Issued(name, "/CN=" + commonName + "/O=Dovrane Inc.", issuer.value_or(testRoot_),
                             {"extendedKeyUsage=codeSigning"});
    }

    dvtest::TempPrefix prefix_;
    dvtest::CertificateMaker maker_{prefix_.Path("certs")};
    dvtest::CertFiles testRoot_;
    const dvtest::CertFiles devSigner_{SecretPath("codesign.crt"), SecretPath("codesign.key")};
};

TEST_F(PublisherSignatureTest, EachStageFailsWithItsLogLines) {
    const dvtest::CertFiles extra = Publisher("extra", "Dovrane Inc. Extra");
    const dvtest::CertFiles lower = Publisher("lower", "dovrane inc.");
    const dvtest::CertFiles shortName = Publisher("short", "Dovrane Inc");
    const dvtest::CertFiles stranger = maker_.SelfSigned("stranger", "/CN=Stranger Root");
    const dvtest::CertFiles untrusted = Publisher("untrusted", "Dovrane Inc.", stranger);
    const std::string pinned = kPinnedThumbprints[0];
    const std::string extraHash = dvtest::CertificateThumbprint(extra.cert);

    struct Case {
        const char* name;
        std::string path;
        bool accepted;
        std::vector<Line> log;  // without the final "verifySignature failed" line
    };
    const Case cases[] = {
        {"pinned development signer", Signed("dev", devSigner_), true,
         {{"GetAndHashCertificate", "SHA-256 Hash: [" + pinned + "]"}}},
        {"unsigned", Write("unsigned", "program"), false, {}},
        {"missing file", prefix_.Path("files/none"), false, {}},
        {"signer outside the roots, though named right", Signed("untrusted", untrusted), false, {}},
        {"name in other letter case", Signed("lower", lower), false, {}},
        {"name shorter than the publisher's", Signed("short", shortName), false, {}},
        {"name with more after the publisher's, not pinned", Signed("extra", extra), false,
         {{"GetAndHashCertificate", "SHA-256 Hash: [" + extraHash + "]"},
          {"GetAndHashCertificate", "HashCompare failed. buffer[" + extraHash + "]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool accepted = !c.accepted;
        const auto logged = dvtest::LoggedBy([&] { accepted = publisher_signature::verifySignature(c.path.c_str()); });
        EXPECT_EQ(accepted, c.accepted);
        std::vector<Line> expected = c.log;
        if (!c.accepted) expected.push_back({"verifySignature", "verifySignature failed for [" + c.path + "]"});
        ExpectLog(logged, expected);
    }
}

TEST_F(PublisherSignatureTest, TheThumbprintIsTheSignersOwn) {
    const dvtest::CertFiles intermediate = maker_.Intermediate("mid", "/CN=Test Intermediate", testRoot_);
    const dvtest::CertFiles signer = Publisher("below", "Dovrane Inc.", intermediate);
    const std::string content = Write("chained.content", "program below an intermediate");
    const std::string sig = dvtest::CommandLineSignature(content, signer, {"-certfile", intermediate.cert});
    const std::string path = Write("chained", dvtest::WithTrailer(ReadAll(content), sig, sig.size()));

    const std::string own = dvtest::CertificateThumbprint(signer.cert);
    ASSERT_NE(own, dvtest::CertificateThumbprint(intermediate.cert));
    ASSERT_NE(own, dvtest::CertificateThumbprint(testRoot_.cert));
    const auto logged = dvtest::LoggedBy([&] { EXPECT_FALSE(publisher_signature::verifySignature(path.c_str())); });
    ExpectLog(logged, {{"GetAndHashCertificate", "SHA-256 Hash: [" + own + "]"},
                       {"GetAndHashCertificate", "HashCompare failed. buffer[" + own + "]"},
                       {"verifySignature", "verifySignature failed for [" + path + "]"}});

    // The development signer's thumbprint, computed by the command line, is
    // the first pinned one; the root above it is not pinned at all.
    EXPECT_EQ(dvtest::CertificateThumbprint(devSigner_.cert), kPinnedThumbprints[0]);
    const std::string devRoot = dvtest::CertificateThumbprint(SecretPath("codesign-root.crt"));
    for (const char* thumbprint : kPinnedThumbprints) EXPECT_NE(devRoot, thumbprint);
}

TEST_F(PublisherSignatureTest, SignerLookupAndHashingOnTheirOwn) {
    const std::u16string unsignedPath = platform::Utf8ToUtf16(Write("unsigned", "program"));
    const std::u16string missing = platform::Utf8ToUtf16(prefix_.Path("files/none"));
    const dvtest::CertFiles stranger = maker_.SelfSigned("stranger", "/CN=Stranger Root");
    const dvtest::CertFiles foreign = Publisher("foreign", "Someone Else", stranger);
    const std::u16string foreignPath = platform::Utf8ToUtf16(Signed("foreign", foreign));

    std::optional<publisher_signature::CertContext> context;
    ExpectLog(dvtest::LoggedBy([&] { context = publisher_signature::getCertContext(unsignedPath); }),
              {{"getCertContext", "CryptQueryObject failed with 4a"}});  // EBADMSG: no signature
    EXPECT_FALSE(context);
    ExpectLog(dvtest::LoggedBy([&] { context = publisher_signature::getCertContext(missing); }),
              {{"getCertContext", "CryptQueryObject failed with 2"}});  // ENOENT
    EXPECT_FALSE(context);

    // No trust is needed to name the signer.
    ExpectLog(dvtest::LoggedBy([&] { context = publisher_signature::getCertContext(foreignPath); }), {});
    ASSERT_TRUE(context);
    EXPECT_EQ(*context, dvtest::CertificateDer(foreign.cert));

    for (const std::u16string& path : {unsignedPath, missing}) {
        bool pinned = true;
        ExpectLog(dvtest::LoggedBy([&] { pinned = publisher_signature::GetAndHashCertificate(path); }),
                  {{"GetAndHashCertificate", "Failed to extract signer certificate"}});
        EXPECT_FALSE(pinned);
    }
}

TEST_F(PublisherSignatureTest, TheOpenFileIsCheckedNotWhatThePathNamesLater) {
    const std::string path = Signed("runtime", devSigner_);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(Write("swapped", "unsigned program").c_str(), path.c_str()), 0);

    const auto logged = dvtest::LoggedBy([&] {
        EXPECT_TRUE(publisher_signature::verifySignature(path.c_str(), fd));
        EXPECT_FALSE(publisher_signature::verifySignature(path.c_str()));
    });
    close(fd);
    ExpectLog(logged, {{"GetAndHashCertificate", std::string("SHA-256 Hash: [") + kPinnedThumbprints[0] + "]"},
                       {"verifySignature", "verifySignature failed for [" + path + "]"}});
}

TEST(PinnedThumbprints, AreTheSecretsFileInOrder) {
    std::ifstream in(SecretPath("pinned-thumbprints.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(kPinnedThumbprints[i], lines[i]) << i;
}

}  // namespace
