// See cups_server.h.
#include "tests/support/cups_server.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/run_process.h"

extern char** environ;

namespace dvtest {
namespace {

namespace fs = std::filesystem;

// Absolute because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";

// The schemes lpadmin accepts only when a back end of that name exists.
constexpr const char* kBackEnds[] = {"usb",   "parallel", "serial",   "socket", "lpd",           "ipp",   "ipps",
                                     "http",  "https",    "cups-pdf", "cups-brf", "dnssd", "implicitclass", "bogus"};

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes. fs::permissions throws if the file could not be created.
void Write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// A socket file alone is not enough, since connect succeeds only while a process listens on it.
// The zeroed address keeps sun_path terminated after strncpy, which would cut an overlong path.
bool Answers(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A small printer description with A4 (595 by 842 points) as its one page size. `model` is pasted
// between double quotes unescaped, so it must not contain one.
std::string Ppd(const std::string& model) {
    return "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
           "*LanguageEncoding: ISOLatin1\n*PCFileName: \"TEST.PPD\"\n*Manufacturer: \"Test\"\n*Product: \"(Test)\"\n"
           "*ModelName: \"" + model + "\"\n*NickName: \"" + model + "\"\n*ShortNickName: \"Test\"\n"
           "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: False\n*DefaultColorSpace: Gray\n"
           "*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n"
           "*OpenUI *PageSize: PickOne\n*DefaultPageSize: A4\n*PageSize A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
           "*CloseUI: *PageSize\n*OpenUI *PageRegion: PickOne\n*DefaultPageRegion: A4\n"
           "*PageRegion A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageRegion\n"
           "*DefaultImageableArea: A4\n*ImageableArea A4: \"0 0 595 842\"\n*DefaultPaperDimension: A4\n"
           "*PaperDimension A4: \"595 842\"\n";
}

}  // namespace

// If the folder cannot be made, folder_ stays empty, which tells the destructor that there is
// nothing to remove.
CupsServer::CupsServer() {
    char pattern[] = "/tmp/dvcups-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    const fs::path root(folder_);
    for (const char* sub : {"conf", "spool/tmp", "cache", "state", "log", "bin/backend", "bin/filter", "ppd"}) {
        fs::create_directories(root / sub);
    }
    // The spool folder is reached by cupsd's unprivileged user too.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Mode 0750, because the stubs must be executable and Write's default of 0600 is not.
    const fs::perms program = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    for (const char* backEnd : kBackEnds) Write(root / "bin/backend" / backEnd, "#!/bin/sh\nexit 0\n", program);
    Write(root / "bin/filter/commandtops", "#!/bin/sh\nexit 0\n", program);
    socket_ = folder_ + "/cups.sock";
    // cupsd listens on this Unix socket alone and asks for no authentication, so lpadmin can add
    // queues without a password.
    Write(root / "conf/cupsd.conf",
          "Listen " + socket_ + "\nLogLevel warn\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n"
          "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
          "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    // Everything cupsd writes is directed into the test's folder, while DataDir still points at
    // the installed CUPS data. FileDevice permits queues with file: device URIs.
    Write(root / "conf/cups-files.conf",
          "ServerRoot " + folder_ + "/conf\nRequestRoot " + folder_ + "/spool\nTempDir " + folder_ +
              "/spool/tmp\nCacheDir " + folder_ + "/cache\nStateDir " + folder_ + "/state\nServerBin " + folder_ +
              "/bin\nDataDir /usr/share/cups\nAccessLog " + folder_ + "/log/access_log\nErrorLog " + folder_ +
              "/log/error_log\nPageLog " + folder_ + "/log/page_log\nFileDevice Yes\n");

    std::string conf = folder_ + "/conf/cupsd.conf";
    std::string files = folder_ + "/conf/cups-files.conf";
    std::string program_ = kCupsd;
    // In the foreground cupsd does not fork itself away, so the spawned pid is the server that
    // Stop signals and waits for.
    std::string foreground = "-f";
    std::string c = "-c";
    std::string s = "-s";
    char* argv[] = {program_.data(), foreground.data(), c.data(), conf.data(), s.data(), files.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened first and then duplicated, so both streams share one file offset
    // and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder_ + "/log/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, kCupsd, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return;
    pid_ = pid;
    // Up to 200 rounds of 25 ms, about 5 seconds plus the checks. A cupsd that exits early, for
    // instance over its configuration, ends the wait at once, and pid_ is cleared because the
    // child has been reaped.
    for (int i = 0; i < 200 && !Answers(socket_); ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A server that still does not answer is ended here, so it is not left running unusable.
    if (!Answers(socket_)) Stop();
}

CupsServer::~CupsServer() {
    // cupsd must be gone before its folder is removed, as it could still be writing there.
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

// Also includes cupsd's own output, which holds messages that never reached the error log. A file
// that cannot be opened contributes nothing.
std::string CupsServer::ErrorLog() const {
    std::ifstream in(folder_ + "/log/error_log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream out(folder_ + "/log/stdout");
    return text + std::string((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
}

// Returns "" on success, otherwise lpadmin's exit status and error text. The position of -E
// matters: after -p it enables the queue and accepts jobs, while before it would ask for
// encryption.
std::string CupsServer::AddQueue(const std::string& name, const std::string& deviceUri,
                                 const std::string& makeAndModel) {
    std::vector<std::string> argv = {kLpadmin, "-h", socket_, "-p", name, "-v", deviceUri, "-E"};
    // Without a model the queue is raw, and with one it gets a generated description carrying that
    // model name.
    if (makeAndModel.empty()) {
        argv.insert(argv.end(), {"-m", "raw"});
    } else {
        // Named after the test process, so each call overwrites the file of the one before. That
        // works because RunProcess has returned lpadmin's result by then.
        const std::string ppd = folder_ + "/ppd/" + std::to_string(::getpid()) + ".ppd";
        Write(ppd, Ppd(makeAndModel));
        argv.insert(argv.end(), {"-P", ppd});
    }
    const ProcessResult result = RunProcess(argv);
    return result.status == 0 ? "" : "lpadmin " + name + " exited " + std::to_string(result.status) + ": " + result.errors;
}

// Does nothing once pid_ is cleared, so the destructor may call it again after a failed start.
// cupsd gets about 5 seconds to end after SIGTERM, then is killed and reaped with a blocking wait.
void CupsServer::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The environment belongs to the whole process, so overlapping settings must end in reverse order
// for the first value to return.
PrintServerSetting::PrintServerSetting(const std::string& server) {
    if (const char* old = std::getenv("CUPS_SERVER")) previous_ = old;
    ::setenv("CUPS_SERVER", server.c_str(), 1);
}

// An unset variable is kept apart from an empty one: it is removed again rather than set to "".
PrintServerSetting::~PrintServerSetting() {
    if (previous_) {
        ::setenv("CUPS_SERVER", previous_->c_str(), 1);
    } else {
        ::unsetenv("CUPS_SERVER");
    }
}

}  // namespace dvtest
