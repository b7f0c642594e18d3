/*
 * Runs a program to its end and returns its exit status and both output streams. Each stream goes
 * to an unlinked temporary file, which is read only after the child has been waited for. With
 * files instead of pipes, a child with much output cannot block on a full pipe while the parent
 * waits.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.h"

extern char** environ;

namespace dvtest {
namespace {

// A temporary file that is gone when the object is.
class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/dvz-proc.XXXXXX";
        fd_.reset(mkstemp(name));
        // The open descriptor keeps the data alive; the name is no longer needed.
        if (fd_.is_open()) unlink(name);
    }

    int fd() const { return fd_.get(); }

    std::string Content() const {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            // The child's duplicated descriptor shares this file offset, which its writes have
            // moved, so reading uses explicit positions from 0.
            const ssize_t n = pread(fd_.get(), buffer, sizeof buffer, at);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

private:
    platform::UniqueFd fd_;
};

}  // namespace

ProcessResult RunProcess(std::vector<std::string> argv) {
    ProcessResult result;
    TempFile out;
    TempFile errors;
    if (argv.empty() || out.fd() < 0 || errors.fd() < 0) return result;

    std::vector<char*> pointers;
    // These point into argv's own strings, which must stay unchanged until the spawn.
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.fd(), STDERR_FILENO);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) {
        int status = 0;
        // A child ended by a signal keeps the status at -1.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    }
    result.out = out.Content();
    result.errors = errors.Content();
    return result;
}

}  // namespace dvtest
