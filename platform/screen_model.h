// platform/screen_model.h - the 80x25 PC text screen as the door sees it:
// a grid of CP437 characters and attributes, a cursor, a scroll region, and
// the interpreter of the teletype controls and ANSI sequences written to it.
//
// Both local consoles keep one: the simulated console is nothing else, and
// the Linux console keeps it as a shadow of the terminal, so that it never
// has to ask the terminal where the cursor is, and so that everything the
// terminal is sent is made here from cells, never passed through from the
// bytes written (a caller's escape sequences cannot reach the terminal).
//
// Rules of the model (those of a PC with an ANSI driver and the door's
// window kept above the status rows):
// - CR to column 0; LF one row down, scrolling the region when the cursor
//   is on its bottom row (new line attribute 7), never past row 24 below
//   it; BS one column left, never past column 0; BEL counts a bell; TAB to
//   the next multiple of 8. Any other byte is a character in the current
//   attribute; writing past column 79 wraps to the next line at once, as
//   the PC's teletype does.
// - SGR (ESC [ ... m): 0 attribute 7, 1 bright, 5 blink, 7 reverse, 22 and
//   25 undo 1 and 5, 30-37 foreground, 40-47 background, 39 and 49 the
//   default colours. Cursor moves A B C D (clamped, never scrolling), H and
//   f position (1-based), s and u save and restore, J and K erase in the
//   current attribute, r the scroll region, ?25h and ?25l show and hide
//   the cursor. Other sequences are swallowed whole.
// - A scroll region set by a sequence stays inside the window that
//   screen_set_region (the console's open) gave.
// - While the scroll region ends above row 24 (the door's window), the
//   sequences keep out of the rows below it, as the door's video hook did
//   on the PC: a position below the region scrolls the region by one line
//   and lands on its bottom row, column 0; ESC [ 2 J clears the rows down
//   to the region's bottom only and homes the cursor. The operations of
//   the interface (set_cursor, scroll_up, put_keep_attr) reach every row.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/console.h"

namespace platform {

struct screen_cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
};

// A real terminal behind the model is told what changed, after the model
// has changed. Every member may be null.
struct screen_sink {
    void (*changed)(int16_t row, int16_t col) = nullptr;       // one cell
    // The rectangle was scrolled up by lines (0: blanked), cells already
    // updated.
    void (*scrolled)(screen_rect r, int16_t lines) = nullptr;
    void (*bell)() = nullptr;
};

struct screen_model {
    std::array<screen_cell, size_t(screen_rows) * screen_cols> cells{};
    int16_t row = 0, col = 0;             // the cursor
    uint8_t attr = 0x07;                  // for characters written
    bool cursor_on = true;
    int16_t region_top = 0, region_bottom = screen_rows - 1;   // inclusive
    // The lowest row a scroll region set by a sequence may reach: the
    // bottom of the door's window once the console is open.
    int16_t window_bottom = screen_rows - 1;
    int16_t saved_row = 0, saved_col = 0;
    int32_t bells = 0;
    // The escape parser: 0 plain, 1 after ESC, 2 inside ESC [.
    uint8_t esc_state = 0;
    uint8_t esc_len = 0;
    std::array<char, 32> esc_buf{};
    const screen_sink* sink = nullptr;
};

void screen_write(screen_model& s, std::string_view bytes);
// The scroll region, rows top..bottom inclusive (clamped to the screen).
// It also becomes the window: ESC [ t ; b r sets a region inside it only,
// and ESC [ r gives the window back.
void screen_set_region(screen_model& s, int16_t top, int16_t bottom);
void screen_set_cursor(screen_model& s, int16_t row, int16_t col);
void screen_scroll_up(screen_model& s, screen_rect r, int16_t lines, uint8_t attr);
void screen_put_keep_attr(screen_model& s, uint8_t ch);

inline const screen_cell& screen_at(const screen_model& s, int16_t row, int16_t col) {
    return s.cells[size_t(row) * screen_cols + size_t(col)];
}

// PC colour numbers (blue 1, green 2, red 4) and ANSI ones (red 1, green 2,
// blue 4) differ in the order of red and blue; the mapping is its own
// inverse.
constexpr std::array<uint8_t, 8> pc_ansi_colour = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace platform
