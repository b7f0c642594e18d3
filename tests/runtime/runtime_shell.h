// A stand-in for a launched runtime: a shell running `script`, started as
// the launch starts the runtime (from an open program file).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.h"

namespace dvtest {

inline platform::ChildProcess StartShell(const std::string& script) {
    platform::ProgramFile shell;
    EXPECT_TRUE(shell.Open(std::filesystem::canonical("/bin/sh").string()));
    platform::Result<platform::ChildProcess> started = platform::StartProcess(shell, "sh -c \"" + script + "\"");
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return started ? std::move(*started) : platform::ChildProcess();
}

}  // namespace dvtest
