// platform/sim/serial_line.cpp - the simulated serial device.
#include "platform/sim/serial_line.h"

#include <deque>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace sim {

namespace {

// How often a send blocked by CTS looks again, in simulated milliseconds.
constexpr int32_t cts_poll_ms = 10;

// Both ends share this record: the door's operations and the test's setters read and write the
// same fields. Installing the line replaces it whole, so a new field needs its default here to
// start each test fresh.
struct line_state {
    int16_t port = 0;
    bool fail_open = false;
    bool open = false;
    int32_t opens = 0, closes = 0;
    int32_t speed = 0, set_calls = 0;
    bool dtr = true, rts = true;
    int32_t dtr_changes = 0;
    int32_t writes = 0;
    bool dcd = true, ri = false, cts = true;
    bool modem_lines = true;
    bool gone = false;
    std::deque<uint8_t> to_door;
    std::string sent;
    void (*send_hook)(uint8_t) = nullptr;
    void (*dtr_hook)(bool) = nullptr;
    void (*poll_hook)() = nullptr;
    int64_t (*next_input_hook)() = nullptr;
};

line_state line;

// Operations call this before they test any state, because the hook may change the line (drop
// carrier, raise CTS, queue bytes) and the operation must see the result.
void poll() {
    if (line.poll_hook) line.poll_hook();
}

int16_t line_open_port(int16_t port) {
    poll();
    // A refused open, which includes a second open without a close, changes no counter and no line
    // level.
    if (line.fail_open || line.open || port != line.port) return 1;
    line.open = true;
    ++line.opens;
    // DTR left high by the last close is no change, so such a reopen neither counts nor calls the
    // hook.
    if (!line.dtr) {
        line.dtr = true;
        ++line.dtr_changes;
        if (line.dtr_hook) line.dtr_hook(true);
    }
    line.rts = true;
    return 0;
}

int16_t line_set_line(int32_t speed, int16_t parity, int16_t data_bits) {
    poll();
    // A refused setting leaves the last speed and the call count as they were.
    if (!line.open || parity < 0 || parity > 1 || data_bits < 5 || data_bits > 8) return 2;
    switch (speed) {
    case 300: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
    case 57600: case 115200: case 230400: break;
    default: return 2;
    }
    line.speed = speed;
    ++line.set_calls;
    return 0;
}

void line_close() {
    poll();
    // Closing a closed line is not counted. Bytes still queued for the door survive a close and
    // can be read after the next open.
    if (!line.open) return;
    line.open = false;
    ++line.closes;
}

int32_t line_receive(uint8_t* buf, int32_t max) {
    poll();
    // Once the far side is gone, queued bytes are no longer handed out, though they stay in the
    // queue and line_pending still counts them.
    if (!line.open || line.gone) return 0;
    int32_t n = 0;
    // Takes what is there and never waits, so an empty queue gives 0.
    while (n < max && !line.to_door.empty()) {
        buf[n++] = line.to_door.front();
        line.to_door.pop_front();
    }
    return n;
}

// One write of the device: CTS low holds each byte, for at most the
// timeout each.
int32_t line_send(const uint8_t* bytes, int32_t len, int32_t timeout_ms) {
    poll();
    if (!line.open || line.gone || len <= 0) return 0;
    ++line.writes;
    for (int32_t i = 0; i < len; ++i) {
        // The wait starts again for each byte and runs in whole polls: with a timeout of 25 it
        // sleeps at 0, 10 and 20, then gives up at 30. A timeout of 0 gives up without sleeping.
        int32_t waited = 0;
        while (line.modem_lines && !line.cts) {
            if (waited >= timeout_ms) return i;
            // False keeps waiting input from cutting the sleep short; waited adds the full step
            // each time and would otherwise run ahead of the clock.
            platform::clock->sleep_ms(cts_poll_ms, false);
            waited += cts_poll_ms;
            // Lets the far end act on the time just slept, such as raising CTS, which ends the
            // loop.
            poll();
        }
        // The far end may have gone during the wait or in the send hook of the byte before. The
        // result is the number of bytes already recorded.
        if (!line.open || line.gone) return i;
        line.sent.push_back(char(bytes[i]));
        if (line.send_hook) line.send_hook(bytes[i]);
    }
    return len;
}

// Without modem lines the device reads as a pseudo-terminal does.
bool line_dcd() { poll(); return line.modem_lines ? line.dcd && !line.gone : !line.gone; }
bool line_ri() { poll(); return line.modem_lines && line.ri && !line.gone; }
bool line_cts() { poll(); return !line.modem_lines || line.cts; }

void line_set_dtr(bool on) {
    poll();
    // Only a real change on an open line gets past here, so the count and the hook stay in step.
    if (!line.open || !line.modem_lines || line.dtr == on) return;
    line.dtr = on;
    ++line.dtr_changes;
    if (line.dtr_hook) line.dtr_hook(on);
}

bool line_has_modem_lines() { return line.modem_lines; }
bool line_is_gone() { poll(); return line.gone; }

const char* line_open_problem() { return ""; }

// The entries are matched by position to the fields of serial_ops. The table's address also tells
// whether this line is the installed device.
constexpr platform::serial_ops line_ops{
    line_open_port, line_open_problem, line_set_line, line_close,   line_receive,         line_send,
    line_dcd,       line_ri,           line_cts,      line_set_dtr, line_has_modem_lines, line_is_gone,
    nullptr,
};

int64_t next_input_ms() {
    // The clock keeps its hook even if another device is put in platform::serial, so that case
    // must answer that nothing is due.
    if (platform::serial != &line_ops || !line.open || !line.next_input_hook) return -1;
    return line.next_input_hook();
}

}  // namespace

