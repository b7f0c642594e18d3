// Wall-clock and local time, with a fixed clock for tests. The fixed value is
// kept in atomics, so any thread may read the clock while a test sets it.
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace platform {
namespace {

std::atomic<bool> gFixed{false};
std::atomic<std::int64_t> gFixedMillis{0};

}  // namespace

std::int64_t NowUnixMillis() {
    if (gFixed.load(std::memory_order_acquire)) return gFixedMillis.load(std::memory_order_relaxed);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

LocalTime NowLocal() {
    const std::int64_t millis = NowUnixMillis();
    // Floor division, so that times before 1970 keep a millisecond in 0..999.
    std::int64_t seconds = millis / 1000;
    std::int64_t rest = millis % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    LocalTime out;
    if (localtime_r(&t, &parts) == nullptr) return out;
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    out.millisecond = static_cast<int>(rest);
    return out;
}

void SetClockForTesting(std::optional<std::int64_t> unixMillis) {
    if (unixMillis) {
        gFixedMillis.store(*unixMillis, std::memory_order_relaxed);
        gFixed.store(true, std::memory_order_release);
    } else {
        gFixed.store(false, std::memory_order_release);
    }
}

}  // namespace platform
