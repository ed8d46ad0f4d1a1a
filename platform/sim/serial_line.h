// platform/sim/serial_line.h - a simulated serial device for tests, put in
// place of platform::serial. The door's side sees what a tty device gives
// it (open, speed, receive, send with CTS flow control, DCD, RI, CTS, DTR);
// the test, or the modem model of platform/sim/modem.h, plays the far end:
// it queues bytes for the door, sets the status lines, and reads every byte
// the door sent.
//
// The line starts as the BBS leaves it: a device on COM1, DTR and RTS high,
// carrier and CTS present, no ring, nothing received. Opening raises DTR
// and RTS; closing leaves them as they are.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// Installs the line as platform::serial and resets it. Call after
// sim::install(), which leaves the machine without a serial device.
void install_serial_line();

// --- the door's side, as the device saw it ---------------------------------
void set_line_port(int16_t port);          // where the device is; other ports fail to open (default 0)
void fail_line_open(bool fail);            // the next opens fail
bool line_open();
int32_t line_opens();                      // opens that succeeded
int32_t line_closes();
int32_t line_speed();                      // last speed set, 0 never set
int32_t line_set_calls();                  // successful set_line calls
bool line_dtr();
bool line_rts();
int32_t dtr_changes();                     // set_dtr calls that changed DTR
int32_t line_writes();                     // sends the door made (each may carry many bytes)

// --- the far end ------------------------------------------------------------
// With present false, a device without modem status lines, as a
// pseudo-terminal is (they are there by default). It then reads as
// carrier and CTS present and no ring whatever set_dcd, set_ri and set_cts
// say, and takes no DTR changes (line_dtr stays as it was).
void set_line_modem_lines(bool present);
bool line_modem_lines();
// The far side goes away for good, as the other end of a pseudo-terminal
// closing: from now on the device reports itself gone, reads no carrier,
// receives nothing and refuses every send.
void line_goes_away();
void set_dcd(bool up);
void set_ri(bool up);
void set_cts(bool up);
bool dcd();
bool ri();
bool cts();
// Queues bytes for the door to receive.
void line_receives(std::string_view bytes);
// Bytes queued and not yet taken by the door.
size_t line_pending();
// Every byte the door sent, in order.
const std::string& line_sent();
void clear_line_sent();

// True when the door would find a byte on the line now: what a sleep that
// wakes on input asks of the serial device (install_serial_line connects it
// to the simulated clock). Runs the far end's pending events first.
bool serial_input_waiting();

// --- for the far end's model (the modem) ---------------------------------------
// Called with every byte the door sends, after it is recorded.
void on_line_send(void (*hook)(uint8_t byte));
// Called when the door changes DTR, with the new level.
void on_line_dtr(void (*hook)(bool on));
// Called at the start of every device operation, so that the far end can
// act on the simulated time (a dial answered, a carrier dropped).
void on_line_poll(void (*hook)());
// Asked by a sleep that wakes on input: the elapsed time (ms since
// sim::install) at which the far end will next send a byte, negative when
// nothing is due.
void on_line_next_input(int64_t (*hook)());

}  // namespace sim
