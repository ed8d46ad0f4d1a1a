// platform/linux/console_state.h - the state of the terminal console, one
// record shared by its three parts: the output to the terminal
// (console_output), the keys read from it (console_keys) and its mode
// (terminal_mode). The instance, con, is defined with the console's
// operations in console.cpp.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "platform/screen_model.h"

namespace platform::posix {

constexpr int in_fd = 0, out_fd = 1;

// What the terminal is known to show; -1 where it is not known.
struct terminal_view {
    int16_t row = -1, col = -1;
    int16_t attr = -1;
    int8_t cursor_on = -1;
    int16_t region_top = -1, region_bottom = -1;
};

struct console_state {
    bool checked = false;       // present decided
    bool present = false;
    bool taken = false;         // open and not closed
    bool output_dead = false;   // the terminal went away
    bool input_dead = false;
    bool utf8 = false;
    int16_t window_bottom = screen_rows - 1;
    int16_t term_rows = screen_rows, term_cols = screen_cols;
    screen_model model{};
    terminal_view view{};
    std::string out;            // composed, not yet written
    std::string in;             // read, not yet decoded
    int64_t in_since_ms = 0;    // when the undecoded prefix began
    std::deque<int16_t> keys;
};

extern console_state con;

}  // namespace platform::posix
