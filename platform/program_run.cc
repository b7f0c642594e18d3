/*
 * Runs a program to its end under a time limit and gathers its standard output and error as one
 * capped text; it also looks up bare names on PATH. RunProgram spawns the child with a pipe as its
 * output, reads until end of file or the deadline, and then reaps the child on either path. The
 * lookup gives an absolute path, the form RunProgram demands.
 */
#include "platform/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// The pointers borrow the texts' own storage, so `texts` must stay alive and unchanged while they
// are used. The closing null marks the end for exec.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Clamped at 0 because poll takes a negative timeout as no limit at all.
std::int64_t RemainingMillis(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left.count() : 0;
}

// Reaps the child. A death by signal gives 128 plus its number, so SIGKILL (9) reads as 137; -1
// means the wait itself failed.
int WaitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Result<ProgramOutcome> RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds timeout, std::size_t maxOutputBytes) {
    if (program.empty() || program[0] != '/') return Error::FromErrno(EINVAL, "not an absolute path: " + program);
    std::vector<std::string> argvTexts = {program};
    argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = InheritedEnvironment();
    std::vector<char*> argv = Pointers(argvTexts);
    std::vector<char*> envp = Pointers(environment);

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return Error::LastErrno("cannot make a pipe for " + program);
    UniqueFd reader(pipeEnds[0]);
    UniqueFd writer(pipeEnds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order: the pipe must be copied to 1 and 2 before everything from 3
    // up is closed. The copies don't inherit close-on-exec.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored SIGPIPE would otherwise stay ignored across the exec.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return Error::FromErrno(spawned, "cannot start " + program);
    // While this process holds a write end, the read below would never see end of file.
    writer.reset();

    ProgramOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        pollfd watched{reader.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(RemainingMillis(deadline)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // every writer has gone: the child has ended or closed its output
        // Output past the cap is still read but dropped, so the child doesn't block on a full
        // pipe. With a cap of 5000 and 4096 bytes held, the next 4096 add only 904.
        const std::size_t room = maxOutputBytes - std::min(maxOutputBytes, outcome.output.size());
        outcome.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    // Killed before the wait, which has no time limit of its own.
    if (timedOut) ::kill(pid, SIGKILL);
    outcome.exitCode = WaitForExit(pid);
    if (timedOut) return Error::FromErrno(ETIMEDOUT, program + " did not end in time");
    return outcome;
}

std::optional<std::string> FindProgramOnPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // Empty and relative entries are skipped, so the answer doesn't depend on the current
        // folder.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace platform
