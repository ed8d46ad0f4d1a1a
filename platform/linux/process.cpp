// platform/linux/process.cpp - the door's process on Linux: environment,
// working directory, standard output, the sysop's shell, signals and exit.
//
// Signals. Every signal whose default action ends the process has one of
// three fates, so that none but SIGKILL leaves the terminal raw:
// - ignored: the keyboard's interrupt, quit and stop keys (the console
//   turns them into plain keys anyway, but a signal sent from elsewhere
//   must not stop the door either); SIGPIPE, so that a vanished reader
//   shows up as a failed write; SIGXFSZ, so that a write beyond the
//   file-size limit fails and takes the storage engine's error path
//   instead of killing the door in the middle of an update.
// - an orderly end through the door's on_terminate (terminal and port
//   given back): SIGTERM, SIGHUP and every other signal that merely ends
//   the process (SIGUSR1, SIGALRM, the real-time signals, ...). Their
//   handler only notes the signal: on_terminate is called at the next safe
//   point (a console operation, a clock reading, a wait), where the door's
//   code may run. A second one arriving before the first is acted on gives
//   the terminal back and ends the process at once.
//   Every end taken here at once also removes the door's lock file on
//   the serial line.
// - faults of the program itself (SIGSEGV, SIGABRT, ...): nothing of the
//   door can run safely any more, so the terminal is given back (and the
//   serial line's lock file removed) and the signal then takes the course
//   it had before (a core dump, or a sanitizer's report).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/console_internal.h"
#include "platform/linux/linux.h"
#include "platform/linux/serial_lock.h"

namespace platform::posix {
namespace {

constexpr int ignored_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE, SIGXFSZ};
constexpr int ending_signals[] = {
    SIGTERM, SIGHUP,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
constexpr int signal_slots = 65;   // signal numbers 1 to 64

struct process_state {
    void (*on_terminate)(int) = nullptr;
    bool delivering = false;
    bool faults_guarded = false;
    std::array<struct sigaction, signal_slots> before_fault{};   // what each fault signal did before
};
process_state proc;

// Sets the handler of every signal that ends the door in order, the
// real-time ones included.
void set_ending_handler(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no restart: a wait in progress ends, and delivers
    for (int sig : ending_signals) ::sigaction(sig, &sa, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ::sigaction(sig, &sa, nullptr);
}

// A fault: the terminal back, then the signal's previous course. A fault
// the processor raised comes again when the handler returns and finds the
// previous action; one that was sent (kill, abort) is sent again.
void on_fault_signal(int sig, siginfo_t* info, void*) {
    restore_terminal();
    release_line_lock();
    if (sig > 0 && sig < signal_slots) ::sigaction(sig, &proc.before_fault[size_t(sig)], nullptr);
    else ::signal(sig, SIG_DFL);
    const bool comes_again = info && info->si_code > 0 &&
                             (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
    if (!comes_again) ::raise(sig);
}

volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t handling = 0;   // a signal is noted or being acted on

void on_terminate_signal(int sig) {
    if (handling) {
        restore_terminal();
        release_line_lock();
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

// While the door waits for the shell, the ending signals and SIGCHLD are
// held and let in only inside sigsuspend: a signal that comes at any
// moment, before the fork, before the shell's exec or before the wait, is
// then seen by the wait instead of being noted and left until the shell
// ends by itself. SIGCHLD needs a handler for sigsuspend to return on it.
void on_child_signal(int) {}

sigset_t shell_wait_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals) sigaddset(&set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
    sigaddset(&set, SIGCHLD);
    return set;
}

// Hangs the sysop's shell up and waits for it to end: SIGHUP (an
// interactive shell passes it on to its jobs), and SIGKILL for one that is
// still there after shell_hangup_ms.
constexpr int shell_hangup_ms = 2000;
constexpr int shell_poll_ms = 20;

void end_shell(pid_t pid) {
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGCONT);
    int status = 0;
    for (int waited = 0; waited < shell_hangup_ms; waited += shell_poll_ms) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        ::poll(nullptr, 0, shell_poll_ms);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The program is taken as a path (never as a command line) and started
// with the terminal in its normal mode and its window size limited to the
// door's window rows, so that full-screen programs keep off the status
// rows. Afterwards raw mode, the window size and the working directory are
// put back and the screen is redrawn.
int32_t run_shell(const char* shell) {
    if (!shell || !*shell) return -1;
    std::string dir = current_dir();
    bool tty = ::isatty(0) == 1;
    int16_t rows = console_window_rows();

    suspend_terminal();
    winsize old{};
    bool resized = false;
    if (tty) set_window_rows(0, rows, old, resized);

    const sigset_t held = shell_wait_signals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &held, &before);
    sigset_t waiting = before;  // the mask inside sigsuspend
    for (int sig = 1; sig < signal_slots; ++sig)
        if (sigismember(&held, sig) == 1) sigdelset(&waiting, sig);
    struct sigaction child_sa = {};
    struct sigaction child_before = {};
    child_sa.sa_handler = on_child_signal;
    sigemptyset(&child_sa.sa_mask);
    child_sa.sa_flags = SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &child_sa, &child_before);

    int report[2];
    bool started = false;
    // A signal noted before this point ends the door without a shell.
    if (!pending_signal && ::pipe2(report, O_CLOEXEC) == 0) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // Ignored signals would stay ignored across exec, and until the
            // exec the door's handlers would catch the rest: the shell gets
            // them all as they normally are.
            for (int sig : ignored_signals) ::signal(sig, SIG_DFL);
            for (int sig : ending_signals) ::signal(sig, SIG_DFL);
            for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ::signal(sig, SIG_DFL);
            ::signal(SIGWINCH, SIG_DFL);
            ::signal(SIGCHLD, SIG_DFL);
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
            for (;;) {
                const pid_t r = ::waitpid(pid, &status, WNOHANG);
                if (r == pid || (r < 0 && errno != EINTR)) break;
                if (pending_signal) {
                    // The door is told to end while the sysop is in the
                    // shell: the shell is hung up first, as a terminal
                    // hang-up would, so that it is not left behind on the
                    // terminal; the door ends once the terminal is its own
                    // again.
                    end_shell(pid);
                    break;
                }
                ::sigsuspend(&waiting);
            }
        }
        ::close(report[0]);
    }
    ::sigaction(SIGCHLD, &child_before, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);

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
    deliver_pending_signal();
    return started ? 0 : -1;
}

void install_signals(void (*on_terminate)(int)) {
    proc.on_terminate = on_terminate;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : ignored_signals) ::sigaction(sig, &ign, nullptr);
    set_ending_handler(on_terminate_signal);
    guard_fault_signals();
}

