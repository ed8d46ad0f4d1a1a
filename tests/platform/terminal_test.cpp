// The Linux console in a real pseudo-terminal: a forked child takes the
// terminal over as the door does, and the parent, on the other side of the
// terminal, sees raw mode while the child runs, its keys decoded, and the
// terminal given back as it was after a normal exit and after SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

// What the child does once the screen is taken.
enum class child_plan { exit_normally, wait_for_keys, run_shell, signal_before_shell };

[[noreturn]] void child_main(child_plan plan) {
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    platform::use_linux();
    platform::process->install_signals([](int) { platform::process->exit(7); });
    platform::console->open(22);
    platform::console->write("\x1b[0;1;33m\xc9\xcd\xbbready\r\n");
    if (plan == child_plan::exit_normally) {
        platform::console->close();
        platform::console->write("\x1b[0;31mgiven back\r\n");
        platform::process->exit(0);
    }
    if (plan == child_plan::run_shell) {
        int32_t missing = platform::process->run_shell("/nonexistent/shell");
        std::string dir = platform::process->current_dir();
        int32_t ran = platform::process->run_shell("/bin/sh");
        bool same_dir = platform::process->current_dir() == dir;
        platform::console->write("shell " + std::to_string(missing) + " " + std::to_string(ran) +
                                 (same_dir ? " same" : " moved") + " back\r\n");
        for (;;) platform::clock->sleep_ms(1000, true);
    }
    if (plan == child_plan::signal_before_shell) {
        // Noted by the handler, not yet acted on: the shell must not
        // start and then be waited for as if nothing had come.
        ::raise(SIGTERM);
        platform::process->run_shell("/bin/sh");
        platform::console->write("shell returned\r\n");
        for (;;) platform::clock->sleep_ms(1000, true);
    }
    for (;;) {
        while (platform::console->key_waiting()) {
            std::string report = "key=" + std::to_string(platform::console->read_key()) + ";\r\n";
            platform::console->write(report);
        }
        platform::clock->sleep_ms(1000, true);
    }
}

struct pty_child {
    int master = -1;
    pid_t pid = -1;
    std::string seen;     // everything the child wrote to its terminal
    termios cooked{};     // the mode the terminal was made with
};

pty_child start(child_plan plan) {
    pty_child c;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    // The mode is fixed before the child runs: read from the terminal after
    // the fork, it could already be the child's raw one.
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, &ws) == 0) {
        tcgetattr(s, &c.cooked);
        close(m);
        close(s);
    }
    c.pid = forkpty(&c.master, nullptr, &c.cooked, &ws);
    if (c.pid == 0) child_main(plan);
    return c;
}

// Reads what the child writes until text appears or the child is gone.
bool read_until(pty_child& c, std::string_view text, int timeout_ms = 20000) {
    while (c.seen.find(text) == std::string::npos) {
        pollfd pfd{c.master, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(c.master, buf, sizeof buf);
        if (n <= 0) return false;
        c.seen.append(buf, size_t(n));
    }
    return true;
}

int finish(pty_child& c) {
    // Drain until the child closes the terminal; a loaded machine may keep
    // it from its last writes for a while.
    read_until(c, "\x01never", 20000);
    int status = 0;
    waitpid(c.pid, &status, 0);
    return status;
}

void expect_raw(int master) {
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO);
    EXPECT_FALSE(t.c_lflag & ICANON);
    EXPECT_FALSE(t.c_lflag & ISIG);   // Ctrl-C is inert
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & ICRNL);
}

void expect_cooked(int master, const termios& before) {
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(t.c_iflag, before.c_iflag);
    EXPECT_EQ(t.c_oflag, before.c_oflag);
}

TEST(linux_terminal, raw_while_running_and_given_back_after_exit) {
    pty_child c = start(child_plan::exit_normally);
    ASSERT_GT(c.pid, 0);
    const termios before = c.cooked;
    EXPECT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(read_until(c, "ready"));
    int status = finish(c);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_cooked(c.master, before);
    // The window as scroll region, CP437 as UTF-8 glyphs, and at the end the
    // region reset, attributes reset and the cursor shown.
    EXPECT_NE(c.seen.find("\x1b[1;23r"), std::string::npos);
    EXPECT_NE(c.seen.find("\u2554\u2550\u2557ready"), std::string::npos);
    size_t reset = c.seen.rfind("\x1b[r\x1b[0m\x1b[?25h");
    ASSERT_NE(reset, std::string::npos);
    // Text written after the screen is given back comes out plain, through
    // the terminal's own line-end translation again.
    EXPECT_EQ(c.seen.substr(c.seen.find('\n', reset) + 1), "given back\r\r\n");
    close(c.master);
}

