// tests/door/modem_test_test.cpp - zintra --test-modem: the real executable
// with COM1 on a pseudo-terminal whose master side the test plays as a
// Hayes modem (one that behaves, one that ignores the escape, one that
// answers with numeric results), and in-process on the simulated modem of
// a line with modem status lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "door/modem_test.h"
#include "platform/sim/modem.h"
#include "platform/sim/sim.h"
#include "tests/door/door_fixture.h"

namespace {

namespace fs = std::filesystem;

using door_test::now_ms;

struct modem_kind {
    bool words = true;  // verbose results at the start (V1), else numeric (V0)
    bool echo = true;
    bool answers_escape = true;
    int s2 = 43;  // what it reports to ATS2?; -1: it takes no register queries
};

// The modem on the master side: commands by line in command mode, echo,
// results in words or numbers (ATV0/ATV1 switch them), a dial answered
// with a connection a second later, and the escape with its guard times.
struct pty_modem {
    int fd = -1;
    modem_kind kind;
    bool words = true;
    bool online = false;
    std::string command;
    std::vector<std::string> commands;
    int64_t last_byte_ms = -1;
    int pluses = 0;
    int64_t dial_at_ms = -1;

    void say(const std::string& s) { (void)!::write(fd, s.data(), s.size()); }
    void result(const char* word, const char* number) {
        say(words ? std::string("\r\n") + word + "\r\n" : std::string(number) + "\r");
    }

    void byte(char c, int64_t now) {
        const int64_t quiet = last_byte_ms < 0 ? 1'000'000 : now - last_byte_ms;
        last_byte_ms = now;
        if (online) {
            const bool next = c == '+' && pluses < 3 && (pluses == 0 ? quiet >= 1000 : quiet < 1000);
            pluses = next ? pluses + 1 : 0;
            return;
        }
        if (kind.echo) say(std::string(1, c));
        if (c != '\r' && c != '\n') {
            command.push_back(c);
            return;
        }
        if (command.empty()) return;
        commands.push_back(command);
        const std::string cmd = command;
        command.clear();
        if (cmd == "ATI") say("\r\nTest Modem 1.0\r\n");
        if (cmd == "ATS2?" && kind.s2 >= 0) {
            char value[8];
            std::snprintf(value, sizeof value, "%03d", kind.s2);
            say(words ? std::string("\r\n") + value + "\r\n" : std::string(value) + "\r");
        }
        if (cmd == "ATV1") words = true;
        if (cmd == "ATV0") words = false;
        if (cmd.rfind("ATD", 0) == 0) dial_at_ms = now + 1000;
        else result("OK", "0");
    }

    void tick(int64_t now) {
        if (online && pluses == 3 && now - last_byte_ms >= 1000) {
            pluses = 0;
            if (kind.answers_escape) {
                online = false;
                result("OK", "0");
            }
        }
        if (dial_at_ms >= 0 && now >= dial_at_ms) {
            dial_at_ms = -1;
            online = true;
            result("CONNECT 33600", "10");
        }
    }
};

struct test_run {
    int status = -1;
    std::string out;
    std::vector<std::string> commands;
    termios before{}, after{};
};

test_run run_test_modem(const fs::path& dir, modem_kind kind, const std::vector<std::string>& args) {
    test_run r;
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return r;
    // A setting of its own on the line, to be found again afterwards.
    termios t{};
    tcgetattr(slave, &t);
    cfsetspeed(&t, B9600);
    t.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(slave, TCSANOW, &t);
    tcgetattr(slave, &r.before);
    fcntl(master, F_SETFD, FD_CLOEXEC);

    int out[2];
    if (pipe(out) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        close(slave);
        if (chdir(dir.c_str()) != 0) _exit(120);
        setenv("ZINTRA_COM1", name, 1);
        setenv("ZINTRA_LOCK_DIR", dir.c_str(), 1);
        std::vector<std::string> argv = {ZINTRA_BINARY, "--test-modem"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (std::string& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(121);
    }
    close(out[1]);
    pty_modem m;
    m.fd = master;
    m.kind = kind;
    m.words = kind.words;
    bool ended = false;
    int wstatus = 0;
    const int64_t deadline = now_ms() + 60'000;
    while (!ended && now_ms() < deadline) {
        pollfd p[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
        poll(p, 2, 10);
        char buf[4096];
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) m.byte(buf[i], now_ms());
        }
        if (p[1].revents & POLLIN) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0) r.out.append(buf, size_t(n));
        }
        m.tick(now_ms());
        ended = waitpid(pid, &wstatus, WNOHANG) == pid;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    }
    char buf[4096];
    ssize_t n;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(out[0]);
    tcgetattr(slave, &r.after);
    close(slave);
    close(master);
    r.status = ended && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.commands = m.commands;
    return r;
}

