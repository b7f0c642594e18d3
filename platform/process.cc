#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/prefix.h"

// From linux/wait.h, whose other names clash with sys/wait.h.
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform {
namespace {

// How often a child without a pidfd is looked at while a stoppable wait runs.
constexpr std::chrono::milliseconds kEndedPollInterval{100};

// Passed to a child as the caller has them.
constexpr std::array<const char*, 3> kPassedVariables = {"PATH", "HOME", "LANG"};

// The sanitizers' run-time options, passed only by a sanitized build: its
// children (the same build's programs) are sanitized too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVZEL_PASS_SANITIZER_OPTIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVZEL_PASS_SANITIZER_OPTIONS 1
#endif
#endif
#ifdef DVZEL_PASS_SANITIZER_OPTIONS
constexpr std::array<const char*, 4> kSanitizerVariables = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                             "TSAN_OPTIONS"};
#else
constexpr std::array<const char*, 0> kSanitizerVariables = {};
#endif

// The child's whole environment, as "NAME=value" entries (see process.h).
std::vector<std::string> ChildEnvironment(std::string_view commandLine) {
    std::vector<std::string> entries;
    entries.push_back(std::string(kPrefixVariable) + "=" + PrefixRoot());
    entries.push_back(std::string(kCommandLineVariable) + "=" + std::string(commandLine));
    for (std::string& entry : InheritedEnvironment()) entries.push_back(std::move(entry));
    for (const char* name : kSanitizerVariables) {
        if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
    }
    return entries;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Closes every descriptor from 3 up except `keepA` and `keepB`. Only
// async-signal-safe calls: it runs in a child between fork and exec.
void CloseOtherDescriptors(int keepA, int keepB) {
    if (keepA > keepB) std::swap(keepA, keepB);
    unsigned next = 3;
    for (int keep : {keepA, keepB}) {
        if (keep < static_cast<int>(next)) continue;
        if (static_cast<unsigned>(keep) > next) ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
        next = static_cast<unsigned>(keep) + 1;
    }
    ::close_range(next, ~0U, 0);
}

// The child's side: never returns. Reports errno through `errorFd` when the
// program cannot be executed.
[[noreturn]] void ExecuteChild(int programFd, int errorFd, char* const argv[], char* const envp[]) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    CloseOtherDescriptors(programFd, errorFd);
    // The kernel hands a script's interpreter the script as /dev/fd/N, so
    // for a script the descriptor must stay open across the exec.
    char magic[2] = {};
    if (::pread(programFd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!') {
        ::fcntl(programFd, F_SETFD, 0);
    }
    ::fexecve(programFd, argv, envp);
    const int error = errno;
    while (::write(errorFd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

std::vector<std::string> InheritedEnvironment() {
    std::vector<std::string> entries;
    for (const char* name : kPassedVariables) {
        if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
    }
    return entries;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    if (std::all_of(line.begin(), line.end(), IsBlank)) return args;

    // The program: up to the closing quote, or up to the first blank.
    std::string program;
    if (line[0] == '"') {
        for (i = 1; i < n && line[i] != '"'; ++i) program += line[i];
        if (i < n) ++i;
    } else {
        for (; i < n && !IsBlank(line[i]); ++i) program += line[i];
    }
    args.push_back(std::move(program));

    while (i < n && IsBlank(line[i])) ++i;
    std::string current;
    bool started = false;
    std::size_t backslashes = 0;
    int quotes = 0;  // odd while inside quotes
    while (i < n) {
        const char c = line[i];
        if (IsBlank(c) && quotes == 0) {
            args.push_back(std::move(current));
            current.clear();
            started = false;
            backslashes = 0;
            while (i < n && IsBlank(line[i])) ++i;
            continue;
        }
        started = true;
        if (c == '\\') {
            current += c;
            ++backslashes;
            ++i;
            continue;
        }
        if (c != '"') {
            current += c;
            backslashes = 0;
            ++i;
            continue;
        }
        if (backslashes % 2 == 0) {
            current.erase(current.size() - backslashes / 2);
            ++quotes;
        } else {
            current.erase(current.size() - backslashes / 2 - 1);
            current += '"';
        }
        backslashes = 0;
        ++i;
        // Runs of quotes: every third one is a literal quote.
        while (i < n && line[i] == '"') {
            if (++quotes == 3) {
                current += '"';
                quotes = 0;
            }
            ++i;
        }
        if (quotes == 2) quotes = 0;
    }
    if (started) args.push_back(std::move(current));
    return args;
}

// ---------------------------------------------------------------------------

Result<void> ProgramFile::Open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return Error::LastErrno("cannot open " + path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::LastErrno("cannot examine " + path);
    if (!S_ISREG(info.st_mode)) return Error::FromErrno(EACCES, path + " is not a regular file");
    fd_ = std::move(fd);
    path_ = path;
    return {};
}

// ---------------------------------------------------------------------------

ChildProcess::~ChildProcess() {
    if (pid_ > 0) Detach();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0) Detach();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

std::optional<int> ChildProcess::Wait() {
    if (pid_ <= 0) return std::nullopt;
    siginfo_t info{};
    int result;
    do {
        result = pidfd_.is_open()
                     ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    pidfd_.reset();
    pid_ = -1;
    if (result != 0) return std::nullopt;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

void ChildProcess::WaitUntilEnded() {
    if (pid_ <= 0) return;
    siginfo_t info{};
    int result;
    do {
        result = pidfd_.is_open()
                     ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (result != 0 && errno == EINTR);
}

bool ChildProcess::WaitUntilEnded(const ManualResetEvent& stop) {
    if (pid_ <= 0) return true;
    for (;;) {
        siginfo_t info{};
        if (!pidfd_.is_open()) {
            // Nothing to poll: the child is looked at between waits for the stop.
            const int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
            if (result != 0 && errno == EINTR) continue;
            if (result != 0 || info.si_pid != 0) return true;
            if (stop.WaitFor(kEndedPollInterval)) return false;
            continue;
        }
        // A pidfd becomes readable when its process ends.
        pollfd entries[2] = {{pidfd_.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0) {
            // Out of memory for the poll, say: tried again after a pause.
            if (errno != EINTR && stop.WaitFor(kEndedPollInterval)) return false;
            continue;
        }
        if (entries[0].revents != 0) return true;
        if (entries[1].revents != 0) return false;
    }
}

void ChildProcess::Release() {
    pidfd_.reset();
    pid_ = -1;
}

void ChildProcess::Detach() {
    if (pid_ <= 0) return;
    try {
        std::thread([child = std::move(*this)]() mutable { child.Wait(); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays unreaped until the process ends.
        Release();
    }
}

Result<ChildProcess> StartProcess(const ProgramFile& program, std::string_view commandLine) {
    if (!program.is_open()) return Error::FromErrno(EBADF, "no program file is open");
    std::vector<std::string> args = SplitCommandLine(commandLine);
    if (args.empty()) return Error::FromErrno(EINVAL, "the command line names no program");

    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = ChildEnvironment(commandLine);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return Error::LastErrno("cannot make the start's error pipe");
    UniqueFd errorReader(errorPipe[0]);
    UniqueFd errorWriter(errorPipe[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(errorPipe[0]);
        ExecuteChild(program.fd(), errorPipe[1], argv.data(), envp.data());
    }
    const int forkError = errno;
    errorWriter.reset();
    if (pid < 0) return Error::FromErrno(forkError, "cannot fork");
    // The pipe closes without a word when the exec succeeded.
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(errorReader.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    errorReader.reset();
    if (got == static_cast<ssize_t>(sizeof childError)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error::FromErrno(childError != 0 ? childError : ENOEXEC, "cannot execute " + program.path());
    }
    ChildProcess child;
    child.pid_ = pid;
    // Without a pidfd (no descriptor left) the child is waited for by its pid.
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

std::optional<pid_t> ParentProcessOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
    // the fields are counted from the last ")".
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(end + 1));
    std::string state;
    long parent = 0;
    if (!(fields >> state >> parent) || parent < 0) return std::nullopt;
    return static_cast<pid_t>(parent);
}

}  // namespace platform
