// Runs one of the build's programs as a real process for tests: executed
// directly (no shell), its standard output and error captured, always reaped.
#pragma once

#include <string>
#include <vector>

namespace dvtest {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not start or did not exit
    std::string out;
    std::string errors;
};

ProcessResult RunProcess(std::vector<std::string> argv);

}  // namespace dvtest
