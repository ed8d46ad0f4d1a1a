// session/console.h - the sysop's side: the status rows (23 and 24, local
// only), the function keys, chat with the caller and the sysop's shell.
#pragma once
#include <cstdint>

namespace session {

// Status layouts.
constexpr int16_t layout_normal = 0;    // caller, rate, times and the clock
constexpr int16_t layout_keys = 2;      // the sysop's key help
constexpr int16_t layout_details = 4;   // city, phones, masked password

// Draws the status rows in a layout (0, 2 or 4).
void status_line(int16_t layout);
// Moves the clock of layout 0 once a minute from its previous move.
void status_clock();
// Runs the action of a sysop key (code 0, 255 or above) and returns what
// get_key returns for it: -2 status line changed, 0 time key or no action,
// 13 after the shell or chat, 359 Ctrl-F10. F8 ends the run. F5 without a
// shell configured gives 0.
int16_t sysop_key(int16_t code);
// A chat session between the sysop and the caller.
void chat();
// The sysop's interactive shell, the program named by ZINTRA_SHELL, else by
// COMSPEC; returns 13. With neither set, "No shell configured" stands on
// the status rows for a few seconds, nothing goes to the caller, and the
// result is 0.
int16_t dos_shell();

}  // namespace session
