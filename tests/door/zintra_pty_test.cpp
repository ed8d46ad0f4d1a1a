// tests/door/zintra_pty_test.cpp - the real zintra executable in a real
// 80x25 pseudo-terminal, in local mode (DOOR.SYS names COM0:): what the
// sysop's screen shows, the caller-log entry, the exit status, the terminal
// given back after every signal that ends the door, and the refusal of a
// network connection as standard input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/door/door_fixture.h"
#include "tests/door/pty_run.h"

namespace {

using door_test::pty_run;
using door_test::start_zintra;

using door_test::plain;

// Reads what the door writes until needle has appeared (true) or the
// terminal closes or seconds pass (false). An empty needle reads to the end.
bool read_until(pty_run& r, const std::string& needle, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (needle.empty() || plain(r.output).find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{r.master, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(r.master, buf, sizeof buf);
        if (n <= 0) return needle.empty();   // EIO: the door has closed the terminal
        r.output.append(buf, size_t(n));
    }
    return true;
}

// Reads to the end and collects the exit status.
void finish(pty_run& r) {
    read_until(r, "");
    waitpid(r.pid, &r.status, 0);
}

class zintra_pty : public door_test::door_fixture {
protected:
    void set_up_bbs(int level, const char* settings) {
        door_test::caller_setup caller;
        caller.level = level;
        door_test::write_file(dir / "DOOR.SYS", door_test::door_sys(caller));
        door_test::write_file(dir / "ZINTRA.CNF", door_test::zintra_cnf("Test BBS", settings));
    }
    std::string logged_numbers() {
        std::string log = door_test::read_file(dir / "CALLER1"), out;
        for (size_t at = 0; at + 73 <= log.size(); at += 73)
            out += (out.empty() ? "" : " ") + log.substr(at + 22, log.find('\0', at + 22) - at - 22);
        return out;
    }
    void TearDown() override {
        if (run.pid > 0 && waitpid(run.pid, nullptr, WNOHANG) == 0) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, nullptr, 0);
        }
        if (run.master >= 0) close(run.master);
        door_fixture::TearDown();
    }
    pty_run run;
};

TEST_F(zintra_pty, caller_above_highest_level_sees_the_refusal_and_the_banner) {
    set_up_bbs(51, "813 50 40 10 20 ATDT 1 5 1 3 0");
    run = start_zintra(dir);
    ASSERT_GT(run.pid, 0);
    finish(run);
    const std::string out = plain(run.output);
    size_t refusal = out.find(" Your security level is too high to require access to this door!");
    size_t banner = out.find("Zintra Door v1.2  ");
    size_t date = out.find("Compile Date - 08/19/90");
    size_t farewell = out.find("Returning to Test BBS.");
    EXPECT_NE(refusal, std::string::npos) << out;
    EXPECT_NE(banner, std::string::npos) << out;
    EXPECT_NE(date, std::string::npos) << out;
    EXPECT_NE(farewell, std::string::npos) << out;
    EXPECT_LT(refusal, banner);
    EXPECT_LT(date, farewell);
    EXPECT_EQ(out.find("Please callback"), std::string::npos);
    // The refusal is in bright red: the last colour set before it.
    size_t raw = run.output.find(" Your security level");
    ASSERT_NE(raw, std::string::npos);
    size_t sgr = run.output.rfind("m", raw);
    size_t esc = run.output.rfind("\x1b[", sgr);
    ASSERT_NE(esc, std::string::npos);
    std::string colour = run.output.substr(esc, sgr - esc + 1);
    EXPECT_NE(colour.find("1;31"), std::string::npos) << colour;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(logged_numbers(), "700");
}

