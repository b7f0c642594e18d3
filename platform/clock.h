// Wall-clock and local time. Tests can fix the clock, so that expiry edges and
// the midnight roll-over of the daily log file can be tested. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct LocalTime {
    int year = 0;    // e.g. 2026
    int month = 0;   // 1..12
    int day = 0;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..60
    int millisecond = 0;
};

// Milliseconds since the Unix epoch: the real clock, or the fixed value.
std::int64_t NowUnixMillis();

// The local time (of the process's time zone) of NowUnixMillis().
LocalTime NowLocal();

// Fixes the clock at `unixMillis`; nothing returns to the real clock.
void SetClockForTesting(std::optional<std::int64_t> unixMillis);

}  // namespace platform
