// Tests of the sysop console: the status rows read exactly, the clock, the
// sysop keys, chat and the shell.
#include "session/console.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "session/input.h"
#include "session/terminal.h"
#include "session_fixture.h"

namespace {

using namespace session_test;
using session::door_info;
using session::state;

// Grows the string with spaces but never cuts it, so an expected row that is too long stays too
// long and fails the comparison instead of matching by accident.
std::string pad(std::string s, size_t n) {
    s.resize(std::max(s.size(), n), ' ');
    return s;
}

// The base SetUp runs first and the caller's details are filled in after it. The expected rows in
// the tests below are spelled out from these values, so changing one here means changing those
// strings too. ZINTRA_SHELL is set so that F5 has a shell to run.
struct console : session_fixture {
    void SetUp() override {
        session_fixture::SetUp();
        session::door_info.node = 3;
        session::door_info.baud = 2400;
        session::set_text(door_info.user_name, "JOHN Q SMITH");
        session::set_text(door_info.start_time_text, "22:13");
        session::set_text(door_info.last_call_date, "12/20/26");
        door_info.times_on = 12;
        door_info.security_level = 30;
        door_info.uploads = 3;
        door_info.downloads = 7;
        session::set_text(door_info.city, "Springfield, IL");
        session::set_text(door_info.home_phone, "217 555-1212");
        session::set_text(door_info.business_phone, "217 555-3434");
        session::set_text(door_info.password, "SECRET");
        session::set_text(door_info.expiration_date, "12/31/27");
        door_info.page_length = 23;
        sim::set_env("ZINTRA_SHELL", "/bin/sh");
    }
};

TEST_F(console, status_rows_read_exactly_in_each_layout) {
    // Shared by the three normal cases, because the lower row depends on neither the baud rate nor
    // on whether the caller is local.
    const std::string normal_24 = pad(
        " 12/20/26  TO =   12    Level =  30    U =    3    D =    7        [End]=Keys", 80);
    // The baud default comes last so that only the 115200 case has to name a rate.
    struct layout_case {
        const char* what;
        bool local;
        int16_t layout;
        std::string row23, row24;
        uint32_t baud = 2400;
    };
    // In the normal layout the parts add up to fixed columns: 11 for " 3 ( 2400) ", 35 for the
    // name and 21 of gap put the start time at column 67 and the clock at 74. At 115200 the first
    // part is 12 wide and the gap 20, which again gives 67.
    const layout_case cases[] = {
        {"normal, remote", false, 0,
         pad(" 3 ( 2400) " + pad("JOHN Q SMITH", 35) + std::string(21, ' ') + "22:13  22:13", 80),
         normal_24},
        // Six digits take one column of the gap: the clock keeps its place.
        {"normal, remote at 115200", false, 0,
         pad(" 3 (115200) " + pad("JOHN Q SMITH", 35) + std::string(20, ' ') + "22:13  22:13", 80),
         normal_24, 115200},
        {"normal, local", true, 0,
         pad(" 3 (Local) " + pad("JOHN Q SMITH", 35) + std::string(21, ' ') + "22:13  22:13", 80),
         normal_24},
        {"key help", false, 2,
         pad("            [F5] = Dos Shell        [F8] = Twit            [F10] = Chat", 80),
         pad("          [Home] = User Info      [CF10] = Answer Page      [\x18\x19] = Time", 80)},
        {"caller details", true, 4,
         pad(" " + pad("Springfield, IL", 29) + "   Home : " + pad("217 555-1212", 13) +
                 "   Bus : 217 555-3434",
             80),
         pad(" Pwrd : ******           Subscription : 12/31/27       Page : 23", 80)},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.what);
        door_info.local_mode = c.local;
        if (!c.local) remote();
        door_info.baud = c.baud;
        // Moves the cursor off its starting place, so the later comparison shows that status_line
        // puts it back, and gives a remote caller known bytes against which any leak from the
        // status rows would show.
        session::door_print("window text");
        int16_t r0, c0;
        sim::cursor(r0, c0);
        session::status_line(c.layout);
        EXPECT_EQ(row(23), c.row23);
        EXPECT_EQ(row(24), c.row24);
        for (int16_t col : {int16_t(0), int16_t(40), int16_t(79)}) {
            // The mask drops the blink bit, leaving the colours: 0x70 is black on grey. The first,
            // a middle and the last column stand for the whole row.
            EXPECT_EQ(sim::attr_at(23, col) & 0x7f, 0x70) << col;
            EXPECT_EQ(sim::attr_at(24, col) & 0x7f, 0x70) << col;
        }
        // Column 76 is the colon of the clock, which starts at 74. It blinks only in the layout
        // that shows the clock, and its neighbour must not.
        EXPECT_EQ(sim::blink_at(23, 76), c.layout == 0);
        EXPECT_FALSE(sim::blink_at(23, 75));
        int16_t r1, c1;
        sim::cursor(r1, c1);
        EXPECT_EQ(r1, r0);
        EXPECT_EQ(c1, c0);
        EXPECT_TRUE(sim::cursor_visible());
        EXPECT_EQ(state.clock_shown, c.layout == 0 ? 1 : 0);
        EXPECT_EQ(sent(), c.local ? "" : "window text");   // nothing of the status line is sent
        // Drawing the rows changes the colour, so the window's bright yellow has to be the last
        // thing written locally. The check takes the final nine bytes and so needs at least that
        // much output.
        EXPECT_EQ(sim::local_output().substr(sim::local_output().size() - 9), session::bright_yellow);
        // Closing the line and forgetting what it sent lets the next case compare sent() exactly.
        session::com_close();
        sim::clear_line_sent();
    }
}

