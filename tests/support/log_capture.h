// Reading the broker's log lines in tests: "[DvZelBroker]::<function>
// message     [source (nL)]", split into their parts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dvtest {

struct LogLine {
    std::string function;
    std::string message;
    std::string source;
};

// Splits one line (without its line feed); false when it has another shape.
bool ParseLogLine(const std::string& text, LogLine& line);

// Runs `action` with the process-wide log writing to standard error and
// returns the lines it logged; a line of another shape fails the test. The
// log is off again afterwards.
std::vector<LogLine> LoggedBy(const std::function<void()>& action);

}  // namespace dvtest
