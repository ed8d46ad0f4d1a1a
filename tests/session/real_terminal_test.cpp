// The real zintra executable in a real terminal: a tmux pane of 80x25 in
// local mode, driven with send-keys. Shows that the terminal's function and
// cursor keys reach the door as the sysop's keys, and that a door waiting
// at a prompt uses no CPU. Skipped where tmux or the executable is missing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output, waiting until that is closed. The
// command's own status is dropped, so callers judge by the text: an empty answer means tmux was
// not found.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string dos_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

struct real_terminal : ::testing::Test {
    fs::path dir;
    std::string tmux;
    std::string status_file;    // where the pane writes the door's exit status
    int starts = 0;

    void SetUp() override {
        if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        if (!fs::exists(ZINTRA_BINARY)) GTEST_SKIP() << "the zintra executable is not built";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(ZINTRA_TEST_TMP) / "session-tty" / info->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file(dir / "ZINTRA.CNF",
                   dos_lines({".", "Demo BBS", "0", "813", "50", "40", "10", "20", "ATDT", "1", "5",
                              "0", "3", "0"}));
        write_file(dir / "DOOR.SYS",
                   dos_lines({"COM0:", "2400", "8", "1", "N", "Y", "Y", "N", "Y", "JOHN Q SMITH",
                              "TAMPA, FL", "(813)555-1212", "(813)555-3434", "SECRET", "10", "12",
                              "01/01/90", "3600", "60", "GR", "23", "N", "1", "1", "12/31/99", "1",
                              "Z", "0", "0", "0", "999", "01/01/60", ".", ".", "Demo Sysop"}));
        write_file(dir / "DUMMYLOK.DAT", "");
        write_file(dir / "welcome", dos_lines({"Welcome to the demo door."}));
        // SHELL stays set, as in any login; the door must not take it.
        start("unset ZINTRA_SHELL COMSPEC");
    }
    // Runs the door in a fresh pane after the shell command setup.
    void start(const std::string& setup) {
        // Each start has a server of its own: a server told to end goes on
        // for a moment, and a session made on its socket meanwhile ends
        // with it. A pane of an earlier start may still be writing its
        // status, so each has its own file. The command is given in double
        // quotes: the status is escaped so that the pane's shell expands
        // it, not the one that starts tmux.
        if (!tmux.empty()) run(tmux + "kill-server 2>/dev/null");
        ++starts;
        const std::string server = std::to_string(::getpid()) + "-" + std::to_string(starts);
        tmux = "tmux -L zintra-session-" + server + " ";
        status_file = "status" + std::to_string(starts);
        std::string command = "cd '" + dir.string() + "' && " + setup + " && '" + ZINTRA_BINARY +
                              "' ZINTRA.CNF; echo \\$? > " + status_file + "; sleep 60";
        run(tmux + "new-session -d -x 80 -y 25 \"" + command + "\"");
    }
    void TearDown() override {
        if (!tmux.empty()) run(tmux + "kill-server 2>/dev/null");
    }

