// session/serial.cpp - the serial driver over platform::serial: the receive
// ring, the speed table, the carrier rules and the tick waits.
#include "session/serial.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "session/door_info.h"
#include "session/state.h"

namespace session {

serial_state com;

namespace {

// Every other speed leaves the port as the BBS set it.
constexpr std::array<uint32_t, 10> speed_table{
    300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
};

constexpr int32_t max_ports = 4;              // COM1 ... COM4
constexpr int16_t set_dtr_wait_ticks = 9;
// The longest single sleep of wait_ticks: about one tick, so that the
// device is drained at least once a tick.
constexpr int32_t tick_sleep_ms = 55;

bool device_ready() { return com.port_open && platform::serial != nullptr; }

// One position on, wrapping from rx_end back to rx_start.
int32_t advance(int32_t pos) { return pos + 1 == com.rx_end ? com.rx_start : pos + 1; }

// Follows the received lines of a line without modem status lines: a line
// that begins "CONNECT" brings the carrier, one that begins "NO CARRIER"
// takes it away. Each is decided once, when its line has that many bytes.
void follow_result_lines(uint8_t byte) {
    if (byte == '\r' || byte == '\n') {
        com.line_len = 0;
        return;
    }
    if (com.line_len < com.line_head.size()) {
        char c = char(byte);
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        com.line_head[com.line_len] = c;
    }
    if (com.line_len < 255) ++com.line_len;
    std::string_view head(com.line_head.data(), std::min<size_t>(com.line_len, com.line_head.size()));
    if (com.line_len == 7 && head == "CONNECT") com.stream_carrier = 1;
    if (com.line_len == 10 && head == "NO CARRIER") com.stream_carrier = 0;
}

// Stores one received byte; a full ring gives up its oldest byte.
void store(uint8_t byte) {
    if (com.stream_line) follow_result_lines(byte);
    com.rx_ring[size_t(com.rx_head)] = byte;
    com.rx_head = advance(com.rx_head);
    if (com.rx_head == com.rx_tail) com.rx_tail = advance(com.rx_tail);
}

void line_lost() {
    if (state.lost_carrier_handler) state.lost_carrier_handler();
}

// Moves everything the device holds into the ring. A device whose far side
// is gone is a lost carrier now, not when the next send finds out.
void drain() {
    if (!device_ready()) return;
    std::array<uint8_t, 256> buf;
    for (;;) {
        int32_t n = platform::serial->receive(buf.data(), int32_t(buf.size()));
        for (int32_t i = 0; i < n; ++i) store(buf[size_t(i)]);
        if (n < int32_t(buf.size())) break;
    }
    if (platform::serial->gone()) line_lost();
}

bool carrier_present() {
    if (!platform::serial->dcd()) return false;
    return !com.stream_line || com.stream_carrier;
}

void carrier_check() {
    if (state.lost_carrier_handler && !carrier_present()) state.lost_carrier_handler();
}

// Sends text as it is, without the carrier check, in as few writes as the
// device takes; false when it could not all get through (the line counts
// as lost and the handler has been called).
bool send_raw(std::string_view text) {
    if (!device_ready()) return false;
    if (text.empty()) return true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = int32_t(text.size());
    if (platform::serial->send(bytes, len, send_timeout_ms) == len) return true;
    line_lost();
    return false;
}

// What dropping DTR does on a line without it: the modem is brought back
// to its commands by the escape, then told to hang up.
void hang_up_in_band() {
    if (com.stream_carrier) {
        wait_ticks(escape_guard_ticks);
        if (!send_raw("+++")) return;
        wait_ticks(escape_guard_ticks);
    }
    com.stream_carrier = 0;
    send_raw("ATH0\r");
}

}  // namespace

bool speed_in_table(uint32_t speed) {
    return std::find(speed_table.begin(), speed_table.end(), speed) != speed_table.end();
}

int16_t com_open(int16_t ring_size, int16_t irq, int16_t base) {
    (void)base;
    if (door_info.local_mode || com.port_open || ring_size < 2) return 1;
    int16_t port = door_info.com_port;
    if (port < 0 || port >= max_ports) return 1;
    // COM3 and COM4 need an interrupt line 2 to 7 and an address; the
    // device layer has no use for them, and fails those ports itself.
    if (port >= 2 && (irq < 2 || irq > 7)) return 1;
    if (platform::serial == nullptr || platform::serial->open(port) != 0) return 1;
    com.rx_ring.assign(size_t(ring_size), 0);
    com.rx_start = 0;
    com.rx_end = ring_size;
    com.rx_head = com.rx_tail = com.rx_start;
    com.speed = 0;
    com.stream_line = platform::serial->modem_lines() ? 0 : 1;
    com.stream_carrier = 1;                   // the caller is on line
    com.line_len = 0;
    com.port_open = 1;
    return 0;
}

int16_t com_set_line(int16_t parity, int16_t data_bits) {
    if (door_info.com_port < 0 || door_info.com_port >= max_ports) return 2;
    // Data bits below 5 would make no line format at all.
    if (parity < 0 || parity > 1 || data_bits < 5 || data_bits > 8) return 2;
    if (!device_ready()) return 1;
    if (!speed_in_table(door_info.port_speed)) return 2;   // left as the BBS set it
    if (platform::serial->set_line(int32_t(door_info.port_speed), parity, data_bits) != 0) return 2;
    com.speed = int32_t(door_info.port_speed);
    return 0;
}

void com_close() {
    if (!com.port_open) return;
    if (platform::serial) platform::serial->close();
    com = serial_state{};
}

void send_char(uint8_t byte) {
    const char c = char(byte);
    send_string(std::string_view(&c, 1));
}

void send_string(std::string_view text) {
    if (!device_ready()) return;
    carrier_check();
    send_raw(text);  // nothing when the handler closed the port
}

int16_t com_getc() {
    if (!device_ready()) return -1;
    carrier_check();
    if (!device_ready()) return -1;
    drain();
    if (com.rx_head == com.rx_tail) return -1;
    uint8_t byte = com.rx_ring[size_t(com.rx_tail)];
    com.rx_tail = advance(com.rx_tail);
    return byte;
}

int16_t com_empty() {
    drain();
    return com.rx_head == com.rx_tail ? 1 : 0;
}

void com_flush() {
    drain();
    com.rx_head = com.rx_tail = com.rx_start;
}

int16_t com_peek() {
    if (!device_ready()) return 0;
    drain();
    if (com.rx_head == com.rx_tail) return 0;
    return com.rx_ring[size_t(com.rx_tail)];
}

int16_t carrier_detect() {
    if (!device_ready()) return 0;
    drain();
    if (!device_ready()) return 0;            // the handler may have closed the port
    return carrier_present() ? 1 : 0;
}

int16_t ring_detect() {
    if (!device_ready()) return 0;
    drain();
    return platform::serial->ri() ? 1 : 0;
}

bool line_gone() { return device_ready() && platform::serial->gone(); }

void set_dtr(int16_t on) {
    if (device_ready()) {
        if (!com.stream_line) platform::serial->set_dtr(on != 0);
        else if (on == 0) hang_up_in_band();
    }
    // The wait is kept in local mode too, so the door's pacing is the same.
    wait_ticks(set_dtr_wait_ticks);
}

void set_line_carrier(int16_t up) {
    if (com.stream_line) com.stream_carrier = up ? 1 : 0;
}

int16_t wait_ticks(int16_t n) {
    if (n <= 0) return 0;
    int32_t left = n;
    uint32_t last = platform::clock->ticks();
    while (left > 0) {
        drain();
        platform::clock->sleep_ms(tick_sleep_ms, false);
        uint32_t now = platform::clock->ticks();
        if (now != last) {
            // A sleep that ran long counts every tick it covered.
            left -= int32_t(std::min<uint32_t>(now - last, uint32_t(left)));
            last = now;
        }
    }
    drain();
    return 0;
}

void play_tone(uint16_t hz, uint16_t ticks) {
    if (platform::speaker) platform::speaker->tone(hz, ticks);
}

}  // namespace session
