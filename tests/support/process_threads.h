// What a test sees of its own process: its threads, and its children's
// state, for tests that show that a stop leaves no thread running and a
// child running on.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "tests/support/wait_until.h"

namespace dvtest {

// The threads of this process; 0 when /proc cannot be read.
inline std::size_t ThreadCount() {
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/self/task", error);
    return error ? 0 : static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// The threads of this process before a test starts its own: one thread is
// started and joined first, because a sanitizer may add a helper thread of
// its own at the process's first thread start (ThreadSanitizer does), which
// must not count as one the test left behind.
inline std::size_t ThreadCountBeforeStarting() {
    std::thread([] {}).join();
    return ThreadCount();
}

// Waits, up to `guard`, until this process has no more than `threads` threads.
inline bool WaitForThreadCount(std::size_t threads, std::chrono::milliseconds guard) {
    return WaitUntil([threads] { return ThreadCount() <= threads; }, guard);
}

// True when `pid` is a child of this process that runs (not a zombie).
inline bool IsRunningChild(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (comm) state ...": comm may hold spaces and parentheses.
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) return false;
    return line[end + 2] != 'Z' && platform::ParentProcessOf(pid) == ::getpid();
}

// Reaps the child `pid`, waiting for its end.
inline void Reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Ends the child `pid` and reaps it.
inline void KillAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    Reap(pid);
}

}  // namespace dvtest