bool has_line(const std::string& out, const std::string& start, const std::string& text) {
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
        // A finding's advice stands on the line behind it.
        if (e != std::string::npos) {
            size_t e2 = out.find('\n', e + 1);
            std::string next = out.substr(e + 1,
                                          e2 == std::string::npos ? std::string::npos : e2 - e - 1);
            if (next.rfind("        ->", 0) == 0) line += next;
        }
        if (line.rfind(start, 0) == 0 && line.find(text) != std::string::npos) return true;
        p = e == std::string::npos ? out.size() : e + 1;
    }
    return false;
}

// The door's files for a test of COM1: the configuration (area code 813,
// dial command ATDT), a DOOR.SYS naming COM1: and a LOCAL.DAT of 813.
void write_modem_files(const fs::path& dir) {
    door_test::write_file(dir / "ZINTRA.CNF",
                          door_test::zintra_cnf("Demo BBS", "813 30 40 10 20 ATDT 1 0 0 3 0"));
    door_test::caller_setup c;
    c.port = "COM1:";
    door_test::write_file(dir / "DOOR.SYS", door_test::door_sys(c));
    door_test::write_file(dir / "LOCAL.DAT", "(813)\r\n");
}

class test_modem : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ZINTRA_BINARY)) GTEST_SKIP() << "the zintra executable is not built";
        dir = door_test::scratch_dir();
        write_modem_files(dir);
    }
    fs::path dir;
};

