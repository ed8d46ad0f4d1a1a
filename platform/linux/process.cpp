// platform/linux/process.cpp - the door's process on Linux: environment,
// working directory, standard output, the sysop's shell, signals and exit.
//
// Signals: the keyboard's interrupt and stop keys are ignored (the console
// turns them into plain keys anyway, but a signal sent from elsewhere must
// not stop the door either); SIGPIPE is ignored so that a vanished reader
// shows up as a failed write; SIGTERM and SIGHUP end the door through its
// on_terminate. Their handler only notes the signal: on_terminate is
// called at the next safe point (a console operation, a clock reading, a
// wait), where the door's code may run. A second termination signal
// arriving before the first is acted on gives the terminal back and ends
// the process at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/linux/console_internal.h"
#include "platform/linux/linux.h"

namespace platform::posix {
namespace {

struct process_state {
    void (*on_terminate)(int) = nullptr;
    bool delivering = false;
};
process_state proc;

volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t handling = 0;   // a signal is noted or being acted on

void on_terminate_signal(int sig) {
    if (handling) {
        restore_terminal();
        ::_exit(128 + sig);
    }
    handling = 1;
    pending_signal = sig;
}

const char* env(const char* name) { return std::getenv(name); }

std::string current_dir() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE || buf.size() > (1u << 16)) return std::string();
        buf.resize(buf.size() * 2);
    }
}

int32_t change_dir(const char* path) { return ::chdir(path) == 0 ? 0 : -errno; }

// While the door has the screen, standard output is the same terminal: the
// text goes through the console so that the screen model and the terminal
// stay alike, with each line end a CR LF as the raw terminal needs.
void write_stdout(std::string_view bytes) {
    if (console_window_rows() > 0) {
        std::string text;
        text.reserve(bytes.size() + 8);
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) text += '\r';
            text += bytes[i];
        }
        console_service.write(text);
        return;
    }
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::write(1, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

void set_window_rows(int fd, int16_t rows, winsize& old, bool& changed) {
    changed = false;
    if (rows <= 0 || ::ioctl(fd, TIOCGWINSZ, &old) != 0) return;
    winsize w = old;
    w.ws_row = uint16_t(rows);
    changed = ::ioctl(fd, TIOCSWINSZ, &w) == 0;
}

// Takes the terminal's foreground back from whatever the shell left there.
void reclaim_foreground(int fd) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &block, &old);
    ::tcsetpgrp(fd, ::getpgrp());
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

// COMSPEC, else SHELL, else /bin/sh, taken as the path of a program (never
// as a command line), started with the terminal in its normal mode and its
// window size limited to the door's window rows, so that full-screen
// programs keep off the status rows. Afterwards raw mode, the window size
// and the working directory are put back and the screen is redrawn.
int32_t run_shell() {
    const char* shell = std::getenv("COMSPEC");
    if (!shell || !*shell) shell = std::getenv("SHELL");
    if (!shell || !*shell) shell = "/bin/sh";
    std::string dir = current_dir();
    bool tty = ::isatty(0) == 1;
    int16_t rows = console_window_rows();

    suspend_terminal();
    winsize old{};
    bool resized = false;
    if (tty) set_window_rows(0, rows, old, resized);

    int report[2];
    bool started = false;
    if (::pipe2(report, O_CLOEXEC) == 0) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE, SIGTERM, SIGHUP, SIGWINCH})
                ::signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execl(shell, shell, static_cast<char*>(nullptr));
            int err = errno;
            ssize_t ignored = ::write(report[1], &err, sizeof err);
            (void)ignored;
            ::_exit(127);
        }
        ::close(report[1]);
        if (pid > 0) {
            int err = 0;
            ssize_t n;
            while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
            }
            started = n == 0;   // the pipe closed on exec: the shell runs
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) deliver_pending_signal();
        }
        ::close(report[0]);
    }

    if (tty) reclaim_foreground(0);
    if (resized) {
        // Put the size back unless the terminal was resized meanwhile.
        winsize now{};
        if (::ioctl(0, TIOCGWINSZ, &now) == 0 && now.ws_row == uint16_t(rows) && now.ws_col == old.ws_col)
            ::ioctl(0, TIOCSWINSZ, &old);
    }
    resume_terminal();
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        // The directory is gone; the door goes on where it is.
    }
    return started ? 0 : -1;
}

void install_signals(void (*on_terminate)(int)) {
    proc.on_terminate = on_terminate;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
    struct sigaction term {};
    term.sa_handler = on_terminate_signal;
    sigemptyset(&term.sa_mask);
    term.sa_flags = 0;   // no restart: a wait in progress ends, and delivers
    ::sigaction(SIGTERM, &term, nullptr);
    ::sigaction(SIGHUP, &term, nullptr);
}

[[noreturn]] void exit_process(int32_t status) {
    restore_terminal();
    std::exit(status);
}

}  // namespace

bool terminate_handler_installed() { return proc.on_terminate != nullptr; }

void deliver_pending_signal() {
    if (!pending_signal || proc.delivering) return;
    int sig = pending_signal;
    pending_signal = 0;
    if (!proc.on_terminate) {
        restore_terminal();
        ::_exit(128 + sig);
    }
    proc.delivering = true;
    proc.on_terminate(sig);
    // on_terminate must end the process; should it come back, end it here.
    exit_process(128 + sig);
}

const process_ops process_service = {
    env, current_dir, change_dir, write_stdout, run_shell, install_signals, exit_process,
};

}  // namespace platform::posix
