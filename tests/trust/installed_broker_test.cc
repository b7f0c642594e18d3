// The installed broker's own certificate end to end: a broker laid out as
// the package installs it (<root>/usr/bin/dvzel-broker with the package's
// roots.pem beside it), started as a user's session starts it (no
// DVZEL_PREFIX, a home folder of the test's), with real certutil stores in
// that home. What a user and a browser see: the certificate served, the
// stores that trust its authority, the root page, renewal, credentials
// that were tampered with, a missing certutil, and --forget-trust.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback_credentials.h"
#include "tests/support/broker_process.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/wss_client.h"
#include "tests/trust/certutil_listed.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Copy(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class InstalledBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
        Copy(DVZEL_INSTALLABLE_BROKER, Broker());
        fs::permissions(Broker(), fs::perms::owner_all);
        Copy(std::string(DVZEL_TEST_SECRETS_DIR) + "/codesign-root.crt", root_.Path("usr/share/dvzel-broker/roots.pem"));
        Copy(DVZEL_PRINTER_LIBRARY, root_.Path("usr/" DVZEL_PACKAGE_LIBRARY_SUBDIR "/DvPrtCheck_Broker.dll"));
        fs::create_directories(Home());
        fs::permissions(Home(), fs::perms::owner_all);
        // A Firefox profile made before the broker's first start, never
        // opened: no database yet.
        fs::create_directories(Home() + "/.mozilla/firefox/t1.default-esr");
        std::ofstream(Home() + "/.mozilla/firefox/profiles.ini")
            << "[Profile0]\nName=default-esr\nIsRelative=1\nPath=t1.default-esr\nDefault=1\n";
    }

    std::string Broker() const { return root_.Path("usr/bin/dvzel-broker"); }
    std::string Home() const { return root_.Path("home"); }
    std::string Tls(const std::string& file) const { return Home() + "/.dvzel/tls/" + file; }
    std::vector<std::string> Stores() const {
        return {Home() + "/.pki/nssdb", Home() + "/.local/share/pki/nssdb", Home() + "/.mozilla/firefox/t1.default-esr"};
    }
    const std::string& Nickname() const { return nickname_; }
    // The certificates under the broker's name in a store, as PEM.
    std::string Listed(const std::string& store) const { return CertutilListed(store, nickname_); }

    // Settings in the prefix's user.reg, written before the first start.
    void SetCertificateSettings(unsigned validityDays, unsigned checkSeconds) {
        fs::create_directories(Home() + "/.dvzel");
        fs::permissions(Home() + "/.dvzel", fs::perms::owner_all);
        char text[256];
        std::snprintf(text, sizeof text,
                      "Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Certificate]\r\n"
                      "\"ValidityDays\"=dword:%08x\r\n\"CheckSeconds\"=dword:%08x\r\n",
                      validityDays, checkSeconds);
        std::ofstream(Home() + "/.dvzel/user.reg") << text;
        fs::permissions(Home() + "/.dvzel/user.reg", fs::perms::owner_read | fs::perms::owner_write);
    }

    std::unique_ptr<BrokerProcess> Launch(const std::vector<std::string>& extra = {}) {
        auto broker = std::make_unique<BrokerProcess>(root_, Broker());
        std::vector<std::string> environment = {"DVZEL_PREFIX=", "HOME=" + Home()};
        environment.insert(environment.end(), extra.begin(), extra.end());
        EXPECT_TRUE(broker->Start(environment));
        return broker;
    }

    // Starts the broker, runs `during` while it serves, stops it; its
    // standard error.
    std::string Serve(const std::function<void()>& during = [] {}, const std::vector<std::string>& extra = {}) {
        std::unique_ptr<BrokerProcess> broker = Launch(extra);
        const bool listening = broker->WaitUntilListening();
        EXPECT_TRUE(listening) << broker->Stderr();
        if (listening) during();
        EXPECT_EQ(broker->Stop(SIGTERM), 0);
        return broker->Stderr();
    }

    // The certificate a new connection is served, as PEM.
    std::string Served() const {
        WssClient client;
        client.TrustAuthoritiesOf(Tls("authority.pem"));
        if (!client.ConnectTls()) return {};
        return client.PeerCertificatePem();
    }
    static std::string Fingerprint(const std::string& pem) {
        platform::Result<platform::CertificateFacts> facts = platform::ReadCertificateFacts(pem);
        return facts ? facts->sha256Fingerprint : std::string();
    }

    // The name under which the broker trusts its authority: this user's
    // login, as `id` tells it.
    static std::string LoginNickname() {
        std::string name = RunProcess({"/usr/bin/id", "-un"}).out;
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return "DvZelBroker local authority for " + name;
    }

    TempPrefix root_;  // <root>/usr as installed, <root>/home the user's
    const std::string nickname_ = LoginNickname();
};