void install_serial_line() {
    line = line_state{};
    platform::serial = &line_ops;
    on_serial_input(serial_input_waiting, next_input_ms);
}

void set_line_port(int16_t port) { line.port = port; }
void fail_line_open(bool fail) { line.fail_open = fail; }
bool line_open() { return line.open; }
int32_t line_opens() { return line.opens; }
int32_t line_closes() { return line.closes; }
int32_t line_speed() { return line.speed; }
int32_t line_set_calls() { return line.set_calls; }
bool line_dtr() { return line.dtr; }
bool line_rts() { return line.rts; }
int32_t dtr_changes() { return line.dtr_changes; }
int32_t line_writes() { return line.writes; }

// The levels set for DCD, RI and CTS are kept while the lines are absent, and count again once
// they are present.
void set_line_modem_lines(bool present) { line.modem_lines = present; }
bool line_modem_lines() { return line.modem_lines; }
void line_goes_away() { line.gone = true; }
void set_dcd(bool up) { line.dcd = up; }
void set_ri(bool up) { line.ri = up; }
void set_cts(bool up) { line.cts = up; }
bool dcd() { return line.dcd; }
bool ri() { return line.ri; }
bool cts() { return line.cts; }

// Bytes are queued whether or not the line is open.
void line_receives(std::string_view bytes) {
    for (char c : bytes) line.to_door.push_back(uint8_t(c));
}
size_t line_pending() { return line.to_door.size(); }
const std::string& line_sent() { return line.sent; }
void clear_line_sent() { line.sent.clear(); }

bool serial_input_waiting() {
    if (platform::serial != &line_ops || !line.open || line.gone) return false;
    poll();
    return !line.to_door.empty();
}

void on_line_send(void (*hook)(uint8_t)) { line.send_hook = hook; }
void on_line_dtr(void (*hook)(bool)) { line.dtr_hook = hook; }
void on_line_poll(void (*hook)()) { line.poll_hook = hook; }
void on_line_next_input(int64_t (*hook)()) { line.next_input_hook = hook; }

}  // namespace sim
