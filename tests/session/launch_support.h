// What the launch tests share: the signed stand-in runtime in a test prefix,
// the script it runs (given as its additional parameter), and reading the
// page's JSON messages.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/session/legacy_commands.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/wss_client.h"

namespace dvtest {

// Where `dvzel-dev prefix --runtime` installs the runtime, below the prefix.
inline constexpr const char* kRuntimeInPrefix = "drive_c/Program Files/Dovrane/dvzelrt/ZelmoraRT.exe";

// Installs a signed copy of the stand-in runtime (and the development
// code-signing root) in `prefix`; the test fails when the tool does.
inline void InstallSignedRuntime(const TempPrefix& prefix) {
    const ProcessResult result = RunProcess(
        {DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "prefix", prefix.root(), "--runtime", DVZEL_RUNTIME_BINARY});
    ASSERT_EQ(result.status, 0) << result.errors;
}

// The runtime's script of `steps`, as the additional parameter.
inline std::string RuntimeScript(const nlohmann::json& steps) {
    return Base64(nlohmann::json{{"steps", steps}}.dump());
}

// The next text message of `client` parsed; discarded when none came within
// `timeout` or it is not JSON.
inline nlohmann::json ReadJson(WssClient& client, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return nlohmann::json::parse(client.ReadText(timeout).value_or(""), nullptr, false);
}

// The pids of the processes now running `program` (their first argument),
// found through /proc.
inline std::vector<pid_t> RunningProcessesOf(const std::string& program) {
    std::vector<pid_t> pids;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc", ignored); it != std::filesystem::directory_iterator();
         it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(it->path() / "cmdline");
        std::string argv0;
        std::getline(cmdline, argv0, '\0');
        if (argv0 == program) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

}  // namespace dvtest
