// platform/linux/console_internal.h - what the clock and the process need
// of the terminal console: the descriptor a wait watches for keys, whether
// decoded keys are already waiting, and the window row count for the shell.
#pragma once
#include <cstdint>

namespace platform::posix {

// The terminal's input descriptor, -1 without a terminal.
int console_input_fd();
// True when bytes already read from the terminal wait to be decoded.
bool console_input_buffered();
// The rows the shell's programs may use: the window, as far as the terminal
// has rows; 0 while the screen is not taken.
int16_t console_window_rows();

}  // namespace platform::posix
