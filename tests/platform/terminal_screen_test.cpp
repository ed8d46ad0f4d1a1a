// What the Linux console shows in a real terminal emulator: this test
// binary runs itself inside tmux as a small program that draws as the door
// does (status rows, 30 scrolling lines, CP437 box drawing, a caller's
// escape sequences), and the test reads the terminal's screen back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr const char* demo_env = "ZINTRA_PLATFORM_SCREEN_DEMO";

// The program tmux runs: started as this binary with demo_env set.
[[noreturn]] void screen_demo() {
    platform::use_linux();
    platform::process->install_signals([](int) { platform::process->exit(3); });
    const platform::console_ops& c = *platform::console;
    c.open(22);
    c.set_cursor(23, 0);
    c.write("\x1b[0;30;47m status row one\r\n\x1b[0;30;47m status row two \x18\x19");
    c.set_cursor(0, 0);
    for (int i = 1; i <= 30; ++i)
        c.write("\x1b[0;1;3" + std::to_string(i % 7 + 1) + "mline " + std::to_string(i) + "\r\n");
    // A caller's bytes as chat might pass them on unfiltered: a title
    // change, a cursor report request, a key redefinition. None of them may
    // reach the terminal as a command.
    c.write("\x1b]0;owned\x07\x1b[6n\x1b[0;68;\"dir\";13p");
    c.write("\r\n\x1b[0;1;36m\xc9\xcd\xcd\xbb box \xb3 ready");
    for (;;) {
        while (c.key_waiting())
            if (c.read_key() == 'q') platform::process->exit(0);
        platform::clock->sleep_ms(100, true);
    }
}

const int demo_started = [] {
    if (std::getenv(demo_env)) screen_demo();
    return 0;
}();

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

struct tmux_session {
    std::string socket = "zintra-platform-" + std::to_string(getpid());
    std::string tmux() const { return "tmux -L " + socket + " "; }
    ~tmux_session() { run(tmux() + "kill-server 2>/dev/null"); }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Asks until found() holds or 30 seconds have passed: a loaded machine
// gets plenty of time, a passing run none of it.
template <typename F>
bool eventually(F found) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (found()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Starts the demo in a terminal of cols x rows and gives its screen once
// it is drawn: once its last row in sight (last_row, 0-based) shows
// last_text, which it does only when the demo's last write is done.
std::vector<std::string> demo_screen(tmux_session& t, int cols, int rows, int last_row,
                                     const std::string& last_text) {
    std::string self = run("readlink /proc/" + std::to_string(getpid()) + "/exe");
    while (!self.empty() && self.back() == '\n') self.pop_back();
    run(t.tmux() + "-f /dev/null new-session -d -x " + std::to_string(cols) + " -y " +
        std::to_string(rows) + " 'env LANG=C.UTF-8 LC_ALL= " + demo_env + "=1 " + self + "; sleep 30'");
    std::vector<std::string> screen;
    eventually([&] {
        screen = lines_of(run(t.tmux() + "capture-pane -p 2>/dev/null"));
        return int(screen.size()) > last_row &&
               screen[size_t(last_row)].find(last_text) != std::string::npos;
    });
    return screen;
}

bool have_tmux() { return system("tmux -V >/dev/null 2>&1") == 0; }

TEST(linux_terminal_screen, the_window_scrolls_and_the_status_rows_stay) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    tmux_session t;
    std::vector<std::string> screen = demo_screen(t, 80, 25, 22, "ready");
    ASSERT_GE(screen.size(), 25u);
    EXPECT_EQ(trim(screen[0]), "line 10");
    EXPECT_EQ(trim(screen[20]), "line 30");
    // What the caller sent shows as plain characters, never as commands.
    EXPECT_EQ(trim(screen[21]), "]0;ownedir\";13p");
    EXPECT_EQ(trim(screen[22]), "\u2554\u2550\u2550\u2557 box \u2502 ready");
    EXPECT_EQ(trim(screen[23]), " status row one");
    EXPECT_EQ(trim(screen[24]), " status row two \u2191\u2193");
    // Colours: black on grey in the status rows, bright cyan in the window.
    std::string coloured = run(t.tmux() + "capture-pane -p -e");
    EXPECT_NE(coloured.find("\x1b[30m\x1b[47m status row one"), std::string::npos) << coloured;
    std::string title = run(t.tmux() + "display-message -p '#{pane_title}'");
    EXPECT_EQ(title.find("owned"), std::string::npos);

    run(t.tmux() + "send-keys q");
    std::string after;
    EXPECT_TRUE(eventually([&] {
        after = run(t.tmux() + "display-message -p '#{pane_current_command}'");
        after = trim(after.substr(0, after.find('\n')));
        return after == "sleep";
    })) << after;  // the demo ended on q
}

TEST(linux_terminal_screen, larger_and_smaller_terminals) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    {
        tmux_session t;
        std::vector<std::string> screen = demo_screen(t, 100, 30, 22, "ready");
        ASSERT_GE(screen.size(), 30u);
        EXPECT_EQ(trim(screen[24]), " status row two \u2191\u2193");   // the top 25 rows
        EXPECT_EQ(trim(screen[25]), "");
        EXPECT_EQ(trim(screen[0]), "line 10");
    }
    {
        tmux_session t;
        t.socket += "-small";
        std::vector<std::string> screen = demo_screen(t, 40, 20, 19, "line 29");
        ASSERT_GE(screen.size(), 20u);
        EXPECT_EQ(trim(screen[0]), "line 10");   // rows 0-19 of the door's screen
        EXPECT_EQ(trim(screen[19]), "line 29");
    }
}

}  // namespace
