// platform/sim/sim.h - simulated hardware for tests. sim::install() puts a
// screen model, a keyboard queue, a clock the test advances, a files layer
// that can fail on demand, a process whose exit unwinds, a speaker that
// records its tones, and a serial line in place of the Linux services.
//
// The simulated clock moves only when the test advances it or when the code
// under test sleeps (every sleep advances it by the time asked for), so a
// four-minute timeout passes in microseconds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace sim {

// Installs every simulated service and resets them all to a fresh machine:
// an empty 80x25 screen (attribute 7, cursor at 0,0), no keys, the clock at
// start_calendar_seconds with tick count 0, no faults, no serial device.
constexpr int64_t default_start = 1'700'000'000;   // a fixed calendar time
void install(int64_t start_calendar_seconds = default_start);

// --- the screen model ---------------------------------------------------
// The rules of the model are those of platform/screen_model.h, which the
// Linux console shares. console->open(22) makes rows 0-22 the scroll region.
void set_console_present(bool present);           // default true
std::string row_text(int16_t row);                // 80 CP437 bytes
uint8_t attr_at(int16_t row, int16_t col);
uint8_t char_at(int16_t row, int16_t col);
void cursor(int16_t& row, int16_t& col);
bool cursor_visible();
bool blink_at(int16_t row, int16_t col);          // the blink attribute bit
const std::string& local_output();                // every byte written locally
void clear_local_output();
int32_t bells();                                  // BELs that reached the screen

// --- the keyboard -------------------------------------------------------
void press(int16_t code);                         // a character or 256 + scan code
void type(std::string_view text);                 // one press per byte
size_t keys_waiting();

// --- the clock ----------------------------------------------------------
// The simulated local time is UTC, so that tests read the same clock on
// every machine. Ticks are elapsed_ms * 18.2065 / 1000, rounded down.
void advance_ms(int64_t ms);
void advance_seconds(int64_t s);
int64_t elapsed_ms();                             // since install
// Called after every simulated sleep or advance, with the new elapsed time:
// lets a test act at a chosen moment (a key at 4:59, a carrier drop).
void on_time(void (*hook)(int64_t elapsed_ms));

// --- the speaker --------------------------------------------------------
// Each tone is recorded and, as on the real speaker, takes its length of
// simulated time.
struct tone { uint16_t hz, ticks; };
const std::vector<tone>& tones();

// --- files --------------------------------------------------------------
// The simulated files layer passes every call to the real one, counting
// them; a fault makes the nth call of that kind (1-based, counted from when
// the fault is set) fail with -err instead. Several faults may be set.
// unlock and close were added after the first six; any counts every call.
// A copy out of a mapping counts as a read (and a read fault makes it
// fail); mapping and unmapping are not counted.
enum class file_op : uint8_t { open, create, read, write, lock, sync, any, unlock, close };
void fail_nth(file_op op, int32_t nth, int32_t err);
void clear_faults();
int32_t calls(file_op op);                        // since install
// The nth call of op (counted as for fail_nth) ends the process at once,
// before it happens, with exit status killed_status: what a kill at that
// moment leaves on disk. For a forked child only.
constexpr int killed_status = 137;
void kill_at_nth(file_op op, int32_t nth);

// --- the process --------------------------------------------------------
struct exit_called { int32_t status; };           // thrown by the simulated exit
void set_env(const char* name, const char* value);  // nullptr removes
int32_t shell_runs();
const std::string& shell_program();               // the program run_shell last ran
void on_shell(void (*hook)());                    // runs inside the simulated shell
const std::string& stdout_text();                 // what write_stdout got
const std::string& stderr_text();                 // what write_stderr got
void set_shell_fails(bool fails);                 // run_shell gives -1 (default false)
// Delivers a termination signal to the handler install_signals was given
// (nothing when none was installed).
void send_signal(int signal);

// --- hooks for the simulated serial line --------------------------------
// install() resets both to null; the serial line sets them after it.
// pending: received bytes are waiting (a sleep with wake_on_input then
// returns at once). next_ms: the elapsed time at which the next byte will
// arrive, negative when none is due (such a sleep ends then).
void on_serial_input(bool (*pending)(), int64_t (*next_ms)());

}  // namespace sim
