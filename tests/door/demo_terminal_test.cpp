// tests/door/demo_terminal_test.cpp - the demo BBS that make-demo writes,
// run with the real zintra in a real terminal: a tmux pane of 80x25 on a
// tmux server of the test's own, driven with send-keys and read back with
// capture-pane. The sysop's status rows in their three layouts, a whole
// verification of the demo caller at a local number, and the terminal as
// the shell finds it afterwards (line mode and echo back, the scroll region
// lifted, the cursor shown). Skipped where tmux, zintra or make-demo is
// missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/door/door_fixture.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int pane_rows = 25;
constexpr const char* any_key = "Press [Any Key] To Continue";

// Runs a program found on PATH with these arguments to its end; its
// standard output, and its exit status in *status (-1: it did not run).
std::string run_program(const std::vector<std::string>& args, int* status = nullptr) {
    int fds[2];
    if (status) *status = -1;
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 2);
        }
        close(fds[0]);
        close(fds[1]);
        unsetenv("TMUX");
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    if (pid > 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) out.append(buf, size_t(n));
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (status && WIFEXITED(st)) *status = WEXITSTATUS(st);
    }
    close(fds[0]);
    return out;
}

bool on_path(const char* program) {
    int status = -1;
    run_program({"sh", "-c", std::string("command -v ") + program}, &status);
    return status == 0;
}

std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string padded(const std::string& s, size_t width) {
    return s.size() < width ? s + std::string(width - s.size(), ' ') : s;
}