TEST_F(InstalledBrokerTest, FirstStartServesItsOwnCertificateTrustedByEveryStore) {
    std::string served;
    std::string page;
    const std::string errors = Serve([&] {
        served = Served();
        WssClient client;
        client.TrustAuthoritiesOf(Tls("authority.pem"));
        ASSERT_TRUE(client.ConnectTls());
        ASSERT_TRUE(client.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(client.ReadResponseHead(), 200);
        page = client.ReadUntilClosed(10s);
        WssClient session;
        session.TrustAuthoritiesOf(Tls("authority.pem"));
        EXPECT_TRUE(session.Open());
    });
    // The served certificate is the one in the prefix, not the built-in one.
    ASSERT_EQ(served, ReadAll(Tls("server.pem"))) << errors;
    EXPECT_NE(Fingerprint(served), Fingerprint(ReadAll(std::string(DVZEL_TEST_SECRETS_DIR) + "/server.crt")));
    const ProcessResult verified =
        RunProcess({DVZEL_OPENSSL_BINARY, "verify", "-purpose", "sslserver", "-verify_ip", "127.0.0.1", "-CAfile",
                    Tls("authority.pem"), Tls("server.pem")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.errors;
    const ProcessResult shown = RunProcess({DVZEL_OPENSSL_BINARY, "x509", "-in", Tls("authority.pem"), "-noout", "-text"});
    EXPECT_NE(shown.out.find("X509v3 Name Constraints: critical"), std::string::npos) << shown.out;

    for (const char* file : {"authority.pem", "server.pem", "server.key"}) {
        struct stat info {};
        ASSERT_EQ(::stat(Tls(file).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }
    // One line per store, each of which now holds the authority, and no key.
    for (const std::string& store : Stores()) {
        EXPECT_NE(errors.find("Trust store " + store + ": trusted\n"), std::string::npos) << store << "\n" << errors;
        EXPECT_EQ(Listed(store), ReadAll(Tls("authority.pem"))) << store;
        EXPECT_NE(RunProcess({DVZEL_CERTUTIL_BINARY, "-K", "-d", "sql:" + store}).out.find("no keys found"),
                  std::string::npos);
    }
    // The authority's private key is nowhere: the one private key in the
    // home folder is the server's.
    std::vector<std::string> keyFiles;
    for (const auto& entry : fs::recursive_directory_iterator(Home())) {
        if (entry.is_regular_file() && ReadAll(entry.path()).find("PRIVATE KEY") != std::string::npos) {
            keyFiles.push_back(entry.path());
        }
    }
    EXPECT_EQ(keyFiles, std::vector<std::string>{Tls("server.key")});
    EXPECT_TRUE(platform::CheckLoopbackCredentials(ReadAll(Tls("authority.pem")), served, ReadAll(Tls("server.key"))));

    // The root page names the certificate and the stores.
    EXPECT_NE(page.find(Fingerprint(served)), std::string::npos) << page;
    for (const std::string& store : Stores()) EXPECT_NE(page.find("<li>" + store + "</li>"), std::string::npos) << page;

    // A later start serves the same certificate, already trusted everywhere.
    std::string again;
    const std::string later = Serve([&] { again = Served(); });
    EXPECT_EQ(again, served);
    for (const std::string& store : Stores()) {
        EXPECT_NE(later.find("Trust store " + store + ": already trusted\n"), std::string::npos) << later;
    }
}

TEST_F(InstalledBrokerTest, AShortValidityRenewsWithoutARestartAndReplacesTheOldAuthorityEverywhere) {
    // Ten days is inside the 30-day window: every check renews.
    SetCertificateSettings(10, 3);
    std::unique_ptr<BrokerProcess> broker = Launch();
    ASSERT_TRUE(broker->WaitUntilListening()) << broker->Stderr();
    const std::string first = Served();
    const std::string firstAuthority = ReadAll(Tls("authority.pem"));
    ASSERT_FALSE(first.empty());
    std::string renewed;
    for (int i = 0; i < 150 && (renewed.empty() || renewed == first); ++i) {
        std::this_thread::sleep_for(200ms);
        renewed = Served();
    }
    ASSERT_NE(renewed, first) << broker->Stderr();
    // The same process serves it, and a session opens with it.
    WssClient session;
    session.TrustAuthoritiesOf(Tls("authority.pem"));
    EXPECT_TRUE(session.Open());
    session.Close();
    EXPECT_EQ(broker->Stop(SIGTERM), 0);
    const std::string errors = broker->Stderr();
    EXPECT_NE(errors.find("Certificate: renewed (9 days left)"), std::string::npos) << errors;
    // Stopped between checks: every store holds the last authority, and
    // the first one is gone from all of them.
    const std::string lastAuthority = ReadAll(Tls("authority.pem"));
    ASSERT_NE(lastAuthority, firstAuthority);
    for (const std::string& store : Stores()) EXPECT_EQ(Listed(store), lastAuthority) << store;
}

TEST_F(InstalledBrokerTest, ACertificateMadeUnderAFarOffClockIsRenewedOnceAtStart) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const struct {
        const char* what;
        std::int64_t madeAt;
        const char* reason;
    } cases[] = {
        {"a clock 100 years ahead", now + 100LL * 365 * 86400, "the clock was ahead"},
        {"a clock 20 years behind", now - 20LL * 365 * 86400, "expired on"},
    };
    SetCertificateSettings(825, 1);
    for (const auto& c : cases) {
        platform::Result<platform::LoopbackCredentials> old =
            platform::IssueLoopbackCredentials(Nickname(), c.madeAt, 825);
        ASSERT_TRUE(old);
        fs::create_directories(Home() + "/.dvzel/tls");
        fs::permissions(Home() + "/.dvzel/tls", fs::perms::owner_all);
        std::ofstream(Tls("authority.pem")) << old->authorityCertificate;
        std::ofstream(Tls("server.pem")) << old->serverCertificate;
        std::ofstream(Tls("server.key")) << old->serverKey;
        std::string served;
        // Checked every second for three: renewed once, then left alone.
        const std::string errors = Serve([&] {
            served = Served();
            std::this_thread::sleep_for(3s);
        });
        EXPECT_NE(served, old->serverCertificate) << c.what;
        EXPECT_EQ(served, ReadAll(Tls("server.pem"))) << c.what;
        std::size_t renewals = 0;
        for (std::size_t at = errors.find("Certificate: renewed"); at != std::string::npos;
             at = errors.find("Certificate: renewed", at + 1)) {
            ++renewals;
        }
        EXPECT_EQ(renewals, 1u) << c.what << "\n" << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << c.what << "\n" << errors;
    }
}

TEST_F(InstalledBrokerTest, TamperedCredentialsAreRefusedOrMadeAnew) {
    Serve();
    const std::string original = ReadAll(Tls("server.pem"));
    platform::Result<platform::LoopbackCredentials> other = platform::IssueLoopbackCredentials("other", 1797552000, 30);
    ASSERT_TRUE(other);

    // Content that is not what the broker made: made anew, with a line.
    const struct {
        const char* what;
        const char* file;
        std::string content;
    } changed[] = {
        {"a certificate of another authority", "server.pem", other->serverCertificate},
        {"a truncated key", "server.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"},
        {"an empty authority", "authority.pem", ""},
    };
    for (const auto& c : changed) {
        std::ofstream(Tls(c.file), std::ios::trunc) << c.content;
        std::string served;
        const std::string errors = Serve([&] { served = Served(); });
        EXPECT_NE(errors.find("Certificate: made a new authority and server certificate"), std::string::npos)
            << c.what << "\n" << errors;
        EXPECT_EQ(served, ReadAll(Tls("server.pem"))) << c.what;
        EXPECT_NE(served, original) << c.what;
    }

    // Entries another user could have put there: refused, the broker does
    // not start, and nothing is changed.
    const std::string before = ReadAll(Tls("server.key"));
    fs::permissions(Tls("server.key"), fs::perms::group_write, fs::perm_options::add);
    std::unique_ptr<BrokerProcess> refused = Launch();
    EXPECT_EQ(refused->WaitForExit(20s), 1);
    EXPECT_NE(refused->Stderr().find("Prefix refused: " + Tls("server.key") + " can be written by other users"),
              std::string::npos)
        << refused->Stderr();
    EXPECT_EQ(ReadAll(Tls("server.key")), before);
    fs::permissions(Tls("server.key"), fs::perms::group_write, fs::perm_options::remove);

    fs::rename(Home() + "/.dvzel/tls", Home() + "/elsewhere");
    fs::create_directory_symlink(Home() + "/elsewhere", Home() + "/.dvzel/tls");
    refused = Launch();
    EXPECT_EQ(refused->WaitForExit(20s), 1);
    EXPECT_NE(refused->Stderr().find("is a symbolic link"), std::string::npos) << refused->Stderr();
}

TEST_F(InstalledBrokerTest, WithoutCertutilTheBrokerSaysSoInOneLineAndServes) {
    std::string served;
    const std::string errors = Serve([&] { served = Served(); }, {"PATH=/nonexistent"});
    EXPECT_EQ(served, ReadAll(Tls("server.pem")));
    EXPECT_NE(errors.find("Trust stores: certutil was not found (install libnss3-tools)"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Trust store "), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(Home() + "/.pki"));
}

TEST_F(InstalledBrokerTest, ForgetTrustLeavesNoTrace) {
    Serve();
    for (const std::string& store : Stores()) ASSERT_NE(Listed(store), "") << store;
    const ProcessResult forgot =
        RunProcess({"/usr/bin/env", "-u", "DVZEL_PREFIX", "HOME=" + Home(), Broker(), "--forget-trust"});
    EXPECT_EQ(forgot.status, 0) << forgot.errors;
    for (const std::string& store : Stores()) {
        EXPECT_NE(forgot.errors.find("Trust store " + store + ": removed\n"), std::string::npos) << forgot.errors;
        const ProcessResult all = RunProcess({DVZEL_CERTUTIL_BINARY, "-L", "-d", "sql:" + store});
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(all.out.find("DvZelBroker"), std::string::npos) << all.out;
    }
    EXPECT_FALSE(fs::exists(Home() + "/.dvzel/tls"));
    // Again: nothing left to remove, and still success.
    const ProcessResult again =
        RunProcess({"/usr/bin/env", "-u", "DVZEL_PREFIX", "HOME=" + Home(), Broker(), "--forget-trust"});
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_NE(again.errors.find("nothing to remove"), std::string::npos);
    EXPECT_EQ(RunProcess({Broker(), "--something"}).status, 2);
}

}  // namespace
}  // namespace dvtest
