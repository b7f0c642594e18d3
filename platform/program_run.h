// Running a tool of the system (such as certutil) to completion and reading
// what it printed. The tool is executed directly from an absolute path with
// an argument vector, never through a shell, so no argument is ever parsed
// again. Standard input is /dev/null; standard output and error are
// collected together, up to a bound; every other descriptor is closed in the
// child. The child's environment is PATH, HOME and LANG as the caller has
// them and nothing else. Any thread; the child is always reaped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct ProgramOutcome {
    int exitCode = -1;   // the exit status, or 128 + the signal that ended it
    std::string output;  // standard output and error, at most the bound
};

// Runs `program` (an absolute path) with `arguments` (argv[1] on) until it
// ends. One still running after `timeout` is killed and reported as an
// error (ETIMEDOUT); so is one that cannot be started (its errno).
Result<ProgramOutcome> RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds timeout, std::size_t maxOutputBytes = 64 * 1024);

// The first executable file called `name` in the absolute folders of PATH
// (or of /usr/bin:/bin when PATH is unset); nothing when there is none.
std::optional<std::string> FindProgramOnPath(const std::string& name);

}  // namespace platform