TEST_F(console, clock_moves_a_minute_after_its_previous_move) {
    local();
    session::status_line(0);
    session::status_clock();                       // primes at 22:13:20
    struct tick { int64_t at_s; const char* shown; };
    // The clock moves 60 seconds after its last move, not when the wall minute turns. At 50 s it
    // is 22:14:10 but the row still reads 22:13; at 60 s it becomes 22:14, and at 119 s, 22:15:19,
    // it has yet to move again.
    const tick ticks[] = {{50, "22:13"}, {60, "22:14"}, {100, "22:14"}, {119, "22:14"}, {120, "22:15"}};
    for (const tick& t : ticks) {
        // The table holds times since the start, so only the part not yet elapsed is added.
        sim::advance_ms(t.at_s * 1000 - sim::elapsed_ms());
        session::status_clock();
        EXPECT_EQ(row(23).substr(74, 5), t.shown) << t.at_s;
        EXPECT_TRUE(sim::blink_at(23, 76));
        EXPECT_EQ(sim::attr_at(23, 74), 0x70);
    }
}

TEST_F(console, end_stops_the_clock_and_home_brings_it_back_current) {
    local();
    session::status_line(0);
    session::status_clock();
    sim::press(platform::key::end);
    EXPECT_EQ(session::get_key(), -2);
    sim::advance_seconds(180);
    // With the key help on screen this call must leave the row alone, although three minutes have
    // passed; otherwise the time would be written over the help text.
    session::status_clock();
    EXPECT_NE(row(23).find("[F5] = Dos Shell"), std::string::npos);
    sim::press(platform::key::home);
    EXPECT_EQ(session::get_key(), -2);
    // 22:13:20 plus 180 seconds is 22:16:20. Home draws the current time itself, with no
    // status_clock call in between.
    EXPECT_EQ(row(23).substr(74, 5), "22:16");
}

TEST_F(console, sysop_keys) {
    struct key_case {
        const char* what;
        int16_t key;
        int16_t result;          // get_key's result; -1000 for an ended run
        int16_t credit;          // time_credit afterwards
        const char* row23_has;   // "" unchecked
        const char* caller_saw;  // "" nothing at all
    };
    // Keys that run something and come back (shell, chat) give 13, those that only change the
    // status rows give -2, and the time keys give 0 after moving the credit by 5. Ctrl-F10 is
    // handed to the caller of get_key as a value of its own.
    const key_case cases[] = {
        {"F5 shell", platform::key::f5, 13, 0, " 3 ( 2400)", "I'm Back!"},
        {"F8 back to the BBS", platform::key::f8, -1000, 0, "", "Returning You To The BBS"},
        {"F10 chat", platform::key::f10, 13, 0, "", "Hi, This Is Sam"},
        {"Home", platform::key::home, -2, 0, " 3 ( 2400)", ""},
        {"End", platform::key::end, -2, 0, "[F5] = Dos Shell", ""},
        {"PgDn", platform::key::pgdn, -2, 0, "Home : 217 555-1212", ""},
        {"Up", platform::key::up, 0, 5, "", ""},
        {"Down", platform::key::down, 0, -5, "", ""},
        {"Ctrl-F10", platform::key::ctrl_f10, 359, 0, "", ""},
        {"another key", platform::key::f2, 0, 0, "", ""},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases run inside one test, so each rebuilds the simulator and the session state. The
        // start times are read after the install, so that they come from the new clock.
        sim::install();
        sim::install_serial_line();
        session::state = {};
        session::com = {};
        door_info.time_credit = 0;
        door_info.session_start = door_info.last_activity = platform::clock->now();
        sim::set_env("ZINTRA_SHELL", "/bin/sh");
        remote(false);
        session::install_video_hook();
        sim::press(c.key);
        // F10 opens a chat inside get_key; the ESC queued behind it ends that chat so that get_key
        // can return.
        if (c.key == platform::key::f10) sim::press(27);
        int16_t got = 0;
        // F8 ends the run from inside get_key. exit_status_of reports that exit's status, or -1000
        // when the function simply returned, and only then does got hold a result.
        int32_t status = exit_status_of([&] { got = session::get_key(); });
        if (c.result == -1000) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(status, -1000);
            EXPECT_EQ(got, c.result);
        }
        EXPECT_EQ(door_info.time_credit, c.credit);
        if (*c.row23_has) {
            EXPECT_NE(row(23).find(c.row23_has), std::string::npos);
        }
        // Unlike the row check, an empty string here is itself a demand: nothing at all may reach
        // the caller.
        if (*c.caller_saw) {
            EXPECT_NE(sent().find(c.caller_saw), std::string::npos) << sent();
        } else {
            EXPECT_EQ(sent(), "");
        }
        EXPECT_EQ(sim::shell_runs(), c.key == platform::key::f5 ? 1 : 0);
        session::com_close();
    }
}

