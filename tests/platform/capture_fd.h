// Captures what is written to a file descriptor (1 or 2) for a scope, through
// a temporary file, for tests of the debugger and console output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace dvtest {

class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd) {
        std::fflush(nullptr);
        char name[] = "/tmp/dvzcap.XXXXXX";
        file_ = mkstemp(name);
        if (file_ < 0) throw std::runtime_error("mkstemp failed");
        unlink(name);
        saved_ = dup(fd_);
        if (saved_ < 0 || dup2(file_, fd_) < 0) throw std::runtime_error("dup2 failed");
    }
    ~CaptureFd() { Restore(); }
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;

    // Everything written so far; the descriptor is restored first.
    std::string Text() {
        Restore();
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(file_, buffer, sizeof buffer, at);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace dvtest
