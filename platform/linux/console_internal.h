// platform/linux/console_internal.h - what the clock and the process need
// of the terminal console, and the serial device of it: the descriptor a
// wait watches for keys, whether decoded keys are already waiting, the
// window row count for the shell, and a console that is the modem line.
#pragma once
#include <cstdint>

namespace platform::posix {

// The terminal's input descriptor, -1 without a terminal.
int console_input_fd();
// True when bytes already read from the terminal wait to be decoded.
bool console_input_buffered();
// The serial line was opened on line_fd: when standard input or output is
// that same device (a door started from a getty on its modem line), there
// is no local console from now on, as without a terminal; nothing of the
// screen is written to the line.
void console_not_on(int line_fd);
// The rows the shell's programs may use: the window, as far as the terminal
// has rows; 0 while the screen is not taken.
int16_t console_window_rows();

}  // namespace platform::posix
