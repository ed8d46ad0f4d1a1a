// platform/linux/console_output.h - what the console sends the terminal.
// The door's screen is a screen model (platform/screen_model.h) kept in
// step with the terminal: every write is interpreted into the model, and
// the terminal is sent the cells that changed, with absolute positions and
// colours made here, so that what reaches the terminal is only what this
// file composes (CP437 shown as UTF-8 glyphs on a UTF-8 locale). Rows 0 to
// window_bottom are the terminal's scroll region; the status rows below it
// are reached by absolute positioning only. On a terminal larger than
// 80x25 the door uses its top-left 80x25; on a smaller one what does not
// fit is left out.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/screen_model.h"

namespace platform::posix {

// The model's hooks while the screen is taken: changed cells are painted,
// scrolls done by the terminal, bells sent.
extern const screen_sink terminal_sink;

// Appends to what is composed for the terminal; flush_out writes it.
void emit(std::string_view s);
void flush_out();
// Moves the terminal's cursor, when it is not known to be there.
void move_to(int16_t row, int16_t col);
// The standing region: the door's window, as far as the terminal has rows.
void set_window_region();
int16_t visible_cols();

// Puts the terminal's cursor where the model has it and flushes.
void settle();
// Reads the terminal's size into con.
void query_size();
// The whole terminal drawn again from the model, every assumption about
// it dropped (after a resize or the shell).
void redraw();
// Before the screen is taken or after it is given back, text still reaches
// the terminal, as plain lines: characters as glyphs, CR, LF, BS, BEL and
// TAB as they are, escape sequences left out.
void write_plain(std::string_view bytes);

}  // namespace platform::posix