TEST_F(console, shell_notice_and_working_directory_restored) {
    remote(false);
    fs::create_directories(dir / "elsewhere");
    // The simulated shell leaves the process in another directory, which dos_shell has to undo
    // before it returns.
    sim::on_shell([] { fs::current_path("elsewhere"); });
    const fs::path before = fs::current_path();
    EXPECT_EQ(session::dos_shell(), 13);
    sim::on_shell(nullptr);
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(sent(), "\r\n\r\nSam Has Exited To Dos, Please Wait ...\r\n\x07\r\nI'm Back!\r\n\x07");
    EXPECT_EQ(trimmed_row(0), "");                  // the window was cleared
    EXPECT_EQ(trimmed_row(1), "I'm Back!");
    EXPECT_NE(row(23).find("JOHN Q SMITH"), std::string::npos);
}

TEST_F(console, shell_runs_only_when_the_sysop_named_one) {
    struct shell_case { const char* zintra_shell; const char* comspec; const char* runs; };
    // ZINTRA_SHELL wins over COMSPEC, and an empty value counts as unset, so the lookup falls
    // through to the next name. With neither set, no shell runs.
    const shell_case cases[] = {
        {"/usr/local/bin/sysop-shell", "/bin/sh", "/usr/local/bin/sysop-shell"},
        {nullptr, "/bin/bash", "/bin/bash"},
        {"", "/bin/bash", "/bin/bash"},
        {nullptr, nullptr, ""},
        {"", "", ""},
    };
    for (const shell_case& c : cases) {
        SCOPED_TRACE(std::string(c.zintra_shell ? c.zintra_shell : "(unset)") + " / " +
                     (c.comspec ? c.comspec : "(unset)"));
        sim::install();
        sim::install_serial_line();
        session::state = {};
        session::com = {};
        door_info.session_start = door_info.last_activity = platform::clock->now();
        sim::set_env("ZINTRA_SHELL", c.zintra_shell);
        sim::set_env("COMSPEC", c.comspec);
        sim::set_env("SHELL", "/bin/sh");               // never taken
        remote(false);
        session::install_video_hook();
        session::status_line(0);
        sim::press(platform::key::f5);
        int16_t got = session::get_key();
        if (*c.runs) {
            EXPECT_EQ(got, 13);
            EXPECT_EQ(sim::shell_runs(), 1);
            EXPECT_EQ(sim::shell_program(), c.runs);
            EXPECT_NE(sent().find("I'm Back!"), std::string::npos);
        } else {
            // Nothing happens but the notice on the sysop's rows, which gives
            // way to the status line again a few seconds later.
            EXPECT_EQ(got, 0);
            EXPECT_EQ(sim::shell_runs(), 0);
            EXPECT_EQ(sent(), "");
            EXPECT_EQ(trimmed_row(23), " No shell configured");
            EXPECT_EQ(trimmed_row(24), "");
            EXPECT_EQ(trimmed_row(1), "");
            // One second on, the notice must still stand; four seconds on, it must be gone. The
            // get_key calls are what give the rows back, so time passing is not enough by itself.
            sim::advance_seconds(1);
            (void)session::get_key();
            EXPECT_EQ(trimmed_row(23), " No shell configured");
            sim::advance_seconds(3);
            (void)session::get_key();
            EXPECT_NE(row(23).find(" 3 ( 2400) JOHN Q SMITH"), std::string::npos);
            EXPECT_EQ(sent(), "");
        }
        session::remove_video_hook();
        session::com_close();
    }
}

