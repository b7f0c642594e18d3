// `dvzel-dev prefix`, run as a real process: the layout it makes, that a
// second run keeps what it does not own, and the DbgLog section it writes.
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/codec/test_bytes.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using codectest::ReadWholeFile;
using codectest::SecretPath;

// Lays out prefixes in temporary folders and inspects the tree left behind: folders, modes, the
// registry text files and the PEM file of trust roots. RunDev reduces a run to its exit status,
// where 0 is success, 1 a failure while working and 2 a bad command line. Several tests run the
// command again on the same folder, because a rerun must keep foreign content and replace the
// tool's own entries without doubling them.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// Runs dvzel-dev with the build's secrets and `args`; its exit status.
int RunDev(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    return dvtest::RunProcess(argv).status;
}

// The effective user id decides, and USER serves only when that id has no password entry. The name
// must match the folder the tool makes under drive_c/users.
std::string Login() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : std::getenv("USER");
}

// lstat looks at the path itself and does not follow a link. A missing path gives 0, which matches
// none of the modes expected here.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". The part must not be empty.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(DvzelDevPrefix, LaysOutTheEmulatedSystem) {
    dvtest::TempPrefix prefix;
    const std::string dir = prefix.Path("sys");
    ASSERT_EQ(RunDev({"prefix", dir}), 0);

    const std::string user = "drive_c/users/" + Login() + "/AppData/";
    const std::vector<std::string> folders = {"drive_c/ProgramData", "drive_c/Program Files",
                                              "drive_c/windows/system32", user + "Roaming", user + "Local",
                                              "pipe", "trust"};
    for (const std::string& folder : folders) {
        EXPECT_TRUE(fs::is_directory(dir + "/" + folder)) << folder;
    }
    EXPECT_EQ(ModeOf(dir + "/pipe"), 0700u);
    EXPECT_EQ(ReadWholeFile(dir + "/trust/roots.pem"), ReadWholeFile(SecretPath("codesign-root.crt")));
    for (const char* hive : {"/system.reg", "/user.reg"}) {
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(ReadWholeFile(dir + hive).rfind(kHeader, 0), 0u) << hive;
        // Without --dbglog the tool must not write a value of its own accord.
        EXPECT_EQ(ReadWholeFile(dir + hive).find("DbgLog"), std::string::npos) << hive;
    }
}

TEST(DvzelDevPrefix, RerunKeepsForeignFilesAndReplacesTheDebugSection) {
    dvtest::TempPrefix prefix;
    const std::string dir = prefix.root();
    // The level is given in decimal here, 31 being 0x1f, and in hexadecimal further down; the
    // registry text holds eight hex digits in both cases.
    ASSERT_EQ(RunDev({"prefix", dir, "--dbglog", "31"}), 0);
    const std::string first = ReadWholeFile(dir + "/user.reg");
    EXPECT_NE(first.find("[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]\r\n\"DbgLog\"=dword:0000001f"),
              std::string::npos)
        << first;

    // Files the tool does not own, and a hive with a section of someone else's
    // after the broker's, and a repeat of the broker's in other letter case.
    prefix.WriteFile("drive_c/ProgramData/Dovrane/keep.txt", "mine");
    const std::string system = std::string(kHeader) + "\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n\"A\"=\"b\"\r\n";
    prefix.WriteFile("system.reg", system);
    // Registry key names ignore letter case, so the last section names the broker's key again and
    // must go, along with its Extra value. The Other section stands between the two and must
    // survive.
    prefix.WriteFile("user.reg", first + "\r\n[HKEY_CURRENT_USER\\Other]\r\n\"Keep\"=dword:00000001\r\n"
                                         "\r\n[hkey_current_user\\software\\dovrane\\dvzelbroker\\debug]\r\n"
                                         "\"DbgLog\"=dword:00000002\r\n\"Extra\"=dword:00000003\r\n");
    const std::string extraRoot = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    // The file now lacks the tool's own root, so the rerun has to append it behind the foreign
    // one.
    prefix.WriteFile("trust/roots.pem", extraRoot);
    // Loosened on purpose: the rerun must restore the mode of a folder that already exists, not
    // just set it on creation.
    chmod((dir + "/pipe").c_str(), 0755);

    ASSERT_EQ(RunDev({"prefix", dir, "--dbglog", "0x10000"}), 0);
    EXPECT_EQ(prefix.ReadFile("drive_c/ProgramData/Dovrane/keep.txt"), "mine");
    EXPECT_EQ(prefix.ReadFile("system.reg"), system);
    EXPECT_EQ(ModeOf(dir + "/pipe"), 0700u);
    EXPECT_EQ(prefix.ReadFile("trust/roots.pem"), extraRoot + ReadWholeFile(SecretPath("codesign-root.crt")));

    const std::string user = prefix.ReadFile("user.reg");
    // A single match shows both that the old value was replaced and that the repeated section is
    // gone.
    EXPECT_EQ(Occurrences(user, "DbgLog"), 1u) << user;
    EXPECT_EQ(user.find("Extra"), std::string::npos) << "a repeated Debug section was kept";
    EXPECT_NE(user.find("\"DbgLog\"=dword:00010000\r\n"), std::string::npos) << user;
    EXPECT_NE(user.find("[HKEY_CURRENT_USER\\Other]\r\n\"Keep\"=dword:00000001"), std::string::npos) << user;

    // A third run changes nothing.
    ASSERT_EQ(RunDev({"prefix", dir, "--dbglog", "0x10000"}), 0);
    EXPECT_EQ(prefix.ReadFile("user.reg"), user);
    EXPECT_EQ(prefix.ReadFile("trust/roots.pem"), extraRoot + ReadWholeFile(SecretPath("codesign-root.crt")));
}

