// The browsers' NSS stores with real certutil in a home folder of the
// test's own: which stores are found (profiles.ini read as hostile input),
// trusting, trusting again, replacing an older authority, forgetting; and a
// locked or damaged store left exactly as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "broker/trust/nss_stores.h"
#include "platform/loopback_credentials.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/trust/certutil_listed.h"

namespace {

namespace fs = std::filesystem;
const std::string kNickname = "DvZelBroker local authority for tester";

class NssStoresTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"first", "second"}) {
            platform::Result<platform::LoopbackCredentials> made =
                platform::IssueLoopbackCredentials(kNickname, 1797552000, 825);
            ASSERT_TRUE(made);
            home_.WriteFile(std::string("creds/") + name + ".pem", made->authorityCertificate);
        }
    }
    std::string Home() const { return home_.Path("home"); }
    std::string Authority(const std::string& name) const { return home_.ReadFile("creds/" + name + ".pem"); }
    std::string AuthorityFile(const std::string& name) const { return home_.Path("creds/" + name + ".pem"); }

    // A Firefox profile folder listed in profiles.ini, with a database of
    // its own as Firefox makes it.
    std::string AddFirefoxProfile(const std::string& ini) {
        home_.WriteFile("home/.mozilla/firefox/profiles.ini", ini);
        const std::string folder = Home() + "/.mozilla/firefox/abc.default-esr";
        fs::create_directories(folder);
        home_.WriteFile("home/.mozilla/firefox/abc.default-esr/.parentlock", "");
        EXPECT_EQ(dvtest::RunProcess({DVZEL_CERTUTIL_BINARY, "-N", "-d", "sql:" + folder, "--empty-password"}).status, 0);
        return folder;
    }

    // The certificates under the nickname in a store, as PEM.
    std::string Listed(const std::string& folder) const { return dvtest::CertutilListed(folder, kNickname); }

    const NssTrust trust_{DVZEL_CERTUTIL_BINARY, kNickname};
    dvtest::TempPrefix home_;
};

TEST_F(NssStoresTest, StoresAreChromiumsAndEveryAcceptableFirefoxProfile) {
    home_.WriteFile("home/.mozilla/firefox/profiles.ini",
                    "[General]\r\nStartWithLastProfile=1\r\n\r\n"
                    "[Profile0]\r\nName=default-esr\r\nIsRelative=1\r\nPath=abc.default-esr\r\n\r\n"
                    "[Profile1]\r\nName=elsewhere\r\nIsRelative=0\r\nPath=/srv/profiles/work\r\n\r\n"
                    "[Profile2]\r\nIsRelative=1\r\nPath=../../../etc\r\n\r\n"
                    "[Profile3]\r\nIsRelative=0\r\nPath=relative-but-said-absolute\r\n\r\n"
                    "[Profile4]\r\nIsRelative=1\r\nPath=bad\x01name\r\n\r\n"
                    "[Install4F96D1932A9F858E]\r\nDefault=abc.default-esr\r\n");
    fs::create_directories(Home() + "/snap/chromium");
    std::vector<std::string> notes;
    const std::vector<NssStore> stores = FindNssStores(Home(), notes);
    std::vector<std::string> folders;
    for (const NssStore& store : stores) folders.push_back(store.folder);
    EXPECT_EQ(folders, (std::vector<std::string>{Home() + "/.pki/nssdb", Home() + "/.local/share/pki/nssdb",
                                                 Home() + "/snap/chromium/current/.pki/nssdb",
                                                 Home() + "/.mozilla/firefox/abc.default-esr", "/srv/profiles/work"}));
    EXPECT_EQ(notes.size(), 3u);
    EXPECT_EQ(stores[3].lockFile, Home() + "/.mozilla/firefox/abc.default-esr/.parentlock");
    EXPECT_TRUE(stores[0].makeWhenMissing);
    EXPECT_FALSE(stores[3].makeWhenMissing);

    // A profiles.ini too large to be Firefox's is passed over with a note.
    home_.WriteFile("home/.mozilla/firefox/profiles.ini", std::string(100 * 1024, 'x'));
    notes.clear();
    EXPECT_EQ(FindNssStores(Home(), notes).size(), 3u);
    EXPECT_EQ(notes.size(), 1u);
}

