// platform/linux/console.cpp - the local screen and keyboard on Linux: the
// terminal the door runs in, as the console operations the door calls.
// What is sent to the terminal is console_output's, the keys read from it
// console_keys', its raw mode and its hand-back terminal_mode's; all three
// share the one console_state defined here.
//
// Without a terminal (standard input or output not a tty), or when the
// terminal is the door's own modem line, the console is absent: nothing is
// written and no key arrives.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/linux/console_internal.h"
#include "platform/linux/console_keys.h"
#include "platform/linux/console_output.h"
#include "platform/linux/console_state.h"
#include "platform/linux/cp437.h"
#include "platform/linux/linux.h"
#include "platform/linux/terminal_mode.h"

namespace platform::posix {

console_state con;

namespace {

void check_resize() {
    if (!resize_pending() || !con.taken) return;
    clear_resize();
    if (take_continued()) {
        // A job-control shell that stopped the door put the terminal back
        // in its normal mode.
        enter_raw();
    }
    query_size();
    redraw();
}

bool decide_present() {
    if (!con.checked) {
        con.checked = true;
        con.present = ::isatty(in_fd) == 1 && ::isatty(out_fd) == 1;
        con.utf8 = locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    }
    return con.present;
}

// --- the console operations -----------------------------------------------------

bool present() { return decide_present(); }

void open_console(int16_t window_bottom) {
    if (!decide_present() || con.taken) return;
    deliver_pending_signal();
    if (!save_terminal_mode()) {
        con.present = false;
        return;
    }
    guard_terminal();

    con.window_bottom = std::clamp<int16_t>(window_bottom, 0, screen_rows - 1);
    con.model.sink = &terminal_sink;
    screen_set_region(con.model, 0, con.window_bottom);
    query_size();
    enter_raw();
    con.taken = true;
    clear_resize();
    redraw();
    settle();
}

void close_console() {
    if (!con.taken) return;
    settle();
    restore_terminal();
}

void write(std::string_view bytes) {
    if (!decide_present()) return;
    if (!con.taken) {
        write_plain(bytes);
        return;
    }
    check_resize();
    screen_write(con.model, bytes);
    settle();
}

void get_cursor(int16_t& row, int16_t& col) {
    row = con.model.row;
    col = con.model.col;
}

void set_cursor(int16_t row, int16_t col) {
    if (!decide_present()) return;
    screen_set_cursor(con.model, row, col);
    settle();
}

void scroll_up(screen_rect r, int16_t lines, uint8_t attr) {
    if (!decide_present()) return;
    check_resize();
    screen_scroll_up(con.model, r, lines, attr);
    settle();
}

void show_cursor(bool on) {
    if (!decide_present()) return;
    con.model.cursor_on = on;
    settle();
}

void put_keep_attr(uint8_t ch) {
    if (!decide_present()) return;
    screen_put_keep_attr(con.model, ch);
    settle();
}

bool key_waiting() {
    deliver_pending_signal();
    if (!con.taken) return false;
    if (resize_pending()) {
        check_resize();
        settle();
    }
    if (con.keys.empty()) pump_keys();
    return !con.keys.empty();
}

int16_t read_key() {
    if (!key_waiting()) return 0;
    int16_t k = con.keys.front();
    con.keys.pop_front();
    return k;
}

}  // namespace

void console_not_on(int line_fd) {
    struct stat line {};
    if (::fstat(line_fd, &line) != 0) return;
    auto same = [&line](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        if (S_ISCHR(st.st_mode) && S_ISCHR(line.st_mode)) return st.st_rdev == line.st_rdev;
        return st.st_dev == line.st_dev && st.st_ino == line.st_ino;
    };
    if (!same(in_fd) && !same(out_fd)) return;
    decide_present();
    con.present = false;
    con.keys.clear();
    con.in.clear();
    if (con.taken) abandon_terminal();
}

// The shell gets the terminal in its normal mode, the scroll region kept on
// the window so that what it writes scrolls there.
void suspend_terminal() {
    if (!con.taken) return;
    settle();
    set_window_region();
    int16_t row = std::min<int16_t>(con.model.row, int16_t(std::min<int16_t>(con.window_bottom, int16_t(con.term_rows - 1))));
    int16_t col = std::min<int16_t>(con.model.col, int16_t(visible_cols() - 1));
    con.view.row = -1;
    move_to(row, col);
    emit("\x1b[0m\x1b[?25h");
    flush_out();
    leave_raw();
}

void resume_terminal() {
    if (!con.taken) return;
    enter_raw();
    con.in.clear();
    forget_resizes();   // the shell's own size changes are covered by this redraw
    query_size();
    redraw();
    settle();
}

int16_t console_window_rows() {
    if (!con.taken) return 0;
    return std::min<int16_t>(int16_t(con.window_bottom + 1), con.term_rows);
}

const console_ops console_service = {
    present,   open_console, close_console, write,       get_cursor, set_cursor,
    scroll_up, show_cursor,  put_keep_attr, key_waiting, read_key,
};

}  // namespace platform::posix
