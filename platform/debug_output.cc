// Debugger output is standard error, one line per call; the console is
// standard output. Both may be called from any thread: a debugger line goes
// out in a single write(), so lines from several threads never interleave.
#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace platform {

void DebugOutput(std::string_view text) {
    std::string line(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failing standard error
        }
        done += static_cast<std::size_t>(n);
    }
}

void ConsoleOutput(std::string_view text) {
    flockfile(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace platform
