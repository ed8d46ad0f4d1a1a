// platform/linux/console_output.cpp - the terminal kept in step with the
// door's screen model: cells, colours, the scroll region and the cursor
// composed here and written in one piece.
#include "platform/linux/console_output.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/linux/console_state.h"
#include "platform/linux/cp437.h"

namespace platform::posix {
namespace {

// Writes everything, retrying interruptions and waiting out a full
// terminal; gives up on a terminal that is gone.
bool write_all(int fd, const char* p, size_t n) {
    // A short write only moves p and n on, so the loop ends with true once n reaches 0; an empty
    // buffer is true at once.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            // Each wait for room lasts at most a second; a false from here makes flush_out mark
            // the output dead.
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

void emit_number(int n) { con.out += std::to_string(n); }

int16_t visible_rows() { return std::min<int16_t>(con.term_rows, screen_rows); }

}  // namespace

void flush_out() {
    if (con.out.empty()) return;
    // output_dead is sticky: after one failed write nothing more is tried, yet the buffer is still
    // emptied below, so it cannot grow without end.
    if (!con.output_dead && !write_all(out_fd, con.out.data(), con.out.size())) con.output_dead = true;
    con.out.clear();
}

void emit(std::string_view s) { con.out.append(s); }

int16_t visible_cols() { return std::min<int16_t>(con.term_cols, screen_cols); }

// Rows and columns count from 0 here and from 1 in the sequence: (0, 0) goes out as 1;1. An
// unknown place is -1 in the view, so the next move is sent.
void move_to(int16_t row, int16_t col) {
    if (con.view.row == row && con.view.col == col) return;
    emit("\x1b[");
    emit_number(row + 1);
    emit(";");
    emit_number(col + 1);
    emit("H");
    con.view.row = row;
    con.view.col = col;
}

namespace {

// The leading 0 switches off bold and blink left by the previous attribute. For 0x9F both are set
// again, the foreground is entry 7 of pc_ansi_colour and the background entry 1, since 9 & 7 drops
// the blink bit.
void set_attr(uint8_t a) {
    if (con.view.attr == a) return;
    emit("\x1b[0");
    if (a & 0x08) emit(";1");
    if (a & 0x80) emit(";5");
    emit(";3");
    emit_number(pc_ansi_colour[a & 7]);
    emit(";4");
    emit_number(pc_ansi_colour[(a >> 4) & 7]);
    emit("m");
    con.view.attr = a;
}

void set_region(int16_t top, int16_t bottom) {
    if (con.view.region_top == top && con.view.region_bottom == bottom) return;
    if (bottom <= top) return;   // a terminal of one row has no region
    emit("\x1b[");
    emit_number(top + 1);
    emit(";");
    emit_number(bottom + 1);
    emit("r");
    con.view.region_top = top;
    con.view.region_bottom = bottom;
    con.view.row = con.view.col = -1;   // DECSTBM homes the cursor
}

}  // namespace

void set_window_region() {
    set_region(0, std::min<int16_t>(con.window_bottom, int16_t(con.term_rows - 1)));
}

namespace {

// Byte 127 and those below 32 take the table path too, since sent raw they would act as controls.
void emit_glyph(uint8_t ch) {
    if (ch >= 32 && ch < 127) {
        con.out.push_back(char(ch));
    } else if (con.utf8) {
        emit(cp437_utf8(ch));
    } else {
        con.out.push_back(cp437_ascii(ch));
    }
}

void paint_cell(int16_t row, int16_t col) {
    if (row >= visible_rows() || col >= visible_cols()) return;
    const screen_cell& c = screen_at(con.model, row, col);
    move_to(row, col);
    set_attr(c.attr);
    emit_glyph(c.ch);
    // At the terminal's last column the cursor's place is unsure (a
    // pending wrap); the next move states it again.
    if (col + 1 >= con.term_cols)
        con.view.row = con.view.col = -1;
    else
        con.view.col = int16_t(col + 1);
}

void paint_rect(screen_rect r) {
    int16_t bottom = std::min<int16_t>(r.bottom, int16_t(visible_rows() - 1));
    int16_t right = std::min<int16_t>(r.right, int16_t(visible_cols() - 1));
    for (int16_t row = r.top; row <= bottom; ++row) {
        int16_t col = r.left;
        while (col <= right) {
            // Runs of blanks go out as one erase of characters, which
            // leaves the cursor where it is.
            const screen_cell& c = screen_at(con.model, row, col);
            // The run counts blanks sharing the first cell's attribute; it stays 0 when that cell
            // is not a blank.
            int16_t run = 0;
            while (col + run <= right && screen_at(con.model, row, int16_t(col + run)).ch == ' ' &&
                   screen_at(con.model, row, int16_t(col + run)).attr == c.attr)
                ++run;
            // With a run of 5 at column 10 the loop goes on at 15 while view.col stays 10, so the
            // next paint sends a move.
            if (run >= 4) {
                move_to(row, col);
                set_attr(c.attr);
                emit("\x1b[");
                emit_number(run);
                emit("X");
                col = int16_t(col + run);
                continue;
            }
            paint_cell(row, col);
            ++col;
        }
    }
}

void paint_all() {
    set_attr(0x07);
    paint_rect({0, 0, screen_rows - 1, screen_cols - 1});
}

// The model also runs for write_plain, which sends its text itself; the check keeps cells from
// being painted while the screen is not taken.
void sink_changed(int16_t row, int16_t col) {
    if (con.taken) paint_cell(row, col);
}

// A scroll of whole rows is done by the terminal within a scroll region,
// the rest repainted from the model.
void sink_scrolled(screen_rect r, int16_t lines) {
    if (!con.taken) return;
    int16_t vis_bottom = std::min<int16_t>(r.bottom, int16_t(visible_rows() - 1));
    if (r.top > vis_bottom) return;
    int16_t height = int16_t(vis_bottom - r.top + 1);
    bool whole_rows = r.left == 0 && r.right == screen_cols - 1 && con.term_cols >= screen_cols;
    // When lines reaches the height no old row survives, so the area is simply repainted.
    if (lines > 0 && lines < height && whole_rows && height > 1) {
        set_region(r.top, vis_bottom);
        // The move must follow set_region, which forgets the cursor. A line feed on the region's
        // last row scrolls it by one: for rows 0 to 22 and 2 lines, two feeds go out and rows 21
        // and 22 are repainted from the already scrolled model.
        move_to(vis_bottom, 0);
        set_attr(0x07);
        for (int16_t i = 0; i < lines; ++i) emit("\n");
        set_window_region();
        paint_rect({int16_t(vis_bottom - lines + 1), 0, vis_bottom, screen_cols - 1});
        return;
    }
    paint_rect({r.top, r.left, vis_bottom, r.right});
}

void sink_bell() {
    if (con.taken) emit("\a");
}

}  // namespace

const screen_sink terminal_sink = {sink_changed, sink_scrolled, sink_bell};

// The sinks only compose; this sends their output. A model cursor outside a small terminal is held
// at its edge.
void settle() {
    if (!con.taken) return;
    int16_t row = std::min<int16_t>(con.model.row, int16_t(visible_rows() - 1));
    int16_t col = std::min<int16_t>(con.model.col, int16_t(visible_cols() - 1));
    move_to(row, col);
    int8_t want = con.model.cursor_on ? 1 : 0;
    if (con.view.cursor_on != want) {
        emit(want ? "\x1b[?25h" : "\x1b[?25l");
        con.view.cursor_on = want;
    }
    flush_out();
}

void query_size() {
    winsize ws{};
    // A size of zero counts as unknown and falls back to the model's. The cap of 1000 keeps the
    // values within int16_t.
    if (::ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        con.term_rows = int16_t(std::min<int>(ws.ws_row, 1000));
        con.term_cols = int16_t(std::min<int>(ws.ws_col, 1000));
    } else {
        con.term_rows = screen_rows;
        con.term_cols = screen_cols;
    }
}

void redraw() {
    // The view is reset first, so every later comparison fails and region, colour and cursor are
    // stated anew. Nothing is flushed here; settle does that.
    con.view = terminal_view{};
    emit("\x1b[0m\x1b[H\x1b[2J");
    set_window_region();
    paint_all();
}

void write_plain(std::string_view bytes) {
    for (char ch : bytes) {
        uint8_t b = uint8_t(ch);
        // Tested before the model takes the byte, because the last byte of a sequence ends that
        // state: in ESC [ 1 m the m would otherwise be printed.
        bool in_sequence = con.model.esc_state != 0 || b == 0x1B;
        screen_write(con.model, std::string_view(&ch, 1));
        if (in_sequence) continue;
        if (b == '\r' || b == '\n' || b == '\b' || b == 7 || b == '\t')
            con.out.push_back(ch);
        else
            emit_glyph(b);
    }
    flush_out();
}

}  // namespace platform::posix
