// The Debian package end to end: the package is built with CPack from this
// build, unpacked with dpkg-deb into a temporary root, and the broker in it is
// started as a user's session would start it (no DVZEL_PREFIX, a HOME without
// a prefix). Its first start lays out $HOME/.dvzel and serves a whole
// session; a later start leaves that prefix as it is and fills in only what
// went missing; a prefix that another user could change is refused. The
// dispatcher of the package, given its sockets as its socket unit would give
// them, hands the user's pages to the packaged broker, which registers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/session/legacy_commands.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/broker_process.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/user_socket.h"
#include "tests/support/wss_client.h"
#include "platform/descriptor_passing.h"
#include "platform/listening_sockets.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kLibraryInPrefix = "drive_c/Program Files/Dovrane/ZelBroker/util/DvPrtCheck_Broker.dll";
const std::string kCreatedLine = "Prefix: created ";

// The package built and unpacked once for all tests: <root>/usr/... as the
// package installs it.
class Package {
public:
    static const Package& Get() {
        static const Package* package = new Package();
        return *package;
    }
    std::string Broker() const { return root_.Path("root/usr/bin/dvzel-broker"); }
    std::string Library() const { return root_.Path("root/" DVZEL_PACKAGE_LIBRARY); }
    std::string Root() const { return root_.Path("root"); }
    // The package's control files (postinst, ...), unpacked beside the root.
    std::string Control(const std::string& name) const { return root_.Path("control/" + name); }
    const std::string& error() const { return error_; }

private:
    Package() {
        // Readable by every user, as installed files are: the dispatcher
        // runs as a user of its own.
        fs::permissions(root_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        const ProcessResult built =
            RunProcess({DVZEL_CPACK_BINARY, "--config", DVZEL_CPACK_CONFIG, "-B", root_.Path("out")});
        if (built.status != 0) {
            error_ = "cpack failed:\n" + built.out + built.errors;
            return;
        }
        std::string deb;
        for (const auto& entry : fs::directory_iterator(root_.Path("out"))) {
            if (entry.path().extension() == ".deb") deb = entry.path().string();
        }
        const ProcessResult unpacked = RunProcess({DVZEL_DPKG_DEB_BINARY, "-x", deb, Root()});
        if (deb.empty() || unpacked.status != 0) error_ = "dpkg-deb -x failed: " + deb + "\n" + unpacked.errors;
        const ProcessResult control = RunProcess({DVZEL_DPKG_DEB_BINARY, "-e", deb, root_.Path("control")});
        if (control.status != 0) error_ += "dpkg-deb -e failed: " + control.errors;
    }
    TempPrefix root_;  // not a prefix: a folder of its own under /tmp
    std::string error_;
};

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// What a start of the packaged broker left: its exit (0 when it served and
// stopped on SIGTERM) and its standard error's lines.
struct StartOutcome {
    int exitCode = -1;
    bool listened = false;
    std::vector<std::string> lines;
    std::vector<std::string> Created() const {
        std::vector<std::string> created;
        for (const std::string& line : lines) {
            if (line.rfind(kCreatedLine, 0) == 0) created.push_back(line.substr(kCreatedLine.size()));
        }
        return created;
    }
};

// Each test's user: a home folder without a prefix, and the broker's output
// files beside it.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Package::Get().error(), "");
        ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
        fs::create_directory(home_.Path("home"));
        fs::permissions(home_.Path("home"), fs::perms::owner_all);
    }

    std::string Prefix() const { return home_.Path("home/.dvzel"); }
    std::string InPrefix(const std::string& relative) const { return Prefix() + "/" + relative; }

    // Starts the packaged broker. One that should serve is awaited on its
    // port, given `session` and stopped with SIGTERM; one that should refuse
    // its prefix is awaited until it ends.
    StartOutcome Start(const std::function<void()>& session = [] {}, bool serves = true) {
        BrokerProcess broker(home_, Package::Get().Broker());
        StartOutcome outcome;
        EXPECT_TRUE(broker.Start({"DVZEL_PREFIX=", "HOME=" + home_.Path("home")}));
        if (serves) {
            outcome.listened = broker.WaitUntilListening();
            if (outcome.listened) {
                session();
                outcome.exitCode = broker.Stop(SIGTERM);
            }
        } else {
            outcome.exitCode = broker.WaitForExit(std::chrono::seconds(20));
            outcome.listened = PortAcceptsConnections(kBrokerPort);
        }
        std::istringstream errors(broker.Stderr());
        for (std::string line; std::getline(errors, line);) outcome.lines.push_back(line);
        return outcome;
    }
    StartOutcome StartRefused() { return Start([] {}, false); }

    // A whole page session: token, an upload, and a printer list through the
    // printer-check library that the first start linked into the prefix
    // (AddPrinter() first).
    void WholeSession() {
        WssClient client;
        // The installed broker serves the certificate of this user's own
        // authority, made on its first start.
        client.TrustAuthoritiesOf(InPrefix("tls/authority.pem"));
        OpenSession(client);
        const std::string data = "%PDF-1.4 a document for the packaged broker\n";
        const std::string local = UploadFile(client, "doc.pdf", data);
        EXPECT_EQ(ReadWholeFile(local), data);
        const json printers = json::parse(
            RunCommand(client, {{"funType", "getPrintInfo"},
                                {"printInfo",
                                 {{"csidl", 35}, {"addPath", Encrypt("Dovrane\\PrtDAT")}, {"name", Encrypt("printers.dat")},
                                  {"supportRange", 2}}}}),
            nullptr, false);
        EXPECT_EQ(printers.value("errCode", -1), 0) << printers;
        EXPECT_EQ(printers.value("printResult", ""), Base64("Office^Acme Laser 7^USB001^0^0^NULL|")) << printers;
        EXPECT_EQ(RunCommand(client, {{"funType", "getUseWebSocket"}}), R"({"errCode":0,"useWebSocket":0})");
    }

    // A printer in the laid-out prefix's system hive and the data file that
    // knows its model, for a page's getPrintInfo.
    void AddPrinter() {
        std::ofstream(InPrefix("system.reg"), std::ios::app)
            << "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Print\\Printers\\Office]\r\n"
               "\"Printer Driver\"=\"Acme Laser 7\"\r\n\"Port\"=\"USB001\"\r\n";
        fs::create_directories(InPrefix("drive_c/ProgramData/Dovrane/PrtDAT"));
        const ProcessResult made = RunProcess({DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "datfile",
                                               InPrefix("drive_c/ProgramData/Dovrane/PrtDAT/printers.dat"), "ACMELASER7"});
        ASSERT_EQ(made.status, 0) << made.errors;
    }

    // Lays out a prefix with a first start.
    void LayOut() {
        const StartOutcome first = Start();
        ASSERT_TRUE(first.listened);
        ASSERT_EQ(first.exitCode, 0);
    }

    TempPrefix home_;  // a folder of its own; the broker's prefix is home/.dvzel
};