    std::vector<std::string> screen() {
        std::vector<std::string> rows;
        std::istringstream in(run(tmux + "capture-pane -p"));
        for (std::string line; std::getline(in, line);) rows.push_back(line);
        rows.resize(25);
        return rows;
    }
    // Asks until found() holds or seconds have passed; a loaded machine
    // gets plenty of time, a passing run none of it.
    template <typename F>
    static bool eventually(F found, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (found()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Waits up to seconds for text to appear in a row (-1: anywhere).
    bool wait_for(const std::string& text, int row = -1, int seconds = 30) {
        return eventually(
            [&] {
                std::vector<std::string> rows = screen();
                for (int r = 0; r < 25; ++r)
                    if ((row < 0 || r == row) && rows[size_t(r)].find(text) != std::string::npos)
                        return true;
                return false;
            },
            seconds);
    }
    void keys(const std::string& names) { run(tmux + "send-keys " + names); }
    std::string exit_status() {
        std::string s;
        eventually(
            [&] {
                std::ifstream in(dir / status_file);
                return std::getline(in, s) && !s.empty();
            },
            30);
        return s.empty() ? "none" : s;
    }
    // The first child of process pid (0: none).
    static long child_of(long pid) {
        std::string children = run("cat /proc/" + std::to_string(pid) + "/task/*/children 2>/dev/null");
        return children.empty() ? 0 : std::stol(children);
    }
    long door_pid() { return child_of(std::stol(run(tmux + "display -p '#{pane_pid}'"))); }
    // User plus system CPU time of the door so far, in clock ticks.
    long door_cpu_ticks() {
        long pid = door_pid();
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stol(f);
            if (i == 15) stime = std::stol(f);
        }
        return utime + stime;
    }
};

TEST_F(real_terminal, sysop_keys_reach_the_door_and_waiting_costs_no_cpu) {
    ASSERT_TRUE(wait_for("Press [Any Key] To Continue"));
    ASSERT_TRUE(wait_for("[End]=Keys", 24));
    keys("End");
    EXPECT_TRUE(wait_for("[F5] = Dos Shell", 23));
    keys("NPage");
    EXPECT_TRUE(wait_for("Home : (813)555-1212", 23));
    EXPECT_TRUE(wait_for("Pwrd : ******", 24));
    keys("Home");
    EXPECT_TRUE(wait_for("(Local) JOHN Q SMITH", 23));
    // No shell named for the door: F5 only says so on the status rows, and
    // the status line comes back by itself.
    keys("F5");
    EXPECT_TRUE(wait_for("No shell configured", 23));
    EXPECT_TRUE(wait_for("(Local) JOHN Q SMITH", 23));
    EXPECT_FALSE(wait_for("Has Exited To Dos", -1, 1));

    long before = door_cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    long used = door_cpu_ticks() - before;
    EXPECT_LE(used, 10) << "CPU ticks used in 10 s of waiting";   // 10 ticks: 0.1 s

    keys("F8");
    EXPECT_TRUE(wait_for("Returning You To The BBS"));
    EXPECT_EQ(exit_status(), "0");
}

TEST_F(real_terminal, arrow_keys_give_and_take_time) {
    ASSERT_TRUE(wait_for("Press [Any Key] To Continue"));
    // 60 minutes: eleven times Down leaves 5, Up gives 5 back, two more
    // Downs leave none and the next poll ends the run.
    // End after them shows when the door has taken them all.
    keys("Down Down Down Down Down Down Down Down Down Down Down Up Down End");
    ASSERT_TRUE(wait_for("[F5] = Dos Shell", 23));
    for (const std::string& r : screen()) EXPECT_EQ(r.find("Expired"), std::string::npos);
    keys("Down");
    EXPECT_TRUE(wait_for("Your Time Has Expired!"));
    EXPECT_EQ(exit_status(), "0");
}

// The door told to end while the sysop is in the shell: the shell goes
// with it, and the terminal is left to the BBS alone, at its own size.
TEST_F(real_terminal, a_signal_while_the_sysop_is_in_the_shell_ends_the_shell_too) {
    start("export ZINTRA_SHELL=/bin/sh");
    ASSERT_TRUE(wait_for("Press [Any Key] To Continue"));
    keys("F5");
    ASSERT_TRUE(wait_for("Has Exited To Dos"));
    const long door = door_pid();
    long shell = 0;
    ASSERT_TRUE(eventually([&] { return (shell = child_of(door)) > 0; }, 30));
    ::kill(pid_t(door), SIGTERM);
    EXPECT_EQ(exit_status(), "1") << run(tmux + "capture-pane -p");
    const std::string state = run("cat /proc/" + std::to_string(shell) + "/stat 2>/dev/null");
    EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
    const std::string tty = run(tmux + "display -p '#{pane_tty}'");
    EXPECT_EQ(run("stty -F " + tty.substr(0, tty.find('\n')) + " size"), "25 80\n");
    if (!state.empty() && state.find(") Z") == std::string::npos) ::kill(pid_t(shell), SIGKILL);
}

}  // namespace
