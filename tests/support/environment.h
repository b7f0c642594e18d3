// The tests' environment helpers: a variable set or unset for a scope, and
// what a started program recorded of its environment.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace dvtest {

// Sets (or, for a null value, unsets) one environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (previous_) {
            setenv(name_, previous_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// A shell script that writes the environment it was started with to `path`
// (NUL-separated, as /proc/PID/environ holds it), made whole at once.
inline std::string EnvironmentRecorder(const std::string& path) {
    return "#!/bin/sh\n/bin/cat /proc/$$/environ > '" + path + ".tmp' && /bin/mv '" + path + ".tmp' '" + path +
           "'\nexit 0\n";
}

// The NAME=value entries of a recorded environment.
inline std::map<std::string, std::string> ParseEnvironment(const std::string& recorded) {
    std::map<std::string, std::string> entries;
    std::size_t at = 0;
    while (at < recorded.size()) {
        std::size_t end = recorded.find('\0', at);
        if (end == std::string::npos) end = recorded.size();
        const std::string entry = recorded.substr(at, end - at);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos) entries[entry.substr(0, equals)] = entry.substr(equals + 1);
        at = end + 1;
    }
    return entries;
}

// Whether this build's started programs get the sanitizers' options.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Every variable a program started by the broker may get; the first five are
// all there is in a product build.
inline const std::set<std::string>& ChildVariables() {
    static const std::set<std::string> names = kSanitizedBuild
        ? std::set<std::string>{"DVZEL_PREFIX", "DVZEL_COMMAND_LINE", "PATH", "HOME", "LANG",
                                "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}
        : std::set<std::string>{"DVZEL_PREFIX", "DVZEL_COMMAND_LINE", "PATH", "HOME", "LANG"};
    return names;
}

// What the broker's child should have of a variable the broker has as this
// process has it: passed when listed, nothing otherwise.
inline std::optional<std::string> ExpectedInChild(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || ChildVariables().count(name) == 0) return std::nullopt;
    return std::string(value);
}

// The value of `name` in `entries`, nothing when absent.
inline std::optional<std::string> ValueOf(const std::map<std::string, std::string>& entries, const std::string& name) {
    const auto found = entries.find(name);
    if (found == entries.end()) return std::nullopt;
    return found->second;
}

}  // namespace dvtest
