// platform/linux/terminal_mode.cpp - raw mode, the terminal given back as
// it was found, and the signals that ask for a redraw.
#include "platform/linux/terminal_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/linux/console_state.h"
#include "platform/linux/linux.h"
#include "platform/linux/serial_lock.h"

namespace platform::posix {
namespace {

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

void on_winch(int) { resized = 1; }
void on_cont(int) {
    continued = 1;
    resized = 1;
}

// Termination before the process installed its own handlers: give the
// terminal back and die of the signal as if it had not been caught.
void restore_and_die(int sig) {
    restore_terminal();
    release_line_lock();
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

}  // namespace

bool save_terminal_mode() {
    termios t{};
    if (::tcgetattr(in_fd, &t) != 0) return false;
    saved.mode = t;
    saved.have_mode = 1;
    return true;
}

void guard_terminal() {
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
}

void enter_raw() {
    if (!saved.have_mode) return;
    termios raw = saved.mode;
    make_raw(raw);
    set_mode(raw);
    saved.raw = 1;
}

void leave_raw() {
    if (saved.have_mode) set_mode(saved.mode);
    saved.raw = 0;
}

void abandon_terminal() {
    saved.have_mode = 0;
    saved.raw = 0;
    saved.reset_len = 0;
    con.taken = false;
    con.out.clear();
}

bool resize_pending() { return resized != 0; }
void clear_resize() { resized = 0; }

bool take_continued() {
    if (!continued) return false;
    continued = 0;
    return true;
}

void forget_resizes() {
    resized = 0;
    continued = 0;
}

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

}  // namespace platform::posix
