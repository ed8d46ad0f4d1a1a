// platform/sim/modem.h - a Hayes-command modem on the simulated serial line
// (platform/sim/serial_line.h), with a scripted caller at the other end of
// its call. For tests of the dial-back, the password challenge and whole
// door runs; the door reaches it only through platform::serial.
//
// The modem starts on line with the BBS's caller: carrier up, in data mode,
// so what the door sends goes to the caller. DTR falling hangs the call up
// and drops carrier; the modem is then in command mode, where it collects
// command lines (ended by CR or LF) and acts on them:
//   ATH1      off hook (also dismisses a ringing call)
//   ATH0, ATH on hook
//   AT...D... dial: answered after the ticks of the next queued answer,
//             raising carrier or not, followed by its result text
//             ("\r\n" text "\r\n"); with no answer queued, nothing ever
//             happens
//   ATV0/ATV1 results as numbers ("0\r") or words
// Every other command line is recorded and answered "OK". What comes
// before "AT" on a command line is passed over, as modems do ("+++ATH0").
// Any character the door sends during a dial ends it with "NO CARRIER".
// An incoming call (modem_ring) is a RING result line besides RI.
// modem_set() gives the settings a sysop may have left in the modem: echo,
// numeric results, the escape disabled, DTR ignored, carrier detect always
// on, answers that come late, and the modem's own dial timeout.
//
// On a line without modem status lines (sim::set_line_modem_lines(false),
// as a software modem behind a pseudo-terminal) DTR never reaches the
// modem. In data mode it watches for the escape (on either kind of line,
// unless it is disabled): "+++" with at
// least escape_guard_ms of nothing from the door before the first "+" and
// after the last one (the three closer together than that) puts it in
// command mode with the call still up; "ATH0" or "ATH" then ends the call.
// Any other "+++" is data for the caller. A call the caller ends there is
// reported with the result line "NO CARRIER".
//
// Timed events (a dial answered, a carrier drop, the caller's keys) happen
// at the first serial operation at or after their moment of simulated time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Installs the serial line (install_serial_line) with a fresh modem on it.
// Call after sim::install().
void install_modem();

// How the next dial is answered: after after_ticks timer ticks, with or
// without carrier, and the result text the modem sends (may be empty).
// Answers are used in the order queued, one per dial.
void modem_answer(int32_t after_ticks, bool carrier, std::string_view result);
// Answers "OK" to every command line and to the escape (default on).
void modem_says_ok(bool on);

struct modem_settings {
    bool echo = false;               // E1: command mode echoes what it takes
    bool numeric = false;            // V0 (until ATV1)
    bool escape = true;              // S2 below 128: "+++" escapes
    bool obeys_dtr = true;           // &D2; false is &D0
    bool carrier_always_on = false;  // &C0
    int64_t answer_delay_ms = 0;     // how late its answers to commands come
    int64_t dial_timeout_ms = -1;    // S7: a dial not answered ends with NO CARRIER; -1 never
};
void modem_set(const modem_settings& settings);
// An incoming call rings (RI up) until the modem goes off hook or dials.
void modem_ring();
// Holds CTS low (true) or lets it follow the modem again (false).
void modem_hold_cts(bool low);
// Drops the current call now, or at a moment of simulated time (elapsed_ms
// since sim::install; -1 cancels).
void modem_drop_carrier();
void modem_drop_carrier_at(int64_t elapsed_ms);

constexpr int64_t escape_guard_ms = 1000;
// The escapes the modem took: the door's silence before the first "+" and
// after the last one, in simulated ms (after is -1 until the door sends
// again).
struct escape_guards { int64_t before_ms = 0, after_ms = -1; };
const std::vector<escape_guards>& modem_escapes();

bool modem_online();                      // a call is up, data mode
bool modem_holding();                     // a call is up, command mode after an escape
int32_t modem_connects();                 // dials answered with carrier
int32_t modem_hangups();                  // calls ended by DTR or a drop
// Every command line the modem took, without its line end ("ATH1").
const std::vector<std::string>& modem_commands();
// What the door sent while the current (or last) call was up; a new
// connection starts it afresh.
const std::string& sent_since_connect();

// --- the caller ------------------------------------------------------------
// The caller's script: steps run in the order given, each once the one
// before it has run, and only while a call is up (a step due while the line
// is down waits for the next connection).
void caller_types(std::string_view keys);                     // at once
void caller_types_on_connect(std::string_view keys);          // once the next dial connects
void caller_types_at(int64_t elapsed_ms, std::string_view keys);
// Once the door has sent seen (counted from when the step before it ran),
// and delay_ms after that: a person reading and typing.
void caller_types_after(std::string_view seen, std::string_view keys, int64_t delay_ms = 0);
// Likewise, but runs action instead of typing: the caller hanging up
// (modem_drop_carrier), CTS going low, and the like, at a chosen point of
// what the door sends, even in the middle of a screen.
void caller_acts_after(std::string_view seen, void (*action)());
size_t caller_steps_left();

}  // namespace sim
