// platform/clock.h - time: PC-style timer ticks, calendar seconds, the local
// time of day, and the waits. Nothing here spins: every wait sleeps.
#pragma once
#include <cstdint>

namespace platform {

constexpr double ticks_per_second = 18.2065;   // the PC timer's rate

struct local_time {
    int16_t year = 0, month = 0, day = 0;       // 1-based month and day
    int16_t hour = 0, minute = 0, second = 0;
};

struct clock_ops {
    // Ticks since an arbitrary start, 18.2 a second, from a monotonic clock.
    uint32_t (*ticks)();
    // Calendar time in seconds since the epoch.
    int64_t (*now)();
    // The local date and time of a calendar time.
    local_time (*local)(int64_t calendar_seconds);
    // Sleeps about ms milliseconds. With wake_on_input the sleep ends early
    // when the local keyboard or the serial line has something to read.
    // The simulated clock advances by the time slept instead.
    void (*sleep_ms)(int32_t ms, bool wake_on_input);
};

extern const clock_ops* clock;

}  // namespace platform
