/*
 * Forks and executes the broker, then follows it by polling: its port with trial connections, its
 * end with non-blocking waits, and its output by rereading the two files. The settings given
 * beforehand are turned into environment, argument and descriptor lists in the parent, and the
 * child uses them between fork and exec. The methods share pid_, which is positive from a
 * successful fork until some wait has reaped the child and -1 otherwise, so no signal goes to a
 * pid that was already collected.
 */
#include "tests/support/broker_process.h"


#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace dvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Exit code 3 gives 3, while an end by SIGKILL (9) gives 128 + 9 = 137, as in a shell.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// The markers include the severity word, so a mere mention of a sanitizer does not count. An
// undefined-behaviour report is known by "runtime error:" alone.
bool HasSanitizerReport(const std::string& text) {
    // ThreadSanitizer reports a race or a lock-order inversion as a WARNING
    // and its own failures as a FATAL; both count.
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                               "WARNING: ThreadSanitizer", "FATAL: ThreadSanitizer"}) {
        if (text.find(marker) != std::string::npos) return true;
    }
    return false;
}

// A completed connect is the whole test, so whichever process listens on the port satisfies it,
// and that listener sees a connection that closes at once.
bool PortAcceptsConnections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

BrokerProcess::BrokerProcess(const TempPrefix& prefix, std::string program)
    : prefix_(prefix), program_(std::move(program)) {}

// The wait after SIGKILL blocks until the child is gone, so standard error is complete when it is
// searched for a report.
BrokerProcess::~BrokerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::string errors = Stderr();
    if (HasSanitizerReport(errors)) ADD_FAILURE() << "broker sanitizer report:\n" << errors;
}

bool BrokerProcess::Start(const std::vector<std::string>& extraEnvironment,
                          std::optional<DescriptorLimits> descriptorLimits) {
    const std::string out = prefix_.Path("broker.out");
    const std::string err = prefix_.Path("broker.err");

    std::vector<std::string> overrides = extraEnvironment;
    // Compares names up to and including '=': the 13 characters of "DVZEL_PREFIX=" do not match an
    // entry "DVZEL_PREFIX_OLD=x". Every override must contain '=', because npos + 1 wraps to 0 and
    // an empty comparison matches every entry.
    auto overridden = [&overrides](const std::string& entry) {
        for (const std::string& o : overrides) {
            if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) return true;
        }
        return false;
    };
    if (!overridden("DVZEL_PREFIX=")) overrides.push_back("DVZEL_PREFIX=" + prefix_.root());
    // A dispatcher installed on the machine is not the test's: the broker
    // listens itself unless the test names one.
    if (!overridden("DVZEL_DISPATCH_SOCKET=")) overrides.push_back("DVZEL_DISPATCH_SOCKET=");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(*entry)) environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    // LISTEN_PID is the child's own, written into room made here, so that
    // the child allocates nothing.
    std::string listenPid = "LISTEN_PID=" + std::string(20, '\0');
    if (!sockets_.empty()) {
        // Runs after the overrides are merged, so LISTEN_ entries from the caller go as well as
        // inherited ones, and only the values made here reach the broker.
        std::erase_if(environment, [](const std::string& entry) { return entry.rfind("LISTEN_", 0) == 0; });
        environment.push_back("LISTEN_FDS=" + std::to_string(sockets_.size()));
    }
    // These pointers lead into the strings' own buffers, so neither `environment` nor `listenPid`
    // may grow or move from here to execve.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    if (!sockets_.empty()) envp.push_back(listenPid.data());
    envp.push_back(nullptr);

    std::vector<std::string> command = {program_};
    command.insert(command.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    rlimit limits{};
    if (descriptorLimits) {
        limits.rlim_cur = static_cast<rlim_t>(descriptorLimits->soft);
        limits.rlim_max = static_cast<rlim_t>(descriptorLimits->hard);
    }
    // Taken before the fork, so that the child can later tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Setup failures in the child end it with 127. The parent does not see them in Start, only
        // as an early exit of the broker.
        if (descriptorLimits && setrlimit(RLIMIT_NOFILE, &limits) != 0) _exit(127);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // dup2 clears close-on-exec on its copy, so descriptors 1 and 2 survive execve while outFd
        // and errFd close.
        if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
        if (!sockets_.empty()) {
            constexpr std::size_t kMaxSockets = 8;
            int moved[kMaxSockets];
            if (sockets_.size() > kMaxSockets) _exit(127);
            // Out of the way first, so that no socket is overwritten by another.
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                // Takes the lowest free descriptor from 64 up, clear of the targets 3 to 10 that
                // eight sockets need. With a soft descriptor limit of 64 or less this fails and
                // the child exits with 127.
                moved[i] = fcntl(sockets_[i], F_DUPFD_CLOEXEC, 64);
                if (moved[i] < 0) _exit(127);
            }
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                if (dup2(moved[i], 3 + static_cast<int>(i)) < 0) _exit(127);
            }
            // 11 is the length of "LISTEN_PID=", so pid 4321 yields "LISTEN_PID=4321" in the room
            // reserved before the fork. execve keeps the pid, so the value still holds for the
            // broker.
            std::snprintf(listenPid.data() + 11, 20, "%d", static_cast<int>(getpid()));
        }
        // As another user the credentials change here rather than through
        // setpriv, because a change of user clears the parent-death signal,
        // which is set afterwards.
        if (user_) {
            // Groups change before the user, since giving up root first would take away the right
            // to change them.
            const gid_t group = static_cast<gid_t>(*user_);
            if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
                setresuid(*user_, *user_, *user_) != 0) {
                _exit(127);
            }
        }
        // A broker outlives no test: when the test process dies (a time-out
        // kill included), so does its broker, and the port is free again.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl would send no signal, but the child then has a new
        // parent and ends here.
        if (getppid() != parent) _exit(127);
        // execve does not search PATH, so program_ has to be a path to the file.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid_ > 0;
}

// A broker found dead is reaped here and its status dropped, so a later WaitForExit returns -1 at
// once.
bool BrokerProcess::WaitUntilListening(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (PortAcceptsConnections(kBrokerPort)) return true;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A time-out leaves pid_ set, so the wait can be repeated. Even a zero timeout checks once.
int BrokerProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return DecodeStatus(status);
        }
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Does not escalate to SIGKILL: a broker that outlasts the timeout stays running until another
// call or the destructor ends it.
int BrokerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return WaitForExit(timeout);
}

std::string BrokerProcess::Stdout() const { return prefix_.ReadFile("broker.out"); }

std::string BrokerProcess::Stderr() const { return prefix_.ReadFile("broker.err"); }

// Each round reads the whole file again, so text that arrived in several writes is still found.
bool BrokerProcess::WaitForFile(const std::string& file, const std::string& text,
                                std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (prefix_.ReadFile(file).find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool BrokerProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitForFile("broker.out", text, timeout);
}

bool BrokerProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitForFile("broker.err", text, timeout);
}

}  // namespace dvtest
