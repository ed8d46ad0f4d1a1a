// door/main_flow.h - the door's run from start to end: configuration,
// session, caller-log entry, the security gate, the welcome screen, the
// verification, the closing banner. Also the pieces the rest of the door
// and the lower layers call back: finish_door, lost_carrier (the serial
// driver's carrier hook) and fatal_exit (the engine's fatal hook). Display
// files with their numbered continuations are the session's
// show_file_series.
#pragma once
#include <cstdint>
#include <string>
#include <string>

namespace door {

// The run's flags and counters, all 0 at start.
struct door_state {
    uint8_t carrier_loss_expected = 0;  // the door dropped the line itself: ignore carrier loss
    uint8_t verified_count = 0;         // nonzero: the caller passed the password challenge
    uint8_t retry = 0;                  // an earlier verification of this caller failed
    uint8_t long_distance = 0;          // the chosen number is outside the local list and dialled
    uint8_t zone_call = 0;              // the chosen number is on the zone list and dialled
    // The run ends with the callback notice and a hang-up: ZINTRA.CNF's
    // hang_up_at_end when the run starts, cleared where the run decides it
    // keeps the line (the configuration itself stays as read).
    uint8_t hang_up_at_end = 0;
    uint8_t masked_echo = 0;            // the field editor echoes "." for each typed character
    // For the sysop's eyes: shown again beneath the closing banner, so that
    // it stays on the screen when the door has ended (a call-back the modem
    // could not be trusted with).
    std::string sysop_note;
};

extern door_state state;

// The whole door as a fresh run finds it: state, config (with the
// configuration file between its two reads), records and callback. It
// closes nothing: file sets still open are to be closed before.
void reset();

// The whole run; argv[1], when given, is the configuration file's path.
// It never returns: every run ends through the session's exit (or the
// process exit before the session is open).
int run(int argc, char** argv);

// The door's name, version and compile date on two lines, each ended by
// LF, as --version prints them; the closing banner shows the same.
std::string version_text();

// The closing banner, the hang-up when one is due, and the exit with 0.
[[noreturn]] void finish_door();

// Called by the serial driver when the carrier is gone: returns at once
// while the door expects the loss, else ends the run quietly (status 157).
void lost_carrier();

// Called by the engine's fatal stop after its message and its log entry:
// gives the machine back and ends with status 1.
[[noreturn]] void fatal_exit();

}  // namespace door
