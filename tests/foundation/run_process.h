// Runs one of the build's programs as a real process for the tool tests:
// executed directly (no shell), standard output discarded, standard error
// captured, always reaped.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/foundation/test_bytes.h"

extern char** environ;

namespace codectest {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not start or exit
    std::string errors;
};

inline ProcessResult RunProcess(std::vector<std::string> argv) {
    char errorsPath[] = "/tmp/dvz-stderr.XXXXXX";
    const int errorsFd = mkstemp(errorsPath);
    ProcessResult result;
    if (errorsFd < 0) return result;

    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorsFd, STDERR_FILENO);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(errorsFd);
    if (error == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    }
    result.errors = ReadWholeFile(errorsPath);
    unlink(errorsPath);
    return result;
}

}  // namespace codectest