TEST(linux_terminal, keys_are_decoded_and_sigterm_gives_the_terminal_back) {
    pty_child c = start(child_plan::wait_for_keys);
    ASSERT_GT(c.pid, 0);
    const termios before = c.cooked;
    ASSERT_TRUE(read_until(c, "ready"));
    expect_raw(c.master);

    // F5, Down, Ctrl-C, Backspace's DEL, an unknown sequence, a lone ESC.
    const char keys[] = "\x1b[15~\x1b[B\x03\x7f\x1b[99~";
    ASSERT_EQ(write(c.master, keys, sizeof keys - 1), ssize_t(sizeof keys - 1));
    ASSERT_TRUE(read_until(c, "key=8;"));
    usleep(100'000);
    ASSERT_EQ(write(c.master, "\x1b", 1), 1);
    ASSERT_TRUE(read_until(c, "key=27;"));
    std::string reports;
    for (size_t at = c.seen.find("key="); at != std::string::npos; at = c.seen.find("key=", at + 1))
        reports += c.seen.substr(at, c.seen.find(';', at) - at + 1);
    EXPECT_EQ(reports, "key=319;key=336;key=3;key=8;key=27;");

    kill(c.pid, SIGTERM);
    int status = finish(c);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);   // through its on_terminate
    expect_cooked(c.master, before);
    EXPECT_NE(c.seen.rfind("\x1b[r\x1b[0m\x1b[?25h"), std::string::npos);
    close(c.master);
}

TEST(linux_terminal, the_shell_gets_the_normal_mode_and_the_window_rows) {
    pty_child c = start(child_plan::run_shell);
    ASSERT_GT(c.pid, 0);
    const termios before = c.cooked;
    ASSERT_TRUE(read_until(c, "ready"));
    // The shell that could not start came back at once; /bin/sh waits for
    // its commands, in the terminal's normal mode, seeing 23 rows.
    const char cmds[] = "stty size; stty -a | tr ' ' '\\n' | grep -x -e icanon -e echo; exit\n";
    ASSERT_EQ(write(c.master, cmds, sizeof cmds - 1), ssize_t(sizeof cmds - 1));
    ASSERT_TRUE(read_until(c, " back"));
    EXPECT_NE(c.seen.find("23 80"), std::string::npos) << c.seen;
    EXPECT_NE(c.seen.find("\nicanon\r\necho\r\n"), std::string::npos) << c.seen;   // cooked, echoing
    EXPECT_NE(c.seen.find("shell -1 0 same back"), std::string::npos) << c.seen;
    expect_raw(c.master);   // raw again afterwards
    winsize ws{};
    ASSERT_EQ(ioctl(c.master, TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_row, 25);   // and the size given back
    kill(c.pid, SIGTERM);
    finish(c);
    expect_cooked(c.master, before);
    close(c.master);
}

TEST(linux_terminal, a_signal_that_comes_before_the_shell_is_waited_for_still_ends_the_door) {
    pty_child c = start(child_plan::signal_before_shell);
    ASSERT_GT(c.pid, 0);
    // Read until the terminal closes: with a shell left running it never
    // does, and the door is killed after the deadline. The terminal closes
    // a moment before the process can be reaped.
    read_until(c, "\x01never");
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 2000 && (reaped = waitpid(c.pid, &status, WNOHANG)) == 0; ++i) usleep(10'000);
    if (reaped != c.pid) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
        ADD_FAILURE() << "the door still waited for its shell\n" << c.seen;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_EQ(c.seen.find("shell returned"), std::string::npos);
    expect_cooked(c.master, c.cooked);
    close(c.master);
}

TEST(linux_terminal, without_a_terminal_the_console_is_absent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        platform::use_linux();
        platform::console->open(22);
        platform::console->write("nothing");
        bool ok = !platform::console->present() && !platform::console->key_waiting() &&
                  platform::console->read_key() == 0;
        platform::process->write_stdout("out\n");
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "out\n");
}

}  // namespace