std::string hh_mm(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// Whether text is the local time of day, as hours and minutes, at some
// moment from `from` to `to`.
bool time_between(const std::string& text, std::time_t from, std::time_t to) {
    for (std::time_t t = from; t < to + 60; t += 60)
        if (hh_mm(std::min(t, to)) == text) return true;
    return false;
}

// What the pane shows: its rows (without trailing blanks, as capture-pane
// gives them) and where its cursor is.
struct pane_view {
    std::vector<std::string> rows;
    int cursor_x = -1, cursor_y = -1;

    std::string cursor_row() const {
        return cursor_y >= 0 && cursor_y < int(rows.size()) ? rows[size_t(cursor_y)] : "";
    }
    bool shows(const std::string& text) const {
        for (const std::string& r : rows)
            if (r.find(text) != std::string::npos) return true;
        return false;
    }
    // The door waits at a prompt: the prompt text on the cursor's row and
    // the cursor past it.
    bool waits_at(const std::string& prompt) const {
        size_t at = cursor_row().find(prompt);
        return at != std::string::npos && cursor_x >= int(at + prompt.size());
    }
    std::string dump() const {
        std::string s =
            "cursor " + std::to_string(cursor_x) + "," + std::to_string(cursor_y) + "\n";
        for (size_t i = 0; i < rows.size(); ++i) s += std::to_string(i) + "|" + rows[i] + "\n";
        return s;
    }
};

class demo_terminal : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef ZINTRA_MAKE_DEMO
        GTEST_SKIP() << "make-demo is not built";
#else
        if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
        if (!fs::exists(ZINTRA_BINARY) || !fs::exists(ZINTRA_MAKE_DEMO))
            GTEST_SKIP() << "zintra or make-demo is not built";
        // A directory of this process's own: another run of this test
        // may be going on beside it.
        dir = fs::path(ZINTRA_TEST_TMP) / "door" / ("demo_terminal-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        int status = -1;
        run_program({ZINTRA_MAKE_DEMO, dir.string()}, &status);
        ASSERT_EQ(status, 0) << "make-demo";

        // The pane runs the door, then shows how it left the terminal: the
        // exit status on the screen, the line settings in stty.txt, a line
        // read with the terminal's own echo, then 30 numbered lines.
        door_test::write_file(
            dir / "run.sh",
            "cd " + shell_quoted(dir.string()) + " || exit 1\n" +
                "LC_ALL=C.UTF-8; export LC_ALL\n" + shell_quoted(ZINTRA_BINARY) +
                " ZINTRA.CNF\n"
                "echo \"EXIT=$?\"\n"
                "stty -a > stty.txt\n"
                "echo READY\n"
                "read line\n"
                "i=1\n"
                "while [ $i -le 30 ]; do echo \"L$i\"; i=$((i + 1)); done\n"
                "printf END\n"
                "sleep 60\n");

        // A server of this test's own, so no other tmux server is touched.
        socket = "zintra-demo-" + std::to_string(getpid()) + "-" +
                 std::to_string(clock_type::now().time_since_epoch().count() % 1000000);
        started = std::time(nullptr);
        tmux({"new-session", "-d", "-s", "demo", "-x", "80", "-y", std::to_string(pane_rows),
              "sh " + shell_quoted((dir / "run.sh").string())},
             &status);
        server_up = true;
        ASSERT_EQ(status, 0) << "tmux new-session";
        socket_path = format("#{socket_path}");
#endif
    }

    void TearDown() override {
        if (server_up) tmux({"kill-server"});
        // The server leaves its socket behind.
        if (!socket_path.empty()) {
            std::error_code ignored;
            fs::remove(socket_path, ignored);
        }
        // What a failed run leaves is kept for a look.
        if (!dir.empty() && !HasFailure()) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }

    std::string tmux(std::vector<std::string> args, int* status = nullptr) {
        args.insert(args.begin(), {"tmux", "-L", socket, "-f", "/dev/null"});
        return run_program(args, status);
    }
    std::string format(const std::string& f) {
        std::string out = tmux({"display-message", "-p", "-t", "demo", f});
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    void keys(std::vector<std::string> names) {
        names.insert(names.begin(), {"send-keys", "-t", "demo"});
        tmux(names);
    }
    void type(const std::string& text) { tmux({"send-keys", "-t", "demo", "-l", text}); }

    // One look at the pane. Every look also watches for the password.
    pane_view look() {
        std::istringstream in(tmux({"display-message", "-p", "-t", "demo",
                                    "#{cursor_x} #{cursor_y}", ";", "capture-pane", "-p",
                                    "-t", "demo"}));
        pane_view v;
        std::string line;
        if (std::getline(in, line)) std::istringstream(line) >> v.cursor_x >> v.cursor_y;
        while (std::getline(in, line)) v.rows.push_back(line);
        v.rows.resize(pane_rows);
        for (const std::string& r : v.rows)
            if (r.find("SECRET") != std::string::npos) password_seen = true;
        return v;
    }

    // Looks at the pane until it shows what is wanted; a loaded machine
    // gets plenty of time, a passing run none of it.
    bool wait_for(const std::function<bool(const pane_view&)>& wanted, int seconds = 30) {
        auto deadline = clock_type::now() + std::chrono::seconds(seconds);
        for (;;) {
            last = look();
            if (wanted(last)) return true;
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    bool wait_for_status(const std::string& row23, const std::string& row24) {
        return wait_for([&](const pane_view& v) {
            return v.rows[23].rfind(row23, 0) == 0 && v.rows[24] == row24;
        });
    }

    fs::path dir;
    std::string socket, socket_path;
    bool server_up = false;
    bool password_seen = false;
    std::time_t started = 0;
    pane_view last;
};

// The demo's DOOR.SYS: node 1 at the local console, last call 01/01/90,
// 12 calls, level 10, no uploads or downloads, TAMPA, FL, page length 23,
// subscription to 12/31/99, password SECRET.
const std::string layout0_row23 = " 1 (Local) " + padded("JOHN Q SMITH", 35) + std::string(21, ' ');
const std::string layout0_row24 =
    " 01/01/90  TO =   12    Level =  10    U =    0    D =    0        [End]=Keys";
const std::string help_row23 =
    "            [F5] = Dos Shell        [F8] = Twit            [F10] = Chat";
const std::string help_row24 =
    "          [Home] = User Info      [CF10] = Answer Page      [\xe2\x86\x91\xe2\x86\x93] = Time";
const std::string details_row23 =
    " " + padded("TAMPA, FL", 29) + "   Home : (813)555-1212   Bus : (813)555-3434";
const std::string details_row24 =
    " Pwrd : ******           Subscription : 12/31/99       Page : 23";

// Row 23 of layout 0 after the fixed text: the start time, two blanks and
// the clock at columns 74 to 78; nothing after it.
void expect_times(const std::string& row23, std::time_t from, std::time_t to) {
    ASSERT_EQ(row23.size(), 79u) << row23;
    std::string start = row23.substr(67, 5), gap = row23.substr(72, 2), clock = row23.substr(74, 5);
    EXPECT_EQ(gap, "  ") << row23;
    EXPECT_TRUE(time_between(start, from, to)) << "start time " << start;
    EXPECT_TRUE(time_between(clock, from, to)) << "clock " << clock;
}

TEST_F(demo_terminal, status_rows_and_a_whole_verification_then_the_terminal_is_restored) {
    ASSERT_EQ(format("#{pane_width}x#{pane_height}"), "80x25");

    // The welcome screen, layout 0 below it.
    ASSERT_TRUE(wait_for([](const pane_view& v) {
        return v.shows("to confirm it.") && v.waits_at(any_key) && v.rows[24] == layout0_row24;
    })) << last.dump();
    const pane_view welcome = last;
    EXPECT_EQ(welcome.rows[23].substr(0, 67), layout0_row23) << welcome.dump();
    expect_times(welcome.rows[23], started, std::time(nullptr));
    // While the door runs, its window scrolls above the status rows.
    EXPECT_EQ(format("#{scroll_region_upper} #{scroll_region_lower}"), "0 22");

    // End: the key help; PgDn: the caller's details, the password masked;
    // Home: layout 0 again. The caller's part of the screen stays as it was.
    keys({"End"});
    ASSERT_TRUE(wait_for_status(help_row23, help_row24)) << last.dump();
    EXPECT_EQ(last.rows[23], help_row23);
    keys({"NPage"});
    ASSERT_TRUE(wait_for_status(details_row23, details_row24)) << last.dump();
    EXPECT_EQ(last.rows[23], details_row23);
    keys({"Home"});
    ASSERT_TRUE(wait_for_status(layout0_row23, layout0_row24)) << last.dump();
    expect_times(last.rows[23], started, std::time(nullptr));
    for (int r = 0; r < 23; ++r)
        EXPECT_EQ(last.rows[size_t(r)], welcome.rows[size_t(r)]) << "row " << r;
    EXPECT_EQ(last.cursor_x, welcome.cursor_x);
    EXPECT_EQ(last.cursor_y, welcome.cursor_y);

    // The verification: each step waits until the door shows its screen
    // and waits at its prompt, then answers.
    struct step {
        const char* shown;     // on the screen ("": no condition)
        const char* not_shown; // not on the screen ("": no condition)
        const char* prompt;    // on the cursor's row
        std::vector<std::string> keys;
        const char* typed;     // typed literally before the keys
    };
    const std::vector<step> steps = {
        {"", "", any_key, {"x"}, ""},   // welcome
        {"Numbers in area code 813 are local calls.", "", any_key, {"x"}, ""},   // INFO
        {"", "", "Do you wish to change either phone number? (y/N)", {"N", "Enter"}, ""},
        {"", "", "Your Access? (C/R = 1):", {"1", "Enter"}, ""},
        {"The door calls you back now", "You will be called at", any_key, {"x"}, ""},   // precal
        {"You will be called at (813)555-1212", "", any_key, {"x"}, ""},
        {"Welcome back! Please prove it is you.", "", any_key, {"x"}, ""},   // pstcal
        {"", "", "Please enter Password:", {"Enter"}, "SECRET"},
        {"Congratulations: you are verified.", "", any_key, {"x"}, ""},   // CNGRAT
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const step& s = steps[i];
        ASSERT_TRUE(wait_for([&](const pane_view& v) {
            return v.waits_at(s.prompt) && (!*s.shown || v.shows(s.shown)) &&
                   (!*s.not_shown || !v.shows(s.not_shown));
        })) << "step " << i << " (" << s.prompt << ")\n"
            << last.dump();
        if (*s.typed) type(s.typed);
        keys(s.keys);
    }

    // The door ends and the shell goes on in the same terminal.
    ASSERT_TRUE(wait_for([](const pane_view& v) {
        return v.shows("Returning to Demo BBS.") && v.shows("READY");
    })) << last.dump();
    EXPECT_TRUE(last.shows("EXIT=0")) << last.dump();
    EXPECT_FALSE(last.shows("Please callback")) << last.dump();
    EXPECT_FALSE(password_seen) << "the password was on the screen";

    // Line mode, echo, keyboard signals and output processing are back on.
    std::set<std::string> settings;
    {
        std::string stty = door_test::read_file(dir / "stty.txt");
        for (char& c : stty)
            if (c == ';' || c == '\n') c = ' ';
        std::istringstream words(stty);
        for (std::string w; words >> w;) settings.insert(w);
    }
    for (const char* on : {"icanon", "echo", "isig", "icrnl", "opost", "onlcr"}) {
        EXPECT_EQ(settings.count(on), 1u) << on;
        EXPECT_EQ(settings.count(std::string("-") + on), 0u) << on;
    }
    EXPECT_EQ(format("#{scroll_region_upper} #{scroll_region_lower} #{cursor_flag}"), "0 24 1");

    // What is typed now is echoed by the terminal itself.
    type("echoed-by-the-terminal");
    EXPECT_TRUE(wait_for([](const pane_view& v) {
        return v.cursor_row() == "echoed-by-the-terminal";
    })) << last.dump();
    keys({"Enter"});

    // 30 lines scroll the whole pane, status rows included.
    ASSERT_TRUE(wait_for([](const pane_view& v) { return v.rows[24] == "END"; })) << last.dump();
    for (int r = 0; r < 24; ++r) EXPECT_EQ(last.rows[size_t(r)], "L" + std::to_string(r + 7));

    // The door's last screen, status rows and all, went up into the pane's
    // history; the password is not there either.
    std::string history = tmux({"capture-pane", "-p", "-t", "demo", "-S", "-", "-E", "-"});
    EXPECT_NE(history.find("Returning to Demo BBS."), std::string::npos) << history;
    EXPECT_NE(history.find(layout0_row24 + "\nEXIT=0\n"), std::string::npos) << history;
    EXPECT_EQ(history.find("SECRET"), std::string::npos);
}

}  // namespace