bool input_is_socket() {
    struct stat st {};
    return ::fstat(0, &st) == 0 && S_ISSOCK(st.st_mode);
}

void write_stderr(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::write(2, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

[[noreturn]] void exit_process(int32_t status) {
    restore_terminal();
    std::exit(status);
}

}  // namespace

bool terminate_handler_installed() { return proc.on_terminate != nullptr; }

void guard_fault_signals() {
    if (proc.faults_guarded) return;
    proc.faults_guarded = true;
    struct sigaction sa {};
    sa.sa_sigaction = on_fault_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    for (int sig : fault_signals) ::sigaction(sig, &sa, &proc.before_fault[size_t(sig)]);
}

void guard_ending_signals(void (*handler)(int)) {
    if (!terminate_handler_installed()) set_ending_handler(handler);
}

void deliver_pending_signal() {
    if (!pending_signal || proc.delivering) return;
    int sig = pending_signal;
    pending_signal = 0;
    if (!proc.on_terminate) {
        restore_terminal();
        release_line_lock();
        ::_exit(128 + sig);
    }
    proc.delivering = true;
    proc.on_terminate(sig);
    // on_terminate must end the process; should it come back, end it here.
    exit_process(128 + sig);
}

// The largest cache the system lists for the first processor
// (/sys/devices/system/cpu/cpu0/cache/index*/size: "32768K", "1M"). The C
// library's own figure is not used: under a hypervisor it can be the sum
// over sockets and threads, many times the cache one core sees.
int64_t cache_bytes() {
    int64_t largest = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string path = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) +
                                 "/size";
        std::FILE* f = std::fopen(path.c_str(), "re");
        if (f == nullptr) continue;
        long long value = 0;
        char unit = 0;
        const int got = std::fscanf(f, "%lld%c", &value, &unit);
        std::fclose(f);
        if (got < 1 || value <= 0) continue;
        const int64_t scale = unit == 'K'   ? 1024
                              : unit == 'M' ? 1024 * 1024
                              : unit == 'G' ? 1024 * 1024 * 1024
                                            : 1;
        largest = std::max<int64_t>(largest, int64_t(value) * scale);
    }
    return largest;
}

const process_ops process_service = {
    // clang-format off
    env, current_dir, change_dir, write_stdout, run_shell, install_signals, exit_process,
    input_is_socket, write_stderr, cache_bytes,
    // clang-format on
};

}  // namespace platform::posix

namespace platform {

bool is_terminal(std::FILE* stream) {
    if (stream == nullptr) return false;
    const int fd = ::fileno(stream);
    return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace platform