TEST(DvzelDevPrefix, PrintersAreInstalledOnce) {
    dvtest::TempPrefix prefix;
    const std::string dir = prefix.root();
    // Any file stands in for the library: the tool only copies it.
    prefix.WriteFile("library.so", "not really a library");
    // The second run would double the counts below if entries were appended without looking for
    // existing ones.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(RunDev({"prefix", dir, "--dbglog", "3", "--printers", prefix.Path("library.so")}), 0);
    }
    EXPECT_EQ(prefix.ReadFile("drive_c/Program Files/Dovrane/ZelBroker/util/DvPrtCheck_Broker.dll"),
              "not really a library");
    // The closing backslash limits the count to keys below Printers, leaving out the parent key
    // itself.
    EXPECT_EQ(Occurrences(prefix.ReadFile("system.reg"), "\\Control\\Print\\Printers\\"), 3u);
    const std::string user = prefix.ReadFile("user.reg");
    EXPECT_EQ(Occurrences(user, "\\Printers\\Connections\\"), 1u) << user;
    EXPECT_EQ(Occurrences(user, "DbgLog"), 1u) << user;
    EXPECT_FALSE(prefix.ReadFile("drive_c/ProgramData/Dovrane/PrtDAT/printers.dat").empty());

    // The command line is well formed here and only the file is missing, hence 1 and not 2.
    EXPECT_EQ(RunDev({"prefix", dir, "--printers", prefix.Path("missing.so")}), 1);
}

TEST(DvzelDevPrefix, RefusesBadArguments) {
    dvtest::TempPrefix prefix;
    // 0x100000000 is 2^32, one more than a dword can hold.
    const std::vector<std::vector<std::string>> cases = {
        {"prefix"},
        {"prefix", prefix.root(), "--dbglog"},
        {"prefix", prefix.root(), "--dbglog", "x1"},
        {"prefix", prefix.root(), "--dbglog", "0x100000000"},
        {"prefix", prefix.root(), "extra"},
        {"no-such-command"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(RunDev(args), 2) << args.back();
    }
    // Arguments are refused before anything is laid out, so not even a hive may exist by now.
    EXPECT_FALSE(fs::exists(prefix.Path("user.reg")));
    EXPECT_EQ(RunDev({"--help"}), 0);

    // Without the code-signing root there are no trust roots to lay out.
    EXPECT_EQ(RunDev({"--secrets", prefix.Path("no-secrets"), "prefix", prefix.root()}), 1);
}

}  // namespace
