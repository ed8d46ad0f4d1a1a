// platform/linux/clock.cpp - PC timer ticks from the monotonic clock,
// calendar time, local time, and the waits, which sleep in poll() on the
// terminal and the registered input descriptors: nothing here spins.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/linux/console_internal.h"
#include "platform/linux/input_wait.h"
#include "platform/linux/linux.h"

namespace platform::posix {
namespace {

constexpr size_t max_watched = 8;

// The descriptors registered by watch_input_fd; -1 is a free slot.
struct wait_state {
    std::array<int, max_watched> fds{-1, -1, -1, -1, -1, -1, -1, -1};
};
wait_state waits;

int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// 18.2065 ticks a second: ticks = ns * 182065 / 10^13, split to stay
// inside 64 bits for any uptime.
uint32_t ticks() {
    deliver_pending_signal();
    int64_t ns = monotonic_ns();
    int64_t s = ns / 1'000'000'000, rest = ns % 1'000'000'000;
    int64_t t = s * 182065 / 10'000 + (s * 182065 % 10'000 * 1'000'000'000 + rest * 182065) / 10'000'000'000'000;
    return uint32_t(t);
}

int64_t now() {
    deliver_pending_signal();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
}

local_time local(int64_t calendar_seconds) {
    time_t t = time_t(calendar_seconds);
    tm parts{};
    ::localtime_r(&t, &parts);
    return from_tm(parts);
}

void sleep_ms(int32_t ms, bool wake_on_input) {
    deliver_pending_signal();
    if (ms <= 0) return;
    if (wake_on_input && console_input_buffered()) return;
    std::array<pollfd, max_watched + 1> pfds{};
    nfds_t n = 0;
    if (wake_on_input) {
        int tty = console_input_fd();
        if (tty >= 0) pfds[n++] = pollfd{tty, POLLIN, 0};
        for (int fd : waits.fds)
            if (fd >= 0) pfds[n++] = pollfd{fd, POLLIN, 0};
    }
    int64_t deadline = monotonic_ns() + int64_t(ms) * 1'000'000;
    for (;;) {
        int64_t left_ns = deadline - monotonic_ns();
        if (left_ns <= 0) return;
        int timeout = int(std::max<int64_t>(1, (left_ns + 999'999) / 1'000'000));
        int rc = ::poll(n ? pfds.data() : nullptr, n, timeout);
        if (rc > 0) {
            // A descriptor that hung up or failed would wake every poll at
            // once: such a wait sleeps on as if it had not woken.
            bool readable = false;
            for (nfds_t i = 0; i < n; ++i) {
                if (pfds[i].revents & POLLIN) readable = true;
                if (pfds[i].revents & (POLLHUP | POLLERR | POLLNVAL) && !(pfds[i].revents & POLLIN))
                    pfds[i].fd = -1;
            }
            if (readable) return;
            continue;
        }
        if (rc == 0) return;
        if (errno != EINTR) return;
        deliver_pending_signal();
    }
}

}  // namespace

local_time from_tm(const tm& parts) {
    local_time lt;
    lt.year = int16_t(parts.tm_year + 1900);
    lt.month = int16_t(parts.tm_mon + 1);
    lt.day = int16_t(parts.tm_mday);
    lt.hour = int16_t(parts.tm_hour);
    lt.minute = int16_t(parts.tm_min);
    lt.second = int16_t(parts.tm_sec);
    return lt;
}

const clock_ops clock_service = {ticks, now, local, sleep_ms};

}  // namespace platform::posix

namespace platform {

using posix::waits;

void watch_input_fd(int fd) {
    if (fd < 0) return;
    for (int w : waits.fds)
        if (w == fd) return;
    for (int& w : waits.fds) {
        if (w < 0) {
            w = fd;
            return;
        }
    }
}

void unwatch_input_fd(int fd) {
    for (int& w : waits.fds)
        if (w == fd) w = -1;
}

}  // namespace platform
