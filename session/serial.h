// session/serial.h - the door's serial driver: the caller's modem line. It
// owns the receive ring that every received byte passes through, the
// carrier check before sends and receives, DTR control for the dial-back,
// and the tick waits and tones that everything above counts time with.
//
// The device itself is reached only through platform::serial. Received
// bytes move from the device into the ring whenever an operation here runs
// (every receive, peek, emptiness test, carrier test and wait drains the
// device first), so a caller's keys are never lost while the door is busy:
// the device holds them until then, and the ring keeps the newest 1199 when
// more arrive than it can hold. Only the door's one thread touches the ring.
//
// On a device without modem status lines (a pseudo-terminal, where a
// software modem or a bridge presents a Hayes modem) the carrier and the
// hang-up travel in the byte stream: the carrier is present while the
// caller is on line, dropping DTR becomes the modem's escape ("+++" between
// two guard times of silence) and "ATH0", after which the carrier is absent
// until a received line begins with "CONNECT"; a line "NO CARRIER" makes it
// absent again. The result lines stay in the ring like any other bytes. A
// device whose far side is gone for good is a lost carrier at once.
//
// Nothing here touches the device in local mode (door_info.local_mode): the
// port is never opened, sends do nothing and receives find nothing.
//
// A routine that waits for input should test com_empty() before it sleeps
// with wake_on_input: bytes already in the ring wake nothing.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace session {

constexpr int16_t rx_ring_size = 1200;        // bytes; holds at most 1199
// How long a send waits for the device to take more of a text (CTS low,
// its queue full) before the driver counts the line as lost, in
// milliseconds.
constexpr int32_t send_timeout_ms = 5000;

// The driver's state. The ring is allocated by com_open and freed by
// com_close; positions are indices into rx_ring: rx_start and rx_end (one
// past the last byte) bound it, rx_head is where the next received byte is
// stored, rx_tail the next byte to read. rx_head == rx_tail means empty.
struct serial_state {
    std::vector<uint8_t> rx_ring;
    int32_t rx_start = 0;
    int32_t rx_end = 0;
    int32_t rx_head = 0;
    int32_t rx_tail = 0;
    uint8_t port_open = 0;
    // The speed last programmed, 0 while the line is as the BBS left it.
    int32_t speed = 0;
    // Set when the device has no modem status lines: stream_carrier is then
    // the carrier as the modem's result lines tell it, and line_len and
    // line_head follow the received line being read (its length and its
    // first bytes, letters in capitals).
    uint8_t stream_line = 0;
    uint8_t stream_carrier = 0;
    uint8_t line_len = 0;
    std::array<char, 10> line_head{};
};

extern serial_state com;

// How long the escape keeps the line silent before and after "+++", in
// ticks: at least 1.48 s, well above the one second modems wait for, so
// that bytes still leaving the port's queue or a slow bridge cannot make
// the silence the modem sees shorter than its guard time.
constexpr int16_t escape_guard_ticks = 27;

// True for a speed the port is programmed to (300 ... 38400, 57600,
// 115200, 230400).
bool speed_in_table(uint32_t speed);

// Opens door_info.com_port with a ring of ring_size bytes. irq and base are
// the COM3/COM4 interrupt and address; this platform cannot take them, so
// COM3 and COM4 fail as they do when none are given. 0 opened, 1 failed.
[[nodiscard]] int16_t com_open(int16_t ring_size, int16_t irq, int16_t base);
// Programs door_info.port_speed with parity (0 none, 1 even), data_bits
// (5 to 8), one stop bit. 0 set, 1 port not open, 2 bad argument or a speed
// not in the table (the line is left as it was).
int16_t com_set_line(int16_t parity, int16_t data_bits);
// Gives the port up; DTR and RTS stay as they are, so the call stays up.
void com_close();

void send_char(uint8_t byte);
// Checks the carrier once, then sends the text in as few writes as the
// device takes; a send that makes no progress for send_timeout_ms counts
// as a lost line and ends the send.
void send_string(std::string_view text);

// The next received byte 0 to 255, or -1 (port not open, ring empty).
int16_t com_getc();
int16_t com_empty();                          // 1 empty, 0 not
void com_flush();                             // discards every received byte
int16_t com_peek();                           // the next byte, 0 when empty

int16_t carrier_detect();                     // 1 while DCD is up
int16_t ring_detect();                        // 1 while RI is up
// True once the port's device has gone for good (its far side closed, the
// adapter pulled): no modem can answer on it any more.
bool line_gone();
// Raises (on nonzero) or drops DTR, then waits 9 ticks (half a second). On a
// line without DTR, dropping it sends the escape (when the carrier is
// present) and "ATH0\r" instead, and raising it does nothing.
void set_dtr(int16_t on);

// On a line without modem status lines: sets the carrier as the door has
// found it from the modem's answers to its own commands (a hang-up the
// modem confirmed, a CONNECT it reported). Does nothing on other lines.
void set_line_carrier(int16_t up);

// Waits until the tick count (18.2 a second) has moved on n times. Sleeps;
// never spins. Returns 0.
int16_t wait_ticks(int16_t n);
// Sounds hz for ticks timer ticks on the local speaker, if the machine has
// one (what the speaker service does without one is its own business).
void play_tone(uint16_t hz, uint16_t ticks);

}  // namespace session
