// The clock: fixed for tests, and local time across a midnight in a known
// time zone.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Sets TZ for a scope and leaves the clock on real time afterwards.
class ClockFixture : public ::testing::Test {
protected:
    // TearDown needs to tell an unset TZ from one set to an empty string, so an absent variable
    // stays as nullopt. The value is copied because the pointer from getenv may not survive the
    // setenv calls made by the tests.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    }
    void TearDown() override {
        platform::SetClockForTesting(std::nullopt);
        if (oldTz_) {
            setenv("TZ", oldTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps the zone it last parsed, so changing the environment alone may not
        // bring the old zone back for later tests.
        tzset();
    }
    static void SetZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::optional<std::string> oldTz_;
};

std::string Show(const platform::LocalTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return text;
}

TEST_F(ClockFixture, FixedClockGivesLocalTimeAcrossMidnight) {
    // 2026-03-01 14:59:59.999 UTC is 23:59:59.999 at UTC+9.
    const std::int64_t beforeMidnight = 1772377199999;
    // In POSIX notation the sign counts hours west, so KST-9 means UTC+9. One millisecond after
    // 23:59:59.999 must carry through to the next day. The input -1 checks rounding toward the
    // past: it is second -1 plus 999 ms, not second 0 minus 1 ms.
    const struct {
        const char* zone;
        std::int64_t millis;
        const char* local;
    } cases[] = {
        {"UTC0", beforeMidnight, "2026-03-01 14:59:59.999"},
        {"KST-9", beforeMidnight, "2026-03-01 23:59:59.999"},
        {"KST-9", beforeMidnight + 1, "2026-03-02 00:00:00.000"},
        {"UTC0", 0, "1970-01-01 00:00:00.000"},
        {"UTC0", -1, "1969-12-31 23:59:59.999"},
        {"UTC0", 951782400000, "2000-02-29 00:00:00.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        SetZone(c.zone);
        platform::SetClockForTesting(c.millis);
        EXPECT_EQ(platform::NowUnixMillis(), c.millis);
        EXPECT_EQ(Show(platform::NowLocal()), c.local);
    }
}

TEST_F(ClockFixture, RealClockAfterReset) {
    platform::SetClockForTesting(1000);
    platform::SetClockForTesting(std::nullopt);
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // The two clocks are read at different moments, hence the tolerance of 5000 ms. A clock still
    // fixed at 1000 would miss by decades.
    EXPECT_NEAR(static_cast<double>(platform::NowUnixMillis()), static_cast<double>(real), 5000.0);
}

}  // namespace