TEST_F(console, shell_that_cannot_start_still_comes_back) {
    remote(false);
    // A failed start takes the same way back as a shell that ran: the same result, and the caller
    // is still told that the wait is over.
    sim::set_shell_fails(true);
    EXPECT_EQ(session::dos_shell(), 13);
    EXPECT_NE(sent().find("I'm Back!"), std::string::npos);
}

// --- chat ---------------------------------------------------------------------

// The far end of a chat: bytes the caller sends at moments of the test's
// choosing (when the simulated clock passes them).
struct timed_bytes { int64_t at_ms; std::string bytes; };
// Shared by the time hook and the tests, so it outlives a single test and has to be cleared before
// each use.
std::vector<timed_bytes> caller_later;
// Delivers every entry that is due, in list order, and removes it so that it arrives only once.
// erase gives the next entry, which is why the iterator moves on only in the other branch.
void caller_types(int64_t now) {
    for (auto it = caller_later.begin(); it != caller_later.end();) {
        if (now >= it->at_ms) {
            sim::line_receives(it->bytes);
            it = caller_later.erase(it);
        } else {
            ++it;
        }
    }
}

struct chat : console {
    void SetUp() override {
        console::SetUp();
        caller_later.clear();
        sim::on_time(caller_types);
    }
    // The hooks are dropped before the base class tears down, so none of them fires into a later
    // test. The line poll hook is set by one test only but is cleared here for all.
    void TearDown() override {
        sim::on_time(nullptr);
        sim::on_line_poll(nullptr);
        console::TearDown();
    }
    // The time is a point on the simulated clock, not a delay counted from this call.
    static void caller_sends_at(int64_t ms, std::string bytes) {
        caller_later.push_back({ms, std::move(bytes)});
    }
};

TEST_F(chat, colours_greeting_and_both_sides) {
    remote(true);
    sim::type("hi");
    sim::press(13);
    caller_sends_at(1000, "yo\x18");
    session::chat();
    // A colour is sent when the speaker changes, not for each character: green for the sysop,
    // white for the caller, and yellow once the chat is over. The closing Ctrl-X is not echoed.
    const std::string want = std::string(session::bright_green) + "\r\n\r\nHi, This Is Sam\r\n\x07\r\n" +
                             session::bright_green + "hi\r\n" + session::bright_white + "yo" +
                             session::bright_yellow;
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(state.chat_active, 0);
    EXPECT_EQ(state.wrap_col, 76);
}

