// Waiting on what a user of the broker sees: a condition polled until it
// holds or a hang guard runs out, and the common cases of a path appearing or
// going away.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace dvtest {

// Polls `condition` every 10 ms until it is true or `timeout` has passed;
// its last answer (it is asked once more at the deadline).
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// True once nothing is at `path` (links not followed).
inline bool WaitUntilGone(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&path] {
            std::error_code ignored;
            return !std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
        },
        timeout);
}

// True once something is at `path`.
inline bool WaitUntilExists(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&path] {
            std::error_code ignored;
            return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
        },
        timeout);
}

}  // namespace dvtest
