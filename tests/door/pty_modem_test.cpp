// tests/door/pty_modem_test.cpp - the door on a line without modem status
// lines, as a software modem presents itself on a pseudo-terminal: whole
// runs against the simulated modem in that mode (the carrier known only
// from result lines, the hang-up by the escape), and the real executable
// with its COM1 on a pseudo-terminal whose master side the test plays as
// a Hayes modem that answers the dial seconds later.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "tests/door/bbs_fixture.h"

namespace {

using door_test::bbs_layout;
using door_test::verify_entry;

constexpr const char* any_key = "To Continue";
using step = std::pair<const char*, const char*>;

// Past the welcome and INFO screens, no change in the review, the home
// number, the precal screen and "You will be called".
const std::vector<step> to_the_call = {{any_key, "x"},        {any_key, "x"},
                                       {"(y/N) ", "\r"},      {"(C/R = 1): ", "\r"},
                                       {any_key, "x"},        {any_key, "x"}};
const std::vector<step> after_connect = {{any_key, "x"}, {"Password: ", "SECRET\r"},
                                         {any_key, "x"}};

// Connect delay 0, no hang-up at the end, three attempts.
constexpr const char* settings = "813 50 40 15 20 ATDT 1 0 0 3 0";

struct pty_line : door_test::bbs_fixture {
    void SetUp() override {
        bbs_fixture::SetUp();
        prepare();
    }
    // A fresh BBS directory and machine, the modem on a line without
    // modem status lines.
    void prepare() {
        fresh_run();
        sim::set_line_modem_lines(false);
        bbs_layout layout;
        layout.caller.port = "COM1:";
        layout.settings = settings;
        build_bbs(layout);
    }
    static int dials() {
        int n = 0;
        for (const std::string& c : sim::modem_commands()) n += c.rfind("ATDT", 0) == 0;
        return n;
    }
};

TEST_F(pty_line, dial_back_outcomes_from_the_result_lines) {
    struct outcome {
        const char* result;
        bool carrier;
        std::vector<step> keys;
        const char* log;
        int dials;
        bool verified;                    // else no ZINTRA record is left
    };
    const std::vector<step> whole = [] {
        std::vector<step> v = to_the_call;
        v.insert(v.end(), after_connect.begin(), after_connect.end());
        return v;
    }();
    const outcome cases[] = {
        // Two seconds after the dial, as a real call answers.
        {"CONNECT 33600", true, whole, "700 706 707 703", 1, true},
        // BUSY ends the call-back at once; NO CARRIER ends its attempt.
        {"BUSY", false, to_the_call, "700 706 714", 1, false},
        {"NO CARRIER", false, to_the_call, "700 706", 3, false},
        {"1", true, whole, "700 706 707 703", 1, true},
        {"CONNECT 33600/ARQ/V34/LAPM/V42BIS", true, whole, "700 706 707 703", 1, true},
    };
    for (const outcome& c : cases) {
        SCOPED_TRACE(c.result);
        prepare();
        for (int i = 0; i < 3; ++i) sim::modem_answer(36, c.carrier, c.result);
        for (const step& s : c.keys) sim::caller_types_after(s.first, s.second);
        EXPECT_EQ(run_door(), 0);
        EXPECT_EQ(sim::caller_steps_left(), 0u);
        EXPECT_EQ(log_entries(), c.log);
        EXPECT_EQ(dials(), c.dials);

        // The caller was let go by the escape and ATH0, never by DTR; the
        // off-hook command went to the modem, not to the caller.
        ASSERT_FALSE(sim::modem_escapes().empty());
        EXPECT_GE(sim::modem_escapes()[0].before_ms, sim::escape_guard_ms);
        EXPECT_GE(sim::modem_escapes()[0].after_ms, sim::escape_guard_ms);
        ASSERT_GE(sim::modem_commands().size(), 2u);
        EXPECT_EQ(sim::modem_commands()[0], "ATH0");
        EXPECT_EQ(sim::modem_commands()[1], "ATH1");
        EXPECT_EQ(sim::dtr_changes(), 0);

        door_test::bbs_contents after = read_bbs(door_test::bbs_user{
            "JOHN", "SMITH", 10, "(813)555-1212", "(813)555-3434"});
        for (const std::string& p : after.problems) ADD_FAILURE() << p;
        std::vector<verify_entry> want;
        if (c.verified) want = {{"JOHN Q SMITH", "(813)555-1212", 1}};
        EXPECT_EQ(after.zintra, want) << door_test::describe(after.zintra);
    }
}

TEST_F(pty_line, a_caller_who_hangs_up_while_the_door_waits_ends_the_run_at_once) {
    sim::caller_types_after(any_key, "x");
    sim::caller_acts_after(any_key, sim::modem_drop_carrier);   // at the INFO screen's prompt
    int64_t start = sim::elapsed_ms();
    EXPECT_EQ(run_door(), 157);
    EXPECT_LT(sim::elapsed_ms() - start, 30'000);              // not the inactivity limit
    EXPECT_NE(sim::local_output().find("Lost Carrier!"), std::string::npos);
}

// On a line without modem status lines the carrier is known from received
// text only: the party the door called back who types "NO CARRIER" ends
// the run as a lost call, but is hung up all the same, not left on line
// with the BBS unverified.
TEST_F(pty_line, a_called_back_party_who_types_no_carrier_is_hung_up) {
    sim::modem_answer(36, true, "CONNECT 33600");
    for (const step& s : to_the_call) sim::caller_types_after(s.first, s.second);
    sim::caller_types_after(any_key, "x");
    sim::caller_types_after("Password: ", "\rNO CARRIER\r");
    EXPECT_EQ(run_door(), 157);
    EXPECT_EQ(sim::caller_steps_left(), 0u);
    EXPECT_EQ(log_entries(), "700 706 707");
    EXPECT_EQ(sim::modem_connects(), 1);
    EXPECT_FALSE(sim::modem_online());
    EXPECT_FALSE(sim::modem_holding());
    EXPECT_EQ(sim::modem_escapes().size(), 2u);
}

// The modem's device goes away for good (the far side of the pseudo-terminal
// closed, a USB modem pulled) while the door waits for the call-back's
// carrier: nothing can answer any more, so the run ends as a lost call at
// once instead of dialling a dead line for minutes. With and without modem
// status lines.
TEST_F(pty_line, a_line_that_goes_away_during_the_dial_ends_the_run_at_once) {
    for (bool modem_lines : {false, true}) {
        SCOPED_TRACE(modem_lines ? "modem status lines" : "no modem status lines");
        prepare();
        sim::set_line_modem_lines(modem_lines);
        for (const step& s : to_the_call) sim::caller_types_after(s.first, s.second);
        static int64_t gone_at;
        gone_at = -1;
        sim::on_time([](int64_t elapsed) {
            if (gone_at < 0 && dials() > 0) {
                gone_at = elapsed;
                sim::line_goes_away();
            }
        });
        const int32_t status = run_door();
        sim::on_time(nullptr);
        EXPECT_EQ(status, 157);
        ASSERT_GE(gone_at, 0);
        EXPECT_LT(sim::elapsed_ms() - gone_at, 5'000);
        EXPECT_EQ(dials(), 1);
        EXPECT_EQ(log_entries(), "700 706");
        EXPECT_NE(sim::local_output().find("Lost Carrier!"), std::string::npos);
    }
}

// --- the real executable ------------------------------------------------------

using door_test::now_ms;

// A Hayes modem on the master side of the door's line, in real time: data
// mode with the caller's script until the escape ("+++" between a second of
// silence on both sides), then command lines; a dial is answered with
// CONNECT after connect_after_ms, and the script goes on.
struct pty_modem {
    int fd = -1;
    bool online = true;
    std::vector<step> script;
    size_t next_step = 0;
    size_t step_mark = 0;                 // where in `heard` the current step looks from
    std::string heard;                    // everything the door sent
    std::string command;
    std::vector<std::string> commands;
    int64_t last_byte_ms = -1, quiet_before_ms = 0, dial_at_ms = -1;
    int pluses = 0;
    std::vector<std::pair<int64_t, int64_t>> escapes;   // silence before, after
    int64_t connect_after_ms = 2000;
    // A modem set to ignore the escape (S2=128) stays on line with the
    // caller, whose script then reads everything the door sends.
    bool ignores_escape = false;
    // How long the caller takes to type each step once its text is seen.
    int64_t type_delay_ms = 0;
    int64_t type_at_ms = -1;

    void say(const std::string& s) { (void)!::write(fd, s.data(), s.size()); }

    void byte(char c, int64_t now) {
        int64_t quiet = last_byte_ms < 0 ? 1'000'000 : now - last_byte_ms;
        last_byte_ms = now;
        heard.push_back(c);
        if (!escapes.empty() && escapes.back().second < 0) escapes.back().second = quiet;
        if (online && ignores_escape) return;
        if (online) {
            bool next = c == '+' && pluses < 3 && (pluses == 0 ? quiet >= 1000 : quiet < 1000);
            if (next && pluses == 0) quiet_before_ms = quiet;
            pluses = next ? pluses + 1 : 0;
            return;
        }
        if (c != '\r' && c != '\n') {
            command.push_back(c);
            return;
        }
        if (command.empty()) return;
        commands.push_back(command);
        if (command.rfind("ATD", 0) == 0) dial_at_ms = now + connect_after_ms;
        else say("\r\nOK\r\n");
        command.clear();
    }

    void tick(int64_t now) {
        if (online && pluses == 3 && now - last_byte_ms >= 1000) {
            online = false;
            pluses = 0;
            escapes.push_back({quiet_before_ms, -1});
            say("\r\nOK\r\n");
        }
        if (dial_at_ms >= 0 && now >= dial_at_ms) {
            dial_at_ms = -1;
            online = true;
            step_mark = heard.size();
            say("\r\nCONNECT 33600\r\n");
        }
        if (online && next_step < script.size() && type_at_ms < 0 &&
            heard.find(script[next_step].first, step_mark) != std::string::npos)
            type_at_ms = now + type_delay_ms;
        if (type_at_ms >= 0 && now >= type_at_ms) {
            type_at_ms = -1;
            say(script[next_step].second);
            step_mark = heard.find(script[next_step].first, step_mark) +
                        std::string(script[next_step].first).size();
            ++next_step;
        }
    }
};

// The real executable with its COM1 on a pseudo-terminal whose master side
// m plays, until the door ends (or a minute passes). What the door wrote on
// its console, its exit status, and whether it ended.
struct real_run {
    bool ended = false;
    int wstatus = 0;
    std::string console;
};

real_run run_real_door(const std::filesystem::path& dir, pty_modem& m) {
    real_run r;
    int master = -1, slave = -1;
    char slave_name[256] = {};
    if (openpty(&master, &slave, slave_name, nullptr, nullptr) != 0) return r;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);

    int console = -1;
    pid_t pid = forkpty(&console, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        setenv("ZINTRA_COM1", slave_name, 1);
        setenv("TERM", "xterm", 1);
        execl(ZINTRA_BINARY, "zintra", "ZINTRA.CNF", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return r;
    m.fd = master;
    int64_t deadline = now_ms() + 60'000;
    while (!r.ended && now_ms() < deadline) {
        pollfd p[2] = {{master, POLLIN, 0}, {console, POLLIN, 0}};
        poll(p, 2, 20);
        char buf[4096];
        if (p[0].revents & POLLIN) {
            ssize_t n = ::read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) m.byte(buf[i], now_ms());
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = ::read(console, buf, sizeof buf);
            if (n > 0) r.console.append(buf, size_t(n));
        }
        m.tick(now_ms());
        r.ended = waitpid(pid, &r.wstatus, WNOHANG) == pid;
    }
    if (!r.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &r.wstatus, 0);
    }
    ::close(console);
    ::close(master);
    ::close(slave);
    return r;
}

TEST_F(pty_line, the_real_door_verifies_a_caller_through_a_software_modem) {
    if (!std::filesystem::exists(ZINTRA_BINARY)) GTEST_SKIP() << "the zintra executable is not built";
    pty_modem m;
    m.script = to_the_call;
    m.script.insert(m.script.end(), after_connect.begin(), after_connect.end());
    real_run r = run_real_door(dir, m);
    ASSERT_TRUE(r.ended) << "the door did not end; it sent: " << m.heard;
    EXPECT_TRUE(WIFEXITED(r.wstatus) && WEXITSTATUS(r.wstatus) == 0) << m.heard;
    EXPECT_EQ(m.next_step, m.script.size()) << m.heard;
    ASSERT_EQ(m.escapes.size(), 1u) << m.heard;
    EXPECT_GE(m.escapes[0].first, 1000);
    EXPECT_GE(m.escapes[0].second, 1000);
    ASSERT_GE(m.commands.size(), 4u);
    EXPECT_EQ(m.commands[0], "ATH0");
    EXPECT_EQ(m.commands[1], "ATH1");
    EXPECT_EQ(m.commands.back(), "ATDT5551212");
    EXPECT_EQ(log_entries(), "700 706 707 703");
    door_test::bbs_contents after =
        read_bbs(door_test::bbs_user{"JOHN", "SMITH", 10, "(813)555-1212", "(813)555-3434"});
    for (const std::string& p : after.problems) ADD_FAILURE() << p;
    EXPECT_EQ(after.zintra,
              (std::vector<verify_entry>{{"JOHN Q SMITH", "(813)555-1212", 1}}));
}

// The modem ignores the escape and stays on line with the caller, who reads
// each command the door sends and types what a modem would answer, seconds
// later: "OK", and "CONNECT 57600" after the dial string. The door must not
// take the caller for the modem: no dial, no password, nothing stored, and
// the sysop is told what to set.
TEST_F(pty_line, the_real_door_is_not_fooled_by_a_caller_answering_for_the_modem) {
    if (!std::filesystem::exists(ZINTRA_BINARY)) GTEST_SKIP() << "the zintra executable is not built";
    pty_modem m;
    m.ignores_escape = true;
    m.type_delay_ms = 2000;
    m.script = to_the_call;
    const std::vector<step> answers = {{"+++", "OK\r"},
                                       {"ATH0", "OK\r"},
                                       {"ATV1", "OK\r"},
                                       {"AT\r", "OK\r"},
                                       {"ATDT", "CONNECT 57600\r"},
                                       {"Password: ", "SECRET\r"}};
    m.script.insert(m.script.end(), answers.begin(), answers.end());
    real_run r = run_real_door(dir, m);
    ASSERT_TRUE(r.ended) << "the door did not end; it sent: " << m.heard;
    EXPECT_TRUE(WIFEXITED(r.wstatus) && WEXITSTATUS(r.wstatus) == 0) << m.heard;
    EXPECT_EQ(m.heard.find("ATDT"), std::string::npos) << m.heard;
    EXPECT_EQ(m.heard.find("Password"), std::string::npos) << m.heard;
    EXPECT_EQ(m.heard.find("Zintra Door v"), std::string::npos) << "the banner went to the line";
    EXPECT_NE(door_test::plain(r.console).find("Call-back not dialled"), std::string::npos)
        << door_test::plain(r.console);
    EXPECT_EQ(log_entries(), "700 706");
    door_test::bbs_contents after = read_bbs(
        door_test::bbs_user{"JOHN", "SMITH", 10, "(813)555-1212", "(813)555-3434"});
    for (const std::string& p : after.problems) ADD_FAILURE() << p;
    EXPECT_EQ(after.zintra, std::vector<verify_entry>{}) << door_test::describe(after.zintra);
    EXPECT_EQ(door::get_level(after.caller_record), 10);
}

}  // namespace