TEST_F(chat, endings) {
    struct ending_case {
        const char* what;
        const char* sysop;       // typed locally at the start
        const char* caller;      // sent by the caller one second in
        bool ended_by_first;     // chat ended without the later Ctrl-X
    };
    // ESC from the caller ends the chat only as the last byte received, since with more behind it
    // it may begin an escape sequence. The literal in the last case is split because "\x1bab"
    // would read a and b as further hex digits.
    const ending_case cases[] = {
        {"sysop ESC", "ab\x1b", "", true},
        {"sysop Ctrl-X", "ab\x18", "", true},
        {"sysop Ctrl-K only ends the pass", "ab\x0b", "", false},
        {"caller Ctrl-X", "", "ab\x18", true},
        {"caller ESC as the last byte", "", "ab\x1b", true},
        {"caller ESC followed by more", "", "\x1b" "ab", false},
    };
    for (const ending_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::install();
        sim::install_serial_line();
        sim::on_time(caller_types);
        session::state = {};
        session::com = {};
        door_info.session_start = door_info.last_activity = platform::clock->now();
        remote(false);
        caller_later.clear();
        sim::type(c.sysop);
        if (*c.caller) caller_sends_at(1000, c.caller);
        // Every case therefore ends, and the elapsed time tells how: a caller's Ctrl-X at one
        // second leaves it far below 60,000 ms, while a chat that ignored the first input reaches
        // it.
        caller_sends_at(60'000, "\x18");      // ends a chat that went on
        session::chat();
        EXPECT_EQ(sim::elapsed_ms() < 60'000, c.ended_by_first);
        session::com_close();
    }
}

TEST_F(chat, sysop_escape_is_overridden_by_caller_bytes_in_the_same_pass) {
    remote(false);
    sim::press(27);
    // The caller's bytes arrive just after the sysop's ESC was taken.
    static bool sent_once;
    // Static so that the lambda can use it without a capture, and reset here because a static
    // keeps its value if the test is run again in the same process.
    sent_once = false;
    sim::on_line_poll([] {
        // The ESC has been taken once it is neither in the key queue nor in held_key. Sending "ok"
        // any earlier would not test bytes that arrive after it within the same pass.
        if (!sent_once && sim::keys_waiting() == 0 && session::state.held_key == 0) {
            sent_once = true;
            sim::line_receives("ok");
        }
    });
    caller_sends_at(5000, "\x18");
    session::chat();
    EXPECT_GE(sim::elapsed_ms(), 5000);        // went on until the caller's Ctrl-X
    EXPECT_NE(sent().find("ok"), std::string::npos);
}

TEST_F(chat, f10_in_chat_does_nothing_and_f5_opens_the_shell_then_chat_goes_on) {
    remote(false);
    sim::press(platform::key::f10);
    sim::press(platform::key::f5);
    sim::type("hi");
    sim::press(27);
    session::chat();
    EXPECT_EQ(sim::shell_runs(), 1);
    const std::string& out = sent();
    EXPECT_EQ(out.find("Hi, This Is"), out.rfind("Hi, This Is"));   // one greeting only
    size_t back = out.find("I'm Back!");
    ASSERT_NE(back, std::string::npos);
    // The search starts at the return from the shell, so it finds only text typed after it.
    EXPECT_NE(out.find("\r\nhi", back), std::string::npos);          // on a new line
}

TEST_F(chat, home_redraws_the_status_line_and_adds_nothing) {
    local();
    // Starts from the key help, so that finding the name in row 23 proves that Home redrew the
    // normal layout.
    session::status_line(2);
    sim::press(platform::key::home);
    sim::type("x");
    sim::press(27);
    session::chat();
    EXPECT_NE(row(23).find("JOHN Q SMITH"), std::string::npos);
    // A row holding exactly "x" shows that Home put no character of its own into the chat line.
    bool x_alone = false;
    for (int16_t r = 0; r < 23; ++r) x_alone = x_alone || trimmed_row(r) == "x";
    EXPECT_TRUE(x_alone);
}

TEST_F(chat, caller_escape_sequences_are_shown_visibly_and_echoed_raw) {
    remote(true);
    caller_sends_at(1000, "\x1b[31mred\x1b[2J\x1b[10;10H!\x18");
    session::chat();
    int16_t r = -1;
    for (int16_t i = 0; i < 23; ++i)
        if (row(i).find("red") != std::string::npos) r = i;
    ASSERT_GE(r, 0);
    // Locally each ESC appears as ^[ and the rest as plain text, so the clear and the cursor move
    // have no effect on the sysop's screen. The caller still gets the raw bytes back.
    EXPECT_EQ(trimmed_row(r), "^[[31mred^[[2J^[[10;10H!");
    size_t at = row(r).find("red");
    EXPECT_EQ(sim::attr_at(r, int16_t(at)), 0x0f);     // the caller's bright white, not red
    EXPECT_EQ(trimmed_row(2), "Hi, This Is Sam");      // nothing was cleared
    EXPECT_NE(sent().find("\x1b[31mred\x1b[2J"), std::string::npos);
}

TEST_F(chat, caller_function_key_bytes_are_ordinary_characters) {
    remote(false);
    // What xterm and the Linux console send for F5, F8 and F10.
    const std::string keys = "\x1b[15~\x1b[19~\x1b[21~\x1b[[E";
    sim::line_receives(keys);
    std::string got;
    // One call for each byte: every byte must come back unchanged as a single character, with no
    // sequence gathered into a sysop key.
    for (size_t i = 0; i < keys.size(); ++i) got += char(session::get_key());
    EXPECT_EQ(got, "\x1b[15~\x1b[19~\x1b[21~\x1b[[E");
    EXPECT_EQ(sim::shell_runs(), 0);
    EXPECT_EQ(state.status_layout, 0);
    // The same bytes inside a chat: their ESCs have more behind them and do not end it, so the
    // Ctrl-X does.
    caller_sends_at(1000, keys + "\x18");
    session::chat();
    EXPECT_EQ(sim::shell_runs(), 0);
    EXPECT_EQ(sent().find("Returning You"), std::string::npos);
}

}  // namespace
