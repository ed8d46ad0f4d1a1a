// platform/linux/console.cpp - the local screen and keyboard on Linux: the
// terminal the door runs in.
//
// The door's screen is a screen model (platform/screen_model.h) kept in
// step with the terminal: every write is interpreted into the model, and
// the terminal is sent the cells that changed, with absolute positions and
// colours made here, so that what reaches the terminal is only what this
// file composes (CP437 shown as UTF-8 glyphs on a UTF-8 locale). Rows 0 to
// window_bottom are the terminal's scroll region; the status rows below it
// are reached by absolute positioning only. On a terminal larger than
// 80x25 the door uses its top-left 80x25; on a smaller one what does not
// fit is left out.
//
// The terminal is taken over in raw mode (no echo, no line editing, no
// signals from the keyboard, so Ctrl-C and Ctrl-Break are just keys, no
// output processing) and given back as it was found by restore_terminal,
// which every way out runs: close, the process's exit, atexit, and the
// termination signals.
//
// Without a terminal (standard input or output not a tty) the console is
// absent: nothing is written and no key arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

#include "platform/linux/console_internal.h"
#include "platform/linux/cp437.h"
#include "platform/linux/keys.h"
#include "platform/linux/linux.h"
#include "platform/screen_model.h"

namespace platform::posix {
namespace {

constexpr int in_fd = 0, out_fd = 1;
constexpr size_t max_pending_input = 256;
// Keys held for the door; like the PC's type-ahead buffer, a full one
// takes no more.
constexpr size_t max_waiting_keys = 1024;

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
console_state con;

// The terminal as it was found, and the bytes that give it back; kept
// apart from con so that a signal handler reads only plain data.
struct saved_terminal {
    termios mode{};
    volatile sig_atomic_t have_mode = 0;
    volatile sig_atomic_t raw = 0;
    char reset[64] = {};
    size_t reset_len = 0;
};
saved_terminal saved;

volatile sig_atomic_t resized = 0;     // SIGWINCH seen
volatile sig_atomic_t continued = 0;   // SIGCONT seen: the mode may be changed

int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Writes everything, retrying interruptions and waiting out a full
// terminal; gives up on a terminal that is gone.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

void flush_out() {
    if (con.out.empty()) return;
    if (!con.output_dead && !write_all(out_fd, con.out.data(), con.out.size())) con.output_dead = true;
    con.out.clear();
}

void emit(std::string_view s) { con.out.append(s); }

void emit_number(int n) { con.out += std::to_string(n); }

// --- terminal composition ---------------------------------------------------

int16_t visible_rows() { return std::min<int16_t>(con.term_rows, screen_rows); }
int16_t visible_cols() { return std::min<int16_t>(con.term_cols, screen_cols); }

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

// The standing region: the door's window, as far as the terminal has rows.
void set_window_region() {
    set_region(0, std::min<int16_t>(con.window_bottom, int16_t(con.term_rows - 1)));
}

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
            int16_t run = 0;
            while (col + run <= right && screen_at(con.model, row, int16_t(col + run)).ch == ' ' &&
                   screen_at(con.model, row, int16_t(col + run)).attr == c.attr)
                ++run;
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
    if (lines > 0 && lines < height && whole_rows && height > 1) {
        set_region(r.top, vis_bottom);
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

const screen_sink terminal_sink = {sink_changed, sink_scrolled, sink_bell};

// Puts the terminal's cursor where the model has it and flushes.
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
    if (::ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        con.term_rows = int16_t(std::min<int>(ws.ws_row, 1000));
        con.term_cols = int16_t(std::min<int>(ws.ws_col, 1000));
    } else {
        con.term_rows = screen_rows;
        con.term_cols = screen_cols;
    }
}

// The whole terminal drawn again from the model, every assumption about
// it dropped (after a resize or the shell).
void redraw() {
    con.view = terminal_view{};
    emit("\x1b[0m\x1b[H\x1b[2J");
    set_window_region();
    paint_all();
}

void enter_raw();

void check_resize() {
    if (!resized || !con.taken) return;
    resized = 0;
    if (continued) {
        // A job-control shell that stopped the door put the terminal back
        // in its normal mode.
        continued = 0;
        enter_raw();
    }
    query_size();
    redraw();
}

void on_winch(int) { resized = 1; }
void on_cont(int) {
    continued = 1;
    resized = 1;
}

// Termination before the process installed its own handlers: give the
// terminal back and die of the signal as if it had not been caught.
void restore_and_die(int sig) {
    restore_terminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void make_raw(termios& t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 0;    // reads never wait: waits are poll()'s
    t.c_cc[VTIME] = 0;
}

void set_mode(const termios& t) {
    while (::tcsetattr(in_fd, TCSADRAIN, &t) != 0 && errno == EINTR) {
    }
}

void enter_raw() {
    if (!saved.have_mode) return;
    termios raw = saved.mode;
    make_raw(raw);
    set_mode(raw);
    saved.raw = 1;
}

bool decide_present() {
    if (!con.checked) {
        con.checked = true;
        con.present = ::isatty(in_fd) == 1 && ::isatty(out_fd) == 1;
        con.utf8 = locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    }
    return con.present;
}

// --- keyboard ----------------------------------------------------------------

void decode_input(bool timed_out) {
    while (!con.in.empty()) {
        key_result r = decode_key(con.in, con.utf8, timed_out);
        if (r.status == key_status::incomplete) return;
        if (r.status == key_status::key && con.keys.size() < max_waiting_keys) con.keys.push_back(r.code);
        con.in.erase(0, r.used);
        con.in_since_ms = monotonic_ms();
    }
}

// Takes in what the terminal has sent, decoding as it goes, so that the
// undecoded rest stays a prefix of one sequence.
void read_input() {
    if (con.input_dead) return;
    char buf[128];
    for (;;) {
        pollfd pfd{in_fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return;
        if (!(pfd.revents & POLLIN)) {
            if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) con.input_dead = true;
            return;
        }
        ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Readable yet nothing to read: the terminal hung up.
            if (n == 0 || errno != EAGAIN) con.input_dead = true;
            return;
        }
        if (con.in.empty()) con.in_since_ms = monotonic_ms();
        if (con.in.size() + size_t(n) > max_pending_input) con.in.clear();   // cannot be a key
        con.in.append(buf, size_t(n));
        decode_input(false);
        if (size_t(n) < sizeof buf) return;
    }
}

// Reads what the terminal has sent and decodes it. A prefix of a sequence
// waits for its rest at most esc_timeout_ms from its first byte (a poll,
// never a spin), then stands for what it is alone.
void pump_keys() {
    if (!con.taken) return;
    read_input();
    decode_input(false);
    while (!con.in.empty() && !con.input_dead) {
        int64_t left = con.in_since_ms + esc_timeout_ms - monotonic_ms();
        if (left <= 0) break;
        pollfd pfd{in_fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, int(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        size_t before = con.in.size();
        read_input();
        if (con.in.size() == before) break;
        decode_input(false);
    }
    decode_input(true);
}

// --- the console operations -----------------------------------------------------

bool present() { return decide_present(); }

void open_console(int16_t window_bottom) {
    if (!decide_present() || con.taken) return;
    deliver_pending_signal();
    termios t{};
    if (::tcgetattr(in_fd, &t) != 0) {
        con.present = false;
        return;
    }
    saved.mode = t;
    saved.have_mode = 1;
    static bool exit_hook = false;
    if (!exit_hook) {
        std::atexit(restore_terminal);
        exit_hook = true;
    }
    guard_ending_signals(restore_and_die);
    guard_fault_signals();
    struct sigaction wa {};
    wa.sa_handler = on_winch;
    sigemptyset(&wa.sa_mask);
    wa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &wa, nullptr);
    wa.sa_handler = on_cont;
    ::sigaction(SIGCONT, &wa, nullptr);

    con.window_bottom = std::clamp<int16_t>(window_bottom, 0, screen_rows - 1);
    con.model.sink = &terminal_sink;
    screen_set_region(con.model, 0, con.window_bottom);
    query_size();
    enter_raw();
    con.taken = true;
    resized = 0;
    redraw();
    settle();
}

void close_console() {
    if (!con.taken) return;
    settle();
    restore_terminal();
}

// Before the screen is taken or after it is given back, text still reaches
// the terminal, as plain lines: characters as glyphs, CR, LF, BS, BEL and
// TAB as they are, escape sequences left out.
void write_plain(std::string_view bytes) {
    for (char ch : bytes) {
        uint8_t b = uint8_t(ch);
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
    if (resized) {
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

int console_input_fd() { return con.taken && !con.input_dead ? in_fd : -1; }
bool console_input_buffered() { return con.taken && (!con.keys.empty() || !con.in.empty()); }

// Composed once the screen is taken; only write and tcsetattr run here, so
// a signal handler may call it.
void restore_terminal() {
    if (!saved.have_mode) return;
    if (con.taken) {
        // Leave the cursor below the door's screen for what runs next.
        char* p = saved.reset;
        const char head[] = "\x1b[r\x1b[0m\x1b[?25h\x1b[";
        size_t n = sizeof head - 1;
        for (size_t i = 0; i < n; ++i) *p++ = head[i];
        int row = std::min<int>(con.term_rows, screen_rows);
        if (row >= 10) *p++ = char('0' + row / 10);
        *p++ = char('0' + row % 10);
        const char tail[] = ";1H\r\n";
        for (size_t i = 0; i < sizeof tail - 1; ++i) *p++ = tail[i];
        saved.reset_len = size_t(p - saved.reset);
        con.taken = false;
        con.out.clear();
    }
    if (saved.reset_len) {
        const char* p = saved.reset;
        size_t n = saved.reset_len;
        while (n > 0) {
            ssize_t w = ::write(out_fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            n -= size_t(w);
        }
        saved.reset_len = 0;
    }
    if (saved.raw) {
        ::tcsetattr(in_fd, TCSADRAIN, &saved.mode);
        saved.raw = 0;
    }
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
    if (saved.have_mode) set_mode(saved.mode);
    saved.raw = 0;
}

void resume_terminal() {
    if (!con.taken) return;
    enter_raw();
    con.in.clear();
    resized = 0;   // the shell's own size changes are covered by this redraw
    continued = 0;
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
