// LineRateLimit: at most one log line per key (a user id, say) per interval,
// so that a flood of refused connections cannot flood a log. Remembers at
// most kRememberedKeys keys; past that, keys whose interval has passed are
// forgotten first, then all.
//
// Threads: one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_map>

namespace platform {

class LineRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kRememberedKeys = 1024;

    explicit LineRateLimit(std::chrono::seconds interval = std::chrono::seconds(60)) : interval_(interval) {}

    // True when a line for `key` may be written now; it is then counted.
    bool Allow(long long key, Clock::time_point now = Clock::now()) {
        auto last = lastLine_.find(key);
        if (last != lastLine_.end()) {
            if (now - last->second < interval_) return false;
            last->second = now;
            return true;
        }
        if (lastLine_.size() >= kRememberedKeys) {
            std::erase_if(lastLine_, [&](const auto& entry) { return now - entry.second >= interval_; });
            if (lastLine_.size() >= kRememberedKeys) lastLine_.clear();
        }
        lastLine_.emplace(key, now);
        return true;
    }

private:
    std::chrono::seconds interval_;
    std::unordered_map<long long, Clock::time_point> lastLine_;
};

}  // namespace platform
