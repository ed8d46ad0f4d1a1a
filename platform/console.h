// platform/console.h - the local screen and keyboard: the sysop's side of
// the door. On Linux this is the terminal the door runs in; in tests it is
// a screen model that keeps an 80x25 grid of characters and attributes.
//
// The screen is addressed as a PC text screen: rows 0-24, columns 0-79,
// attributes as the PC's (high nibble background, low nibble foreground,
// 0x07 light grey on black, 0x70 black on light grey). Bytes written are
// CP437 characters, except the controls the screen acts on: CR, LF, BS, BEL
// and ANSI escape sequences (SGR colour, cursor back, erase to end of line,
// clear screen, cursor position, scroll region).
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

constexpr int16_t screen_rows = 25;
constexpr int16_t screen_cols = 80;

struct screen_rect {
    int16_t top = 0, left = 0, bottom = 0, right = 0;   // inclusive
};

struct console_ops {
    // False when there is no local screen (standard input or output is not
    // a terminal): then every output operation does nothing and no key
    // ever arrives.
    bool (*present)();
    // Takes the screen over (raw mode, the window of rows 0 to window_bottom
    // as the scroll region) and gives it back as it was found. close is
    // safe to call more than once and from a signal handler's exit path.
    void (*open)(int16_t window_bottom);
    void (*close)();
    // Writes bytes at the cursor with teletype handling: CR to column 0, LF
    // one row down (scrolling the window at its bottom row), BS one column
    // left (never past column 0), BEL sounds; ESC sequences are interpreted;
    // anything else is a CP437 character in the current attribute.
    void (*write)(std::string_view bytes);
    void (*get_cursor)(int16_t& row, int16_t& col);
    void (*set_cursor)(int16_t row, int16_t col);
    // Scrolls the rectangle up by lines (0 blanks it), filling with attr.
    void (*scroll_up)(screen_rect r, int16_t lines, uint8_t attr);
    void (*show_cursor)(bool on);
    // Writes one character at the cursor keeping the cell's attribute; the
    // cursor does not move.
    void (*put_keep_attr)(uint8_t ch);
    // The keyboard. read_key gives 0 when nothing is waiting, 1-255 for a
    // key with a character code, 256 + PC scan code for one without.
    bool (*key_waiting)();
    int16_t (*read_key)();
};

extern const console_ops* console;

// PC scan codes of the keys the door knows, as read_key reports them.
namespace key {
constexpr int16_t f1 = 256 + 59, f2 = 256 + 60, f3 = 256 + 61, f4 = 256 + 62,
                  f5 = 256 + 63, f6 = 256 + 64, f7 = 256 + 65, f8 = 256 + 66,
                  f9 = 256 + 67, f10 = 256 + 68;
constexpr int16_t home = 256 + 71, up = 256 + 72, pgup = 256 + 73, left = 256 + 75,
                  right = 256 + 77, end = 256 + 79, down = 256 + 80, pgdn = 256 + 81,
                  ins = 256 + 82, del = 256 + 83;
constexpr int16_t ctrl_f10 = 256 + 103;
}  // namespace key

}  // namespace platform
