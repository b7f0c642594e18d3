// The debugger output (OutputDebugString) and the console, and the process id.
#pragma once

#include <string_view>

namespace platform {

// One line on standard error, written with a single write; a line feed is
// added when the text has none. Thread-safe.
void DebugOutput(std::string_view text);

// One line on standard output followed by a line feed, flushed at once.
void ConsoleOutput(std::string_view text);

int CurrentProcessId();

}  // namespace platform
