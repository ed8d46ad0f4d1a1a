// session/terminal.h - output to both screens at once: the sysop's local
// screen first, then the caller's terminal through the serial driver (never
// in local mode). Also the ANSI colour vocabulary, the chat word wrap and
// the local screen layout: rows 0-22 are the door's scrolling window, rows
// 23-24 belong to the status line.
//
// The "video hook" keeps the status rows out of reach: the local screen is
// taken over with a scroll region over the window, and every cursor move
// and scroll the session makes goes through video_set_cursor and
// video_scroll_up, which redirect requests that would land in rows 23-24
// unless state.status_busy is set.
#pragma once
#include <cstdint>
#include <string_view>

namespace session {

// The colours the door uses.
constexpr const char* bright_red = "\x1b[0;1;31m";     // warnings, errors, time messages
constexpr const char* bright_green = "\x1b[0;1;32m";   // the sysop's text in chat
constexpr const char* bright_yellow = "\x1b[0;1;33m";  // the normal text colour
constexpr const char* bright_cyan = "\x1b[0;1;36m";    // banner and headings
constexpr const char* bright_white = "\x1b[0;1;37m";   // input fields, the caller's chat text
// The rest of the palette; nothing sends them.
constexpr const char* black = "\x1b[0;30m";
constexpr const char* red = "\x1b[0;31m";
constexpr const char* green = "\x1b[0;32m";
constexpr const char* yellow = "\x1b[0;33m";
constexpr const char* blue = "\x1b[0;34m";
constexpr const char* magenta = "\x1b[0;35m";
constexpr const char* cyan = "\x1b[0;36m";
constexpr const char* white = "\x1b[0;37m";
constexpr const char* bright_black = "\x1b[0;1;30m";
constexpr const char* bright_blue = "\x1b[0;1;34m";
constexpr const char* bright_magenta = "\x1b[0;1;35m";

// What door_print adds after the text: line_end::new_line new_lines(1),
// then bell::ring one bell byte, sent to a remote caller only.
enum class bell : uint8_t { none, ring };
enum class line_end : uint8_t { none, new_line };

// Writes text locally, then sends it; then the line end and the bell asked for.
void door_print(std::string_view text, bell b = bell::none, line_end end = line_end::none);
// Only when the caller has ANSI: writes the sequence locally and sends it.
void set_color(std::string_view sequence);
// count times "\r\n" on both sides and the paging check; 0 counts as 256.
void new_lines(uint8_t count);
// clear_window, then "\e[2J" (ANSI) or a form feed to a remote caller.
void clear_screen();
// count times "\b \b" on both sides.
void erase_back(int16_t count);
// One character on both sides; the paging check after a line feed.
void put_char(uint8_t ch);
// Chat output with word wrap at state.wrap_col (0: no wrapping).
void wrap_put_char(int16_t ch);
// Blanks rows 0-22 and puts the cursor at row 0, column 0.
void clear_window();
// Scrolls rows 0-22 up one line and puts the cursor at row 22, column 0.
void scroll_window();
// 0 hides the local cursor, anything else shows it. Returns 1.
int16_t show_cursor(uint8_t on);

// The local screen and the caller's line, each alone.
void local_write(std::string_view bytes);     // nothing without a local screen
void remote_send(std::string_view bytes);     // nothing in local mode

// The video hook. install takes the local screen over (window rows 0-22);
// remove gives it back as it was found. Safe to call remove more than once.
void install_video_hook();
void remove_video_hook();
// Cursor moves and scrolls with the hook's rules: while status_busy and
// hook_active are 0, a cursor move to row 23 or below scrolls the window
// and lands on row 22, column 0, and a scroll whose bottom row is 23 or
// below is cut to rows 0-22.
void video_set_cursor(int16_t row, int16_t col);
void video_scroll_up(int16_t top, int16_t left, int16_t bottom, int16_t right,
                     int16_t lines, uint8_t attr);

}  // namespace session