TEST_F(PackageTest, FirstStartLaysOutTheMissingPrefixAndServesAWholeSession) {
    StartOutcome first = Start([this] {
        AddPrinter();
        WholeSession();
    });
    ASSERT_TRUE(first.listened) << ::testing::PrintToString(first.lines);
    EXPECT_EQ(first.exitCode, 0);

    // Every folder is owner-only, the hives empty, the roots the package's,
    // the library a link to the installed one; each is logged once.
    const std::vector<std::string> created = first.Created();
    const std::set<std::string> createdSet(created.begin(), created.end());
    EXPECT_EQ(createdSet.size(), created.size());
    for (const std::string& folder :
         {std::string(""), std::string("drive_c"), std::string("drive_c/ProgramData"),
          std::string("drive_c/Program Files/Dovrane/ZelBroker/util"), std::string("drive_c/windows/system32"),
          std::string("drive_c/users"), std::string("pipe"), std::string("trust")}) {
        const std::string path = folder.empty() ? Prefix() : InPrefix(folder);
        EXPECT_TRUE(createdSet.count(path)) << path;
        EXPECT_EQ(ModeOf(path), 0700u) << path;
    }
    for (const char* file : {"user.reg", "system.reg", "trust/roots.pem"}) {
        EXPECT_TRUE(createdSet.count(InPrefix(file))) << file;
        EXPECT_EQ(ModeOf(InPrefix(file)), 0600u) << file;
    }
    EXPECT_EQ(ReadWholeFile(InPrefix("user.reg")), "Windows Registry Editor Version 5.00\r\n");
    EXPECT_EQ(ReadWholeFile(InPrefix("trust/roots.pem")),
              ReadWholeFile(Package::Get().Root() + "/usr/share/dvzel-broker/roots.pem"));
    EXPECT_EQ(ReadWholeFile(InPrefix("trust/roots.pem")),
              ReadWholeFile(std::string(DVZEL_TEST_SECRETS_DIR) + "/codesign-root.crt"));
    ASSERT_TRUE(fs::is_symlink(InPrefix(kLibraryInPrefix)));
    EXPECT_EQ(fs::read_symlink(InPrefix(kLibraryInPrefix)).string(), Package::Get().Library());
    EXPECT_TRUE(createdSet.count(InPrefix(kLibraryInPrefix)));
}

