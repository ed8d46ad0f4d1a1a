// platform/screen_model.cpp - the text screen model and its interpreter of
// teletype controls and ANSI sequences (rules in the header).
#include "platform/screen_model.h"

#include <algorithm>

namespace platform {
namespace {

// Turns a byte stream into a screen of character cells with attributes. screen_write feeds bytes
// one at a time into a small state machine kept in the model. Plain characters go to the cursor's
// cell, while a finished ESC [ sequence is parsed and run against the cursor, attribute and scroll
// region. The other entry points change cells, cursor or region directly, past the interpreter.
// Changes to cells are reported through the model's optional sink, so a display can follow without
// comparing screens.
constexpr int16_t last_row = screen_rows - 1;
constexpr int16_t last_col = screen_cols - 1;
constexpr uint8_t blank_attr = 0x07;

screen_cell& cell(screen_model& s, int16_t row, int16_t col) {
    return s.cells[size_t(row) * screen_cols + size_t(col)];
}

// The sink and each of its hooks may be null, so both are tested before a call.
void changed(screen_model& s, int16_t row, int16_t col) {
    if (s.sink && s.sink->changed) s.sink->changed(row, col);
}

// Scrolls rows top..bottom, columns left..right, up by lines; lines 0 or
// lines beyond the height blank the rectangle.
void scroll_rect(screen_model& s, screen_rect r, int16_t lines, uint8_t attr) {
    // Clamping comes first so that the cell indexes below stay inside the screen; a rectangle that
    // is inverted afterwards does nothing.
    r.top = std::clamp<int16_t>(r.top, 0, last_row);
    r.bottom = std::clamp<int16_t>(r.bottom, 0, last_row);
    r.left = std::clamp<int16_t>(r.left, 0, last_col);
    r.right = std::clamp<int16_t>(r.right, 0, last_col);
    if (r.top > r.bottom || r.left > r.right) return;
    int16_t height = int16_t(r.bottom - r.top + 1);
    if (lines <= 0 || lines > height) lines = 0;
    int16_t keep = lines == 0 ? 0 : int16_t(height - lines);
    for (int16_t i = 0; i < height; ++i) {
        int16_t to = int16_t(r.top + i);
        for (int16_t c = r.left; c <= r.right; ++c) {
            if (i < keep)
                cell(s, to, c) = cell(s, int16_t(to + lines), c);
            else
                cell(s, to, c) = screen_cell{' ', attr};
        }
    }
    // The sink gets the clamped rectangle and the normalised count, where 0 means the whole
    // rectangle was blanked.
    if (s.sink && s.sink->scrolled) s.sink->scrolled(r, lines);
}

void scroll_region(screen_model& s) {
    scroll_rect(s, {s.region_top, 0, s.region_bottom, last_col}, 1, blank_attr);
}

// Only the region's bottom row scrolls. A cursor below the region moves down to the screen's last
// row and then stays there.
void line_feed(screen_model& s) {
    if (s.row == s.region_bottom)
        scroll_region(s);
    else if (s.row < last_row)
        ++s.row;
}

void put_char(screen_model& s, uint8_t ch) {
    cell(s, s.row, s.col) = screen_cell{ch, s.attr};
    changed(s, s.row, s.col);
    if (s.col < last_col) {
        ++s.col;
    } else {
        // The wrap is immediate: a character in the last column of the region's bottom row scrolls
        // the region at once, not when the next one arrives.
        s.col = 0;
        line_feed(s);
    }
}

bool window_protected(const screen_model& s) { return s.region_bottom < last_row; }

// Both columns are inclusive. Blanks take the current attribute, unlike the rows a line feed
// scrolls in, which take blank_attr.
void erase(screen_model& s, int16_t row, int16_t from_col, int16_t to_col) {
    for (int16_t c = from_col; c <= to_col; ++c) {
        cell(s, row, c) = screen_cell{' ', s.attr};
    }
    // One report covers the whole span, as a scroll by 0 lines, instead of one call per cell.
    if (s.sink && s.sink->scrolled) s.sink->scrolled({row, from_col, row, to_col}, 0);
}

// The rows an erase of the display may touch: down to the region's bottom
// while the cursor is in the door's window, the whole screen otherwise.
int16_t erase_bottom(const screen_model& s) {
    return window_protected(s) && s.row <= s.region_bottom ? s.region_bottom : last_row;
}

void set_attr(screen_model& s, int n) {
    uint8_t a = s.attr;
    if (n == 0) {
        a = 0x07;
    } else if (n == 1) {
        a |= 0x08;
    } else if (n == 5) {
        a |= 0x80;
    } else if (n == 7) {
        // Swaps the two three-bit colours and keeps bits 0x08 and 0x80 in place: 0x07 becomes
        // 0x70, and 0x1E becomes 0x69.
        a = uint8_t((a & 0x88) | ((a & 0x07) << 4) | ((a >> 4) & 0x07));
    } else if (n == 22) {
        a &= uint8_t(~0x08);
    } else if (n == 25) {
        a &= uint8_t(~0x80);
    } else if (n >= 30 && n <= 37) {
        a = uint8_t((a & 0xF8) | pc_ansi_colour[size_t(n - 30)]);
    } else if (n == 39) {
        a = uint8_t((a & 0xF8) | 0x07);
    } else if (n >= 40 && n <= 47) {
        a = uint8_t((a & 0x8F) | (pc_ansi_colour[size_t(n - 40)] << 4));
    } else if (n == 49) {
        a &= 0x8F;
    }
    s.attr = a;
}

void run_sequence(screen_model& s, std::string_view body, char final) {
    bool priv = !body.empty() && body[0] == '?';
    if (priv) body.remove_prefix(1);
    std::array<int, 16> p{};
    int count = 0;
    bool have_digit = false;
    for (char c : body) {
        if (c >= '0' && c <= '9') {
            // The cap at 9999 keeps long digit runs from overflowing; parameters past the
            // sixteenth are ignored.
            if (count < int(p.size())) p[size_t(count)] = std::min(p[size_t(count)] * 10 + (c - '0'), 9999);
            have_digit = true;
        } else if (c == ';') {
            if (count < int(p.size())) ++count;
            have_digit = false;
        } else {
            return;   // intermediates and other parameter bytes: not ours
        }
    }
    // Separators were counted so far, so the last parameter is added here: "1;2" gives 2, "5;"
    // gives 2 with the second 0, and an empty body stays 0.
    if (have_digit || count > 0) ++count;
    count = std::min(count, int(p.size()));
    // A missing parameter and an explicit 0 both give the default, so ESC[0A moves up one row like
    // ESC[A.
    auto arg = [&](int i, int dflt) { return i < count && p[size_t(i)] != 0 ? p[size_t(i)] : dflt; };

    if (priv) {
        if (p[0] == 25 && final == 'h') s.cursor_on = true;
        if (p[0] == 25 && final == 'l') s.cursor_on = false;
        return;
    }
    switch (final) {
    case 'm':
        if (count == 0) set_attr(s, 0);
        for (int i = 0; i < count; ++i) set_attr(s, p[size_t(i)]);
        break;
    case 'A': {
        // The region's edge stops the cursor only when it starts on the inner side of it; from
        // above the region it may climb to row 0.
        int16_t top = s.row >= s.region_top ? s.region_top : int16_t(0);
        s.row = int16_t(std::max<int>(top, s.row - arg(0, 1)));
        break;
    }
    case 'B': {
        int16_t bottom = s.row <= s.region_bottom ? s.region_bottom : last_row;
        s.row = int16_t(std::min<int>(bottom, s.row + arg(0, 1)));
        break;
    }
    case 'C': s.col = int16_t(std::min<int>(last_col, s.col + arg(0, 1))); break;
    case 'D': s.col = int16_t(std::max<int>(0, s.col - arg(0, 1))); break;
    case 'H':
    case 'f': {
        int row = arg(0, 1) - 1, col = std::min(arg(1, 1) - 1, int(last_col));
        // A move into the rows below the window must not land there. It acts as a new line at the
        // window's bottom instead: with region_bottom 22, ESC[24;5H scrolls the region and leaves
        // the cursor at row 22, column 0.
        if (window_protected(s) && row > s.region_bottom) {
            scroll_region(s);
            s.row = s.region_bottom;
            s.col = 0;
        } else {
            s.row = int16_t(std::min(row, int(last_row)));
            s.col = int16_t(col);
        }
        break;
    }
    case 's': s.saved_row = s.row; s.saved_col = s.col; break;
    case 'u': s.row = s.saved_row; s.col = s.saved_col; break;
    case 'J': {
        int mode = count > 0 ? p[0] : 0;
        int16_t bottom = erase_bottom(s);
        // Clearing inside a protected window starts at the region's top, so rows above it survive.
        int16_t top = bottom == last_row ? int16_t(0) : s.region_top;
        if (mode == 2) {
            for (int16_t r = top; r <= bottom; ++r) erase(s, r, 0, last_col);
            s.row = top;
            s.col = 0;
        } else if (mode == 0) {
            erase(s, s.row, s.col, last_col);
            for (int16_t r = int16_t(s.row + 1); r <= bottom; ++r) erase(s, r, 0, last_col);
        } else if (mode == 1) {
            for (int16_t r = top; r < s.row; ++r) erase(s, r, 0, last_col);
            erase(s, s.row, 0, s.col);
        }
        break;
    }
    case 'K': {
        int mode = count > 0 ? p[0] : 0;
        if (mode == 0) erase(s, s.row, s.col, last_col);
        if (mode == 1) erase(s, s.row, 0, s.col);
        if (mode == 2) erase(s, s.row, 0, last_col);
        break;
    }
    case 'r': {
        // The bottom is held to window_bottom, which only screen_set_region changes, so the stream
        // can shrink the region but never reach past the window. ESC[5;10r gives rows 4 to 9;
        // ESC[r gives row 0 to the window's bottom.
        int top = arg(0, 1) - 1, bottom = std::min(arg(1, s.window_bottom + 1) - 1, int(s.window_bottom));
        if (top < bottom) {
            s.region_top = int16_t(top);
            s.region_bottom = int16_t(bottom);
            s.row = 0;
            s.col = 0;
        }
        break;
    }
    default:
        break;   // anything else is swallowed
    }
}

// esc_state is 0 for plain text, 1 after ESC and 2 inside ESC [, while esc_buf gathers the
// parameter bytes until a final byte from 0x40 to 0x7E.
void feed(screen_model& s, uint8_t b) {
    if (s.esc_state == 1) {
        if (b == '[') {
            s.esc_state = 2;
            s.esc_len = 0;
            return;
        }
        s.esc_state = 0;   // a lone ESC is dropped; the byte behind it stands
    } else if (s.esc_state == 2) {
        if (b >= 0x40 && b <= 0x7E) {
            s.esc_state = 0;
            run_sequence(s, std::string_view(s.esc_buf.data(), s.esc_len), char(b));
        } else if (b >= 0x20 && b <= 0x3F && s.esc_len < s.esc_buf.size()) {
            s.esc_buf[s.esc_len++] = char(b);
        } else if (b == 0x1B) {
            s.esc_state = 1;   // a new sequence cuts a broken one off
        } else if (b < 0x20 || s.esc_len >= s.esc_buf.size()) {
            s.esc_state = 0;   // broken or overlong: dropped whole
            // The state is already 0, so the control byte takes effect as plain input and the
            // recursion goes one level deep.
            if (b < 0x20) feed(s, b);
        }
        return;
    }
    switch (b) {
    case 0x1B: s.esc_state = 1; break;
    case '\r': s.col = 0; break;
    case '\n': line_feed(s); break;
    case '\b':
        if (s.col > 0) --s.col;
        break;
    case 7:
        ++s.bells;
        if (s.sink && s.sink->bell) s.sink->bell();
        break;
    // Moves to the next multiple of 8 without writing cells: column 3 goes to 8, and 8 to 16.
    case '\t': s.col = int16_t(std::min<int>(last_col, (s.col / 8 + 1) * 8)); break;
    default: put_char(s, b); break;
    }
}

}  // namespace

// The parser's state lives in the model, so a sequence may be split across calls.
void screen_write(screen_model& s, std::string_view bytes) {
    for (char c : bytes) feed(s, uint8_t(c));
}

// The bottom is raised to at least top, and the cursor stays where it was.
void screen_set_region(screen_model& s, int16_t top, int16_t bottom) {
    top = std::clamp<int16_t>(top, 0, last_row);
    bottom = std::clamp<int16_t>(bottom, top, last_row);
    s.region_top = top;
    s.region_bottom = bottom;
    s.window_bottom = bottom;
}

// Not bound by the region, so it can reach the rows below the window that ESC[H is kept out of.
void screen_set_cursor(screen_model& s, int16_t row, int16_t col) {
    s.row = std::clamp<int16_t>(row, 0, last_row);
    s.col = std::clamp<int16_t>(col, 0, last_col);
}

void screen_scroll_up(screen_model& s, screen_rect r, int16_t lines, uint8_t attr) {
    scroll_rect(s, r, lines, attr);
}

// Stores the byte as it is, control codes included, and does not advance the cursor.
void screen_put_keep_attr(screen_model& s, uint8_t ch) {
    cell(s, s.row, s.col).ch = ch;
    changed(s, s.row, s.col);
}

}  // namespace platform
