// platform/linux/terminal_mode.h - the terminal's mode: taken over in raw
// mode (no echo, no line editing, no signals from the keyboard, so Ctrl-C
// and Ctrl-Break are just keys, no output processing) and given back as it
// was found by restore_terminal (platform/linux/linux.h), which every way
// out runs: close, the process's exit, atexit, and the termination
// signals. Also the window-size and continue signals, which ask for a
// redraw.
#pragma once

namespace platform::posix {

// Keeps the terminal's mode as found; false when it cannot be read.
bool save_terminal_mode();
// Gives the terminal back on every way out, and notes resizes and
// continues from now on.
void guard_terminal();
// Raw mode, from the mode as found.
void enter_raw();
// The mode as found again, until the next enter_raw.
void leave_raw();
// Lets the terminal go without giving anything back: it turned out to be
// a device another part of the door drives in its own mode.
void abandon_terminal();

// A resize (or a continue) was seen and not yet cleared.
bool resize_pending();
void clear_resize();
// A continue was seen since the last take_continued (the shell that
// stopped the door may have changed the mode): returns it and forgets it.
bool take_continued();
// Forgets resizes and continues seen so far.
void forget_resizes();

}  // namespace platform::posix