// A prefix of the user's own, changed by the user and partly removed: a later
// start writes nothing that exists (contents, modes, link targets) and
// creates exactly what is missing.
TEST_F(PackageTest, LaterStartsKeepWhatExistsAndFillInOnlyWhatIsMissing) {
    ASSERT_NO_FATAL_FAILURE(LayOut());
    const std::string userReg =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]\r\n"
        "\"DbgLog\"=dword:00000001\r\n";
    {
        std::ofstream(InPrefix("user.reg"), std::ios::trunc) << userReg;
        std::ofstream(InPrefix("trust/roots.pem"), std::ios::app) << "# the user's own addition\n";
    }
    fs::permissions(InPrefix("drive_c/windows"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::permissions(InPrefix("user.reg"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::string roots = ReadWholeFile(InPrefix("trust/roots.pem"));
    const std::string systemReg = ReadWholeFile(InPrefix("system.reg"));

    const StartOutcome again = Start();
    EXPECT_TRUE(again.listened) << ::testing::PrintToString(again.lines);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.Created(), std::vector<std::string>());
    EXPECT_EQ(ReadWholeFile(InPrefix("user.reg")), userReg);
    EXPECT_EQ(ReadWholeFile(InPrefix("trust/roots.pem")), roots);
    EXPECT_EQ(ReadWholeFile(InPrefix("system.reg")), systemReg);
    EXPECT_EQ(ModeOf(InPrefix("drive_c/windows")), 0750u);
    EXPECT_EQ(ModeOf(InPrefix("user.reg")), 0640u);

    // Partly missing: the roots, the library link and a folder go; only they
    // come back, the rest is as the user left it.
    fs::remove(InPrefix("trust/roots.pem"));
    fs::remove(InPrefix(kLibraryInPrefix));
    fs::remove_all(InPrefix("drive_c/windows/system32"));
    const StartOutcome filled = Start([this] {
        AddPrinter();
        WholeSession();
    });
    EXPECT_TRUE(filled.listened) << ::testing::PrintToString(filled.lines);
    EXPECT_EQ(filled.exitCode, 0);
    EXPECT_EQ(filled.Created(), (std::vector<std::string>{InPrefix("drive_c/windows/system32"),
                                                          InPrefix("trust/roots.pem"), InPrefix(kLibraryInPrefix)}));
    EXPECT_EQ(ReadWholeFile(InPrefix("user.reg")), userReg);
    EXPECT_EQ(ModeOf(InPrefix("drive_c/windows")), 0750u);
    EXPECT_EQ(fs::read_symlink(InPrefix(kLibraryInPrefix)).string(), Package::Get().Library());
}

// A prefix that another user could change is refused before anything is read
// or made: exit code 1, one line naming the place, the port never opened, and
// the offending entry left exactly as it was. The printer-check library's
// link counts as changeable when what it points to does.
TEST_F(PackageTest, PrefixOthersCouldChangeIsRefused) {
    struct Case {
        const char* label;
        std::string relative;  // "" is the prefix folder
        std::function<void(const std::string& path)> spoil;
        std::string says;
        bool needsRoot = false;
    };
    const auto chmodTo = [](mode_t mode) {
        return [mode](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; };
    };
    // Replaces the library's link with one to a fresh file (a folder when
    // `mode` has the search bit) of `mode` and `owner`.
    const auto relinkTo = [](const std::string& target, mode_t mode, uid_t owner = ::geteuid()) {
        return [target, mode, owner](const std::string& path) {
            fs::remove_all(target);
            if ((mode & S_IXUSR) != 0) {
                fs::create_directory(target);
            } else {
                fs::copy_file(Package::Get().Library(), target);
            }
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            ASSERT_EQ(::chown(target.c_str(), owner, owner), 0);
            fs::remove(path);
            fs::create_symlink(target, path);
        };
    };
    const std::vector<Case> cases = {
        {"world-writable prefix folder", "", chmodTo(0777), "can be written by other users (mode 0777)"},
        {"world-writable folder inside", "drive_c/ProgramData", chmodTo(01777), "can be written by other users (mode 1777)"},
        {"group-writable trust folder", "trust", chmodTo(0770), "can be written by other users (mode 0770)"},
        {"world-writable hive", "user.reg", chmodTo(0666), "can be written by other users (mode 0666)"},
        {"trust roots replaced by a link", "trust/roots.pem",
         [](const std::string& path) {
             fs::remove(path);
             fs::create_symlink("/etc/hostname", path);
         },
         "is a symbolic link"},
        {"folder of another user", "drive_c",
         [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0); }, "belongs to another user",
         true},
        {"library linked to a folder", kLibraryInPrefix, relinkTo(home_.Path("folder.dll"), 0700),
         "points to " + home_.Path("folder.dll") + ", which is not a regular file"},
        {"library linked to another user's file", kLibraryInPrefix, relinkTo(home_.Path("other.dll"), 0644, 65534),
         "points to " + home_.Path("other.dll") + ", which belongs to another user (uid 65534)", true},
        {"library linked to a group-writable file", kLibraryInPrefix, relinkTo(home_.Path("group.dll"), 0664),
         "points to " + home_.Path("group.dll") + ", which can be written by other users (mode 0664)"},
        {"library linked to a world-writable file", kLibraryInPrefix, relinkTo(home_.Path("world.dll"), 0646),
         "points to " + home_.Path("world.dll") + ", which can be written by other users (mode 0646)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
        fs::remove_all(Prefix());
        ASSERT_NO_FATAL_FAILURE(LayOut());
        const std::string path = c.relative.empty() ? Prefix() : InPrefix(c.relative);
        c.spoil(path);
        const mode_t spoiledMode = ModeOf(path);
        fs::remove(InPrefix("system.reg"));  // missing: must not be made either

        const StartOutcome refused = StartRefused();
        EXPECT_FALSE(refused.listened);
        EXPECT_EQ(refused.exitCode, 1);
        ASSERT_EQ(refused.lines.size(), 1u) << ::testing::PrintToString(refused.lines);
        EXPECT_EQ(refused.lines[0].rfind("Prefix refused: " + path + " ", 0), 0u) << refused.lines[0];
        EXPECT_NE(refused.lines[0].find(c.says), std::string::npos) << refused.lines[0];
        EXPECT_EQ(ModeOf(path), spoiledMode);
        EXPECT_FALSE(fs::exists(InPrefix("system.reg")));
        if (c.needsRoot) {
            ASSERT_EQ(::lchown(path.c_str(), ::geteuid(), ::getegid()), 0);
        }
    }
}

// A first start does not link to an installed library that others could
// change: the start is refused with the link's one line, and no link made.
TEST_F(PackageTest, FirstStartRefusesToLinkAnInstalledLibraryOthersCouldChange) {
    const std::string library = Package::Get().Library();
    const mode_t installedMode = ModeOf(library);
    ASSERT_EQ(::chmod(library.c_str(), 0666), 0);
    const StartOutcome refused = StartRefused();
    ASSERT_EQ(::chmod(library.c_str(), installedMode), 0);

    EXPECT_FALSE(refused.listened);
    EXPECT_EQ(refused.exitCode, 1);
    ASSERT_FALSE(refused.lines.empty());
    EXPECT_EQ(refused.lines.back(), "Prefix refused: " + InPrefix(kLibraryInPrefix) + " points to " + library +
                                        ", which can be written by other users (mode 0666); the broker does not start");
    EXPECT_FALSE(fs::is_symlink(InPrefix(kLibraryInPrefix)));
}

// The system units as the package installs them: the socket unit holds the
// port and the registration socket where the broker looks for it, and is
// enabled by the maintainer scripts; then the packaged dispatcher, given
// those two sockets as systemd gives them, runs as a user of its own and
// hands this user's whole session to the packaged broker, which registered;
// another user's client is closed.
TEST_F(PackageTest, TheDispatcherOfItsSocketUnitHandsTheUsersPagesToItsBroker) {
    const std::string systemUnits = Package::Get().Root() + "/usr/lib/systemd/system/";
    const std::string socketUnit = ReadWholeFile(systemUnits + "dvzel-dispatch.socket");
    EXPECT_NE(socketUnit.find("\nListenStream=127.0.0.1:19877\n"), std::string::npos) << socketUnit;
    EXPECT_NE(socketUnit.find("\nListenSequentialPacket=" DVZEL_DISPATCH_SOCKET_PATH "\n"), std::string::npos);
    EXPECT_NE(socketUnit.find("\nWantedBy=sockets.target\n"), std::string::npos);
    const std::string serviceUnit = ReadWholeFile(systemUnits + "dvzel-dispatch.service");
    EXPECT_NE(serviceUnit.find("\nExecStart=/usr/bin/dvzel-dispatch\n"), std::string::npos) << serviceUnit;
    EXPECT_NE(serviceUnit.find("\nDynamicUser=yes\n"), std::string::npos);
    EXPECT_NE(ReadWholeFile(Package::Get().Control("postinst")).find("deb-systemd-helper enable 'dvzel-dispatch.socket'"),
              std::string::npos);
    EXPECT_NE(ReadWholeFile(Package::Get().Control("postrm")).find("deb-systemd-helper purge 'dvzel-dispatch.socket'"),
              std::string::npos);

    LayOut();
    AddPrinter();
    const std::string socketPath = home_.Path("dispatch.sock");
    TempPrefix dispatcherFiles;
    BrokerProcess dispatcher(dispatcherFiles, Package::Get().Root() + "/usr/bin/dvzel-dispatch");
    {
        platform::Result<platform::UniqueFd> port = platform::ListenLoopbackTcp(kBrokerPort);
        platform::Result<platform::UniqueFd> registrations = platform::ListenPacketSocket(socketPath);
        ASSERT_TRUE(port && registrations);
        dispatcher.PassSockets({port->get(), registrations->get()});
        dispatcher.RunAs(61000);
        ASSERT_TRUE(dispatcher.Start());
        ASSERT_TRUE(dispatcher.WaitForStderr("dvzel-dispatch: serving", std::chrono::seconds(10))) << dispatcher.Stderr();
    }
    BrokerProcess broker(home_, Package::Get().Broker());
    ASSERT_TRUE(broker.Start({"DVZEL_PREFIX=", "HOME=" + home_.Path("home"), "DVZEL_DISPATCH_SOCKET=" + socketPath}));
    ASSERT_TRUE(broker.WaitForStderr("DvZelBroker serving: registered with the dispatcher at " + socketPath,
                                     std::chrono::seconds(10)))
        << broker.Stderr();
    WholeSession();
    platform::UniqueFd other = ConnectAsUser(65534);
    ASSERT_TRUE(other.is_open());
    char byte = 0;
    EXPECT_LE(recv(other.get(), &byte, 1, 0), 0) << "another user's client was served";
    EXPECT_EQ(broker.Stop(SIGTERM), 0);
    EXPECT_NE(broker.Stderr().find("DvZelBroker stopped"), std::string::npos);
    EXPECT_EQ(dispatcher.Stop(SIGTERM), 0) << dispatcher.Stderr();
}

}  // namespace
}  // namespace dvtest