TEST_F(NssStoresTest, TrustIsAddedOnceReplacesAnOlderAuthorityAndIsForgotten) {
    const std::string profile = AddFirefoxProfile("[Profile0]\nIsRelative=1\nPath=abc.default-esr\n");
    std::vector<std::string> notes;
    const std::vector<NssStore> stores = FindNssStores(Home(), notes);
    ASSERT_EQ(stores.size(), 3u);
    for (const NssStore& store : stores) {
        EXPECT_EQ(trust_.Trust(store, Authority("first"), AuthorityFile("first")).what, "trusted") << store.folder;
        EXPECT_EQ(Listed(store.folder), Authority("first")) << store.folder;
        const StoreOutcome again = trust_.Trust(store, Authority("first"), AuthorityFile("first"));
        EXPECT_EQ(again.what, "already trusted");
        EXPECT_TRUE(again.trusts);
        EXPECT_EQ(trust_.Trust(store, Authority("second"), AuthorityFile("second")).what,
                  "trusted (the older authority removed)");
        EXPECT_EQ(Listed(store.folder), Authority("second"));
        // The flags that make it an authority for web sites.
        const std::string all = dvtest::RunProcess({DVZEL_CERTUTIL_BINARY, "-L", "-d", "sql:" + store.folder}).out;
        EXPECT_NE(all.find(kNickname), std::string::npos);
        EXPECT_NE(all.find("C,,"), std::string::npos) << all;
    }
    EXPECT_EQ(StoreLine(trust_.Forget(stores[2])), "Trust store " + profile + ": removed");
    EXPECT_EQ(Listed(profile), "");
    EXPECT_EQ(trust_.Forget(stores[2]).what, "nothing to remove");
    // A Chromium store that was never made is not made to forget.
    fs::remove_all(Home() + "/.local/share/pki");
    EXPECT_EQ(trust_.Forget(stores[1]).what, "nothing to remove");
    EXPECT_FALSE(fs::exists(Home() + "/.local/share/pki/nssdb"));
}

TEST_F(NssStoresTest, ALockedOrDamagedStoreIsReportedAndLeftAsItIs) {
    const std::string profile = AddFirefoxProfile("[Profile0]\nIsRelative=1\nPath=abc.default-esr\n");
    std::vector<std::string> notes;
    const NssStore store = FindNssStores(Home(), notes).back();
    ASSERT_EQ(store.folder, profile);

    // The browser runs: it holds the profile's lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t browser = ::fork();
    if (browser == 0) {
        const int fd = ::open(store.lockFile.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ::fcntl(fd, F_SETLK, &lock);
        (void)!::write(ready[1], "1", 1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const StoreOutcome locked = trust_.Trust(store, Authority("first"), AuthorityFile("first"));
    EXPECT_EQ(locked.what, "skipped: locked (the browser is running); tried again at the next start");
    EXPECT_FALSE(locked.trusts);
    EXPECT_EQ(trust_.Forget(store).what, locked.what);
    ::kill(browser, SIGKILL);
    ::waitpid(browser, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(Listed(profile), "");

    // Damaged: not an NSS database at all, or a database whose pages are torn.
    const std::string database = profile + "/cert9.db";
    const std::string sqlite = home_.ReadFile("home/.mozilla/firefox/abc.default-esr/cert9.db");
    for (const std::string& damaged : {std::string(5000, '\x5a'), sqlite.substr(0, 100) + std::string(4000, '\xff')}) {
        fs::remove_all(profile);
        fs::create_directories(profile);
        home_.WriteFile("home/.mozilla/firefox/abc.default-esr/cert9.db", damaged);
        const StoreOutcome outcome = trust_.Trust(store, Authority("first"), AuthorityFile("first"));
        EXPECT_EQ(outcome.what.rfind("skipped: damaged", 0), 0u) << outcome.what;
        EXPECT_EQ(home_.ReadFile("home/.mozilla/firefox/abc.default-esr/cert9.db"), damaged);
        EXPECT_FALSE(fs::exists(profile + "/key4.db"));
    }
}

TEST_F(NssStoresTest, AProfileFolderThatIsGoneIsSkipped) {
    home_.WriteFile("home/.mozilla/firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=gone\n");
    std::vector<std::string> notes;
    const NssStore store = FindNssStores(Home(), notes).back();
    EXPECT_EQ(trust_.Trust(store, Authority("first"), AuthorityFile("first")).what,
              "skipped: the profile folder is missing");
    EXPECT_FALSE(fs::exists(Home() + "/.mozilla/firefox/gone"));
}

}  // namespace