TEST_F(test_modem, a_modem_that_behaves_is_called_and_hung_up_by_the_call_backs_steps) {
    test_run r = run_test_modem(dir, {}, {"--dial", "(813)555-1212"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& [start, text] : std::vector<std::pair<std::string, std::string>>{
             {"ok      COM1", "opened as the door opens it, 8N1 at 2400 bps"},
             {"ok      COM1", "no modem status lines"},
             {"ok      AT", "answered OK in"},
             {"ok      results", "in words"},
             {"ok      echo", "on (E1)"},
             {"ok      ATI", "Test Modem 1.0"},
             {"ok      dial string", "ATDT5551212, as the call-back builds it"},
             {"ok      escape", "enabled (S2=43)"},
             {"ok      dial", "\"CONNECT 33600\" after 1."},
             {"ok      hang-up", "+++ answered OK, ATH0 answered OK"},
             {"        ", "> ATDT5551212"},
             {"        ", "< CONNECT 33600"},
         })
        EXPECT_TRUE(has_line(r.out, start, text)) << start << text << "\n" << r.out;
    // The dial, then the escape and ATH0, off hook while the line rests,
    // and ATH0 answered OK: on hook and taking commands.
    EXPECT_EQ(r.commands, (std::vector<std::string>{"AT", "ATI", "ATS2?", "ATV1", "AT", "ATDT5551212",
                                                    "ATH0", "ATH1", "ATH0"}))
        << r.out;
    // The line's settings are as they were found.
    EXPECT_EQ(cfgetospeed(&r.after), cfgetospeed(&r.before));
    EXPECT_EQ(r.after.c_lflag, r.before.c_lflag);
    EXPECT_EQ(r.after.c_cflag, r.before.c_cflag);
    EXPECT_EQ(r.after.c_iflag, r.before.c_iflag);
    // No lock file is left behind.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind("LCK..", 0), 0u) << e.path();
}

// On this line only the escape could end the test's call: a modem that
// says its escape is disabled is not dialled; one that does not say, and
// then ignores the escape, leaves the call up, and the sysop is told so.
TEST_F(test_modem, a_modem_that_ignores_the_escape_is_told_what_to_set) {
    {
        test_run r = run_test_modem(dir, {.answers_escape = false, .s2 = 128},
                                    {"--dial", "(813)555-1212"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has_line(r.out, "error   dial", "the escape is disabled (S2=128)")) << r.out;
        EXPECT_TRUE(has_line(r.out, "error   dial", "ATS2=43")) << r.out;
        for (const std::string& c : r.commands) EXPECT_NE(c.rfind("ATD", 0), 0u) << c;
    }
    test_run r = run_test_modem(dir, {.answers_escape = false, .s2 = -1}, {"--dial", "(813)555-1212"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has_line(r.out, "ok      dial", "CONNECT 33600")) << r.out;
    EXPECT_TRUE(has_line(r.out, "error   hang-up", "+++ unanswered")) << r.out;
    EXPECT_TRUE(has_line(r.out, "error   hang-up", "the call may still be up")) << r.out;
    EXPECT_TRUE(has_line(r.out, "error   hang-up", "did not answer the escape (+++) with OK")) << r.out;
    EXPECT_TRUE(has_line(r.out, "error   hang-up", "ATS2=43")) << r.out;
}

TEST_F(test_modem, numeric_results_are_read_and_named) {
    test_run r = run_test_modem(dir, {.words = false, .echo = false}, {"--dial", "(813)555-1212"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "warning results", "numeric (ATV0)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "warning results", "ATV1")) << r.out;
    EXPECT_TRUE(has_line(r.out, "ok      echo", "off (E0)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "ok      dial", "CONNECT 33600")) << r.out;
    EXPECT_TRUE(has_line(r.out, "ok      hang-up", "ATH0 answered OK")) << r.out;
}

TEST_F(test_modem, without_a_dial_only_plain_commands_reach_the_modem) {
    test_run r = run_test_modem(dir, {}, {"--port", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.commands, (std::vector<std::string>{"AT", "ATI"})) << r.out;
    // A port the drop file does not name, and a wrong command line.
    door_test::caller_setup local;
    door_test::write_file(dir / "DOOR.SYS", door_test::door_sys(local));
    r = run_test_modem(dir, {}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.out, "error   DOOR.SYS", "names COM0:")) << r.out;
    r = run_test_modem(dir, {}, {"--port", "7"});
    EXPECT_EQ(r.status, 2);
}

}  // namespace

// On a line with modem status lines (the simulated modem, in-process): the
// carrier's state without a call, that it follows the call, and the hang-up
// by DTR.

namespace {

class test_modem_lines : public door_test::door_fixture {
protected:
    void SetUp() override {
        door_fixture::SetUp();
        sim::install_modem();
        write_modem_files(dir);
        // The BBS's caller is gone: the modem waits in command mode.
        sim::modem_drop_carrier();
    }
    int test(const sim::modem_settings& settings) {
        sim::modem_set(settings);
        sim::modem_answer(36, true, "CONNECT 2400");
        std::vector<std::string> args = {"--test-modem", "--dial", "(813)555-1212"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        return door::run_modem_test(int(argv.size()), argv.data());
    }
};

TEST_F(test_modem_lines, carrier_follows_the_call_and_falls_with_dtr) {
    EXPECT_EQ(test({}), 0) << sim::stdout_text();
    const std::string& out = sim::stdout_text();
    EXPECT_TRUE(has_line(out, "ok      COM1", "carrier detect low, CTS high, DSR high")) << out;
    EXPECT_TRUE(has_line(out, "ok      carrier", "rose with the call (AT&C1)")) << out;
    EXPECT_TRUE(has_line(out, "ok      hang-up", "carrier fell with DTR, ATH0 answered OK")) << out;
}

TEST_F(test_modem_lines, settings_that_defeat_the_call_back_are_named) {
    struct setting_case {
        const char* what;
        sim::modem_settings settings;
        int status;
        const char* start;
        const char* text;
    };
    const std::vector<setting_case> cases = {
        {"carrier always on (&C0)", {.carrier_always_on = true}, 1, "error   COM1", "AT&C1"},
        {"DTR ignored (&D0)", {.obeys_dtr = false}, 0, "warning hang-up", "AT&D2"},
        {"DTR ignored and no escape",
         {.escape = false, .obeys_dtr = false},
         1,
         "error   hang-up",
         "AT&D2"},
    };
    for (const setting_case& c : cases) {
        reinstall();
        sim::install_modem();
        sim::modem_drop_carrier();
        const size_t from = sim::stdout_text().size();
        EXPECT_EQ(test(c.settings), c.status) << c.what << "\n" << sim::stdout_text().substr(from);
        const std::string out = sim::stdout_text().substr(from);
        EXPECT_TRUE(has_line(out, c.start, c.text)) << c.what << "\n" << out;
    }
}

}  // namespace