TEST_F(zintra_pty, level_equal_to_highest_passes_the_gate) {
    set_up_bbs(50, "813 50 40 10 20 ATDT 1 5 0 3 0");
    door_test::write_file(dir / "welcome", "Welcome to the callback door.\r\n");
    run = start_zintra(dir);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(read_until(run, "To Continue")) << run.output;
    EXPECT_NE(plain(run.output).find("Welcome to the callback door."), std::string::npos)
        << run.output;
    ASSERT_EQ(write(run.master, "x", 1), 1);
    finish(run);
    const std::string out = plain(run.output);
    EXPECT_EQ(out.find("too high"), std::string::npos);
    EXPECT_EQ(out.find("No Response"), std::string::npos) << "the key answered the prompt";
    EXPECT_NE(out.find("Returning to Test BBS."), std::string::npos) << out;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    // The verification follows the key (here it finds no data files).
    EXPECT_EQ(logged_numbers().substr(0, 4), "700 ");
}

TEST_F(zintra_pty, sigterm_during_a_wait_gives_the_terminal_back) {
    set_up_bbs(10, "813 50");
    run = start_zintra(dir);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(read_until(run, "Press [Any Key] To Continue")) << run.output;
    // The door has the terminal in raw mode while it waits for the key.
    termios during{};
    ASSERT_EQ(tcgetattr(run.master, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    finish(run);
    termios after{};
    ASSERT_EQ(tcgetattr(run.master, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    // The scroll region is lifted and the cursor shown again.
    size_t prompt = run.output.rfind("To Continue");
    EXPECT_NE(run.output.find("\x1b[r", prompt), std::string::npos) << run.output.substr(prompt);
    EXPECT_NE(run.output.find("\x1b[?25h", prompt), std::string::npos);
    EXPECT_TRUE(WIFEXITED(run.status) || WIFSIGNALED(run.status));
}

// What the door does with each signal whose default would end it: an
// orderly end (status 1, a hang-up 157), nothing at all, or, for a fault,
// the terminal given back before the signal takes its course.
enum class fate { orderly_end, ignored, fault };
struct signal_case { const char* name; int sig; fate what; int status; };

TEST_F(zintra_pty, no_signal_leaves_the_terminal_raw) {
    const signal_case cases[] = {
        {"TERM", SIGTERM, fate::orderly_end, 1},     {"HUP", SIGHUP, fate::orderly_end, 157},
        {"USR1", SIGUSR1, fate::orderly_end, 1},     {"USR2", SIGUSR2, fate::orderly_end, 1},
        {"ALRM", SIGALRM, fate::orderly_end, 1},     {"VTALRM", SIGVTALRM, fate::orderly_end, 1},
        {"PROF", SIGPROF, fate::orderly_end, 1},     {"IO", SIGIO, fate::orderly_end, 1},
        {"PWR", SIGPWR, fate::orderly_end, 1},       {"STKFLT", SIGSTKFLT, fate::orderly_end, 1},
        {"XCPU", SIGXCPU, fate::orderly_end, 1},     {"RTMIN", SIGRTMIN, fate::orderly_end, 1},
        {"RTMAX", SIGRTMAX, fate::orderly_end, 1},
        {"INT", SIGINT, fate::ignored, 1},           {"QUIT", SIGQUIT, fate::ignored, 1},
        {"PIPE", SIGPIPE, fate::ignored, 1},         {"XFSZ", SIGXFSZ, fate::ignored, 1},
        {"TSTP", SIGTSTP, fate::ignored, 1},         {"TTIN", SIGTTIN, fate::ignored, 1},
        {"TTOU", SIGTTOU, fate::ignored, 1},
        {"SEGV", SIGSEGV, fate::fault, 0},           {"BUS", SIGBUS, fate::fault, 0},
        {"ILL", SIGILL, fate::fault, 0},             {"FPE", SIGFPE, fate::fault, 0},
        {"TRAP", SIGTRAP, fate::fault, 0},           {"SYS", SIGSYS, fate::fault, 0},
        {"ABRT", SIGABRT, fate::fault, 0},
    };
    set_up_bbs(10, "813 50");
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (run.master >= 0) close(run.master);
        run = start_zintra(dir);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(read_until(run, "Press [Any Key] To Continue")) << run.output;
        termios during{};
        ASSERT_EQ(tcgetattr(run.master, &during), 0);
        ASSERT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
        const size_t prompt = run.output.size();
        ASSERT_EQ(kill(run.pid, c.sig), 0);
        if (c.what == fate::ignored) {
            // Still there and still raw a while later; a SIGTERM then ends it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(waitpid(run.pid, &run.status, WNOHANG), 0);
            termios still{};
            ASSERT_EQ(tcgetattr(run.master, &still), 0);
            EXPECT_EQ(still.c_lflag & (ICANON | ECHO), 0u);
            kill(run.pid, SIGTERM);
        }
        finish(run);
        termios after{};
        ASSERT_EQ(tcgetattr(run.master, &after), 0);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
        EXPECT_NE(run.output.find("\x1b[r", prompt), std::string::npos);
        EXPECT_NE(run.output.find("\x1b[?25h", prompt), std::string::npos);
        if (c.what == fate::fault) {
            // Dies of the signal, or of a sanitizer's report of it.
            EXPECT_TRUE((WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.sig) ||
                        (WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0))
                << run.status;
        } else {
            ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
            EXPECT_EQ(WEXITSTATUS(run.status), c.status);
        }
    }
}

TEST_F(zintra_pty, signal_gives_the_caller_line_back_as_the_bbs_left_it) {
    // COM1 is the slave side of a second pseudo-terminal, left in its
    // normal (line) mode as a BBS might leave it; the test is the caller.
    int line = -1, port = -1;
    char port_name[256] = {};
    ASSERT_EQ(openpty(&line, &port, port_name, nullptr, nullptr), 0);
    fcntl(line, F_SETFD, FD_CLOEXEC);
    fcntl(port, F_SETFD, FD_CLOEXEC);
    door_test::caller_setup caller;
    caller.port = "COM1:";
    door_test::write_file(dir / "DOOR.SYS", door_test::door_sys(caller));
    door_test::write_file(dir / "ZINTRA.CNF", door_test::zintra_cnf("Test BBS", "813 50"));
    setenv("ZINTRA_COM1", port_name, 1);
    run = start_zintra(dir);
    unsetenv("ZINTRA_COM1");
    ASSERT_GT(run.pid, 0);

    std::string caller_saw;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (caller_saw.find("To Continue") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{line, POLLIN, 0}, {run.master, POLLIN, 0}};
        poll(p, 2, 100);
        char buf[4096];
        if (p[0].revents & POLLIN) {
            ssize_t n = read(line, buf, sizeof buf);
            if (n > 0) caller_saw.append(buf, size_t(n));
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = read(run.master, buf, sizeof buf);
            if (n > 0) run.output.append(buf, size_t(n));
        }
    }
    ASSERT_NE(caller_saw.find("To Continue"), std::string::npos) << caller_saw << run.output;
    termios during{};
    ASSERT_EQ(tcgetattr(port, &during), 0);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);              // the door runs the line raw

    ASSERT_EQ(kill(run.pid, SIGUSR1), 0);
    finish(run);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    termios after{};
    ASSERT_EQ(tcgetattr(port, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    EXPECT_EQ(after.c_cflag & HUPCL, 0u);               // and closing it hung nobody up
    termios console{};
    ASSERT_EQ(tcgetattr(run.master, &console), 0);
    EXPECT_EQ(console.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    close(line);
    close(port);
}

TEST_F(zintra_pty, network_connection_on_standard_input_is_refused) {
    set_up_bbs(10, "813 50");
    int sock[2], err[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        dup2(sock[1], 0);
        dup2(sock[1], 1);   // as a BBS that hands a door its caller's connection
        dup2(err[1], 2);
        for (int fd : {sock[0], sock[1], err[0], err[1], out[0], out[1]}) close(fd);
        execl(ZINTRA_BINARY, "zintra", static_cast<char*>(nullptr));
        _exit(121);
    }
    ASSERT_GT(pid, 0);
    close(sock[1]);
    close(err[1]);
    close(out[1]);
    close(out[0]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(said.find("modem line"), std::string::npos) << said;
    // Nothing reached the connection and the run never started.
    pollfd p{sock[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(read(sock[0], buf, sizeof buf), 0);
    close(sock[0]);
    EXPECT_FALSE(std::filesystem::exists(dir / "CALLER1"));
}

}  // namespace
