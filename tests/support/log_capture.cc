/*
 * Turns what the process-wide log writes to standard error during a callback into structured
 * lines. LoggedBy captures the text and hands it line by line to ParseLogLine, and a line of
 * another shape becomes a test failure rather than being dropped silently.
 */
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <sstream>

#include "broker/foundation/log.h"

namespace dvtest {

// Takes the first "> " as the end of the function but the last "     [" as the start of the
// source, so a message may hold either. The order checks keep the substr lengths from wrapping
// below zero; `line` is untouched on false.
bool ParseLogLine(const std::string& text, LogLine& line) {
    const std::string head = "[DvZelBroker]::<";
    if (text.rfind(head, 0) != 0) return false;
    const std::size_t functionEnd = text.find("> ", head.size());
    const std::size_t tail = text.rfind("     [");
    const std::size_t sourceEnd = text.rfind(" (");
    if (functionEnd == std::string::npos || tail == std::string::npos || sourceEnd == std::string::npos ||
        tail < functionEnd + 2 || sourceEnd < tail || text.size() < 3 ||
        text.compare(text.size() - 3, 3, "L)]") != 0) {
        return false;
    }
    line.function = text.substr(head.size(), functionEnd - head.size());
    line.message = text.substr(functionEnd + 2, tail - functionEnd - 2);
    line.source = text.substr(tail + 6, sourceEnd - tail - 6);
    return true;
}

std::vector<LogLine> LoggedBy(const std::function<void()>& action) {
    TheLog().Start(LogSettings{LogDestination::Debugger});
    testing::internal::CaptureStderr();
    action();
    // Taken before Stop(), so only output up to the end of action() is parsed.
    const std::string captured = testing::internal::GetCapturedStderr();
    TheLog().Stop();
    TheLog().Start(LogSettings{});

    std::vector<LogLine> lines;
    std::istringstream stream(captured);
    for (std::string text; std::getline(stream, text);) {
        LogLine line;
        if (!ParseLogLine(text, line)) {
            ADD_FAILURE() << "not a log line: " << text;
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace dvtest
