// platform/linux/console_keys.cpp - the terminal's bytes taken in without
// waiting and decoded into keys for the door.
#include "platform/linux/console_keys.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/console_internal.h"
#include "platform/linux/console_state.h"
#include "platform/linux/keys.h"

namespace platform::posix {
namespace {

constexpr size_t max_pending_input = 256;
// Keys held for the door; like the PC's type-ahead buffer, a full one
// takes no more.
constexpr size_t max_waiting_keys = 1024;

int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void decode_input(bool timed_out) {
    while (!con.in.empty()) {
        key_result r = decode_key(con.in, con.utf8, timed_out);
        if (r.status == key_status::incomplete) return;
        if (r.status == key_status::key && con.keys.size() < max_waiting_keys) con.keys.push_back(r.code);
        con.in.erase(0, r.used);
        con.in_since_ms = monotonic_ms();
    }
}

// Takes in what the terminal has sent, decoding as it goes, so that the
// undecoded rest stays a prefix of one sequence.
void read_input() {
    if (con.input_dead) return;
    char buf[128];
    for (;;) {
        pollfd pfd{in_fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return;
        if (!(pfd.revents & POLLIN)) {
            if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) con.input_dead = true;
            return;
        }
        ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Readable yet nothing to read: the terminal hung up.
            if (n == 0 || errno != EAGAIN) con.input_dead = true;
            return;
        }
        if (con.in.empty()) con.in_since_ms = monotonic_ms();
        if (con.in.size() + size_t(n) > max_pending_input) con.in.clear();   // cannot be a key
        con.in.append(buf, size_t(n));
        decode_input(false);
        if (size_t(n) < sizeof buf) return;
    }
}

}  // namespace

void pump_keys() {
    if (!con.taken) return;
    read_input();
    decode_input(false);
    while (!con.in.empty() && !con.input_dead) {
        int64_t left = con.in_since_ms + esc_timeout_ms - monotonic_ms();
        if (left <= 0) break;
        pollfd pfd{in_fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, int(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        size_t before = con.in.size();
        read_input();
        if (con.in.size() == before) break;
        decode_input(false);
    }
    decode_input(true);
}

int console_input_fd() { return con.taken && !con.input_dead ? in_fd : -1; }
bool console_input_buffered() { return con.taken && (!con.keys.empty() || !con.in.empty()); }

}  // namespace platform::posix
