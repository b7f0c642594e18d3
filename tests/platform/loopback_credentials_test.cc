// The loopback authority and server certificate, checked with OpenSSL's
// command-line tool as an independent oracle: the chain verifies, the
// authority's name constraints are critical and admit only 127.0.0.1 and
// localhost, the dates are as asked; and the check refuses credentials that
// do not belong together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/loopback_credentials.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace {

using dvtest::RunProcess;

constexpr std::int64_t kNow = 1797552000;  // 2026-12-18 00:00 UTC
constexpr std::int64_t kDay = 86400;

class LoopbackCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Result<platform::LoopbackCredentials> issued =
            platform::IssueLoopbackCredentials("DvZelBroker local authority for tester", kNow, 825);
        ASSERT_TRUE(issued) << issued.error().text();
        made_ = *issued;
        folder_.WriteFile("ca.pem", made_.authorityCertificate);
        folder_.WriteFile("server.pem", made_.serverCertificate);
        folder_.WriteFile("server.key", made_.serverKey);
    }

    std::string Openssl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), DVZEL_OPENSSL_BINARY);
        const dvtest::ProcessResult result = RunProcess(arguments);
        EXPECT_EQ(result.status, 0) << result.errors;
        return result.out + result.errors;
    }

    dvtest::TempPrefix folder_;
    platform::LoopbackCredentials made_;
};

TEST_F(LoopbackCredentialsTest, TheServerCertificateVerifiesAgainstTheConstrainedAuthority) {
    // At the time it was made (the clock option), for both of its names.
    for (const char* name : {"-verify_ip", "-verify_hostname"}) {
        const std::string value = std::string(name) == "-verify_ip" ? "127.0.0.1" : "localhost";
        EXPECT_NE(Openssl({"verify", "-attime", std::to_string(kNow), "-purpose", "sslserver", name, value, "-CAfile",
                           folder_.Path("ca.pem"), folder_.Path("server.pem")})
                      .find("OK"),
                  std::string::npos);
    }
    const std::string authority = Openssl({"x509", "-in", folder_.Path("ca.pem"), "-noout", "-text"});
    EXPECT_NE(authority.find("X509v3 Name Constraints: critical"), std::string::npos) << authority;
    EXPECT_NE(authority.find("IP:127.0.0.1/255.255.255.255"), std::string::npos);
    EXPECT_NE(authority.find("DNS:localhost"), std::string::npos);
    EXPECT_NE(authority.find("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"),
              std::string::npos);
    EXPECT_NE(authority.find("Subject: CN = DvZelBroker local authority for tester"), std::string::npos);
    EXPECT_NE(authority.find("prime256v1"), std::string::npos);
    const std::string server = Openssl({"x509", "-in", folder_.Path("server.pem"), "-noout", "-text"});
    EXPECT_NE(server.find("IP Address:127.0.0.1, DNS:localhost"), std::string::npos) << server;
    EXPECT_NE(server.find("TLS Web Server Authentication"), std::string::npos);
    // Only the server's key is handed out.
    EXPECT_EQ(made_.serverKey.find("-----BEGIN PRIVATE KEY-----"), 0u);
}

TEST_F(LoopbackCredentialsTest, FactsGiveTheFingerprintAndTheDatesAsOpensslReadsThem) {
    platform::Result<platform::CertificateFacts> facts = platform::ReadCertificateFacts(made_.serverCertificate);
    ASSERT_TRUE(facts) << facts.error().text();
    const std::string fingerprint =
        Openssl({"x509", "-in", folder_.Path("server.pem"), "-noout", "-fingerprint", "-sha256"});
    EXPECT_EQ(fingerprint, "sha256 Fingerprint=" + facts->sha256Fingerprint + "\n");
    EXPECT_EQ(facts->notBefore, kNow - 3600);
    EXPECT_EQ(facts->notAfter, kNow + 825 * kDay);
    EXPECT_EQ(facts->commonName, "localhost");
    EXPECT_FALSE(platform::ReadCertificateFacts("not a certificate"));
}

TEST_F(LoopbackCredentialsTest, CredentialsThatDoNotBelongTogetherAreRefused) {
    EXPECT_TRUE(platform::CheckLoopbackCredentials(made_.authorityCertificate, made_.serverCertificate, made_.serverKey));
    platform::Result<platform::LoopbackCredentials> other = platform::IssueLoopbackCredentials("another", kNow, 30);
    ASSERT_TRUE(other);
    // An authority without name constraints, made by the oracle.
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             folder_.Path("plain.key"), "-out", folder_.Path("plain.pem"), "-subj", "/CN=plain", "-days", "1"});
    const struct {
        const char* what;
        std::string authority, server, key, error;
    } cases[] = {
        {"another authority", other->authorityCertificate, made_.serverCertificate, made_.serverKey,
         "not signed by the authority"},
        {"another key", made_.authorityCertificate, made_.serverCertificate, other->serverKey,
         "not the server certificate's"},
        {"an unconstrained authority", folder_.ReadFile("plain.pem"), made_.serverCertificate, made_.serverKey,
         "no critical name constraints"},
        {"a damaged certificate", made_.authorityCertificate, made_.serverCertificate.substr(0, 100), made_.serverKey,
         "cannot be read"},
        {"an empty key", made_.authorityCertificate, made_.serverCertificate, "", "cannot be read"},
    };
    for (const auto& c : cases) {
        platform::Result<void> checked = platform::CheckLoopbackCredentials(c.authority, c.server, c.key);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_NE(checked.error().text().find(c.error), std::string::npos) << c.what << ": " << checked.error().text();
    }
}

TEST(LoopbackCredentialsClockTest, AClockBeyondWhatCertificatesCarryMakesNone) {
    const struct {
        std::int64_t now;
        int days;
        bool made;
    } cases[] = {
        {kNow, 1, true},
        {kNow, 0, false},
        {0, 825, false},                   // an hour before 1970
        {253402300799 - 825 * kDay, 825, true},  // ends at the last second of 9999
        {253402300799, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::IssueLoopbackCredentials("x", c.now, c.days).ok(), c.made) << c.now << " " << c.days;
    }
}

}  // namespace
