// Tests of the session time limit and the inactivity limit on the
// simulated clock.
#include "session/time_limits.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "session/input.h"
#include "session_fixture.h"

namespace {

using namespace session_test;
using session::door_info;
using session::state;

// Moves the simulated clock to just before and just after a limit and checks what the caller is
// sent and whether the session ends. The limits are reached by calling the checks directly or
// through get_key and input_line. An ending arrives as an exception that exit_status_of turns into
// a status: 0 when the session ended, -1000 when the call came back. Minutes left come from
// session_start, minutes_left and time_credit, so a test that starts over must set these again
// together with state.
constexpr const char* warning = "\r\nYou Have Less Than 5 Minutes Left!\r\n\r\n";
constexpr const char* expired = "\r\n\r\nYour Time Has Expired!\r\n";

size_t count_of(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

struct time_limits : session_fixture {};

TEST_F(time_limits, ten_minutes_count_down_with_one_warning) {
    remote(false);
    door_info.minutes_left = 10;
    struct step { int64_t at_s; int16_t time_left; size_t warnings; };
    // Elapsed time counts in whole minutes: at 299 s four have passed and six are left, at 300 s
    // five are left and the warning goes out. Later steps expect the count to stay at 1.
    const step steps[] = {{299, 6, 0}, {300, 5, 1}, {301, 5, 1}, {420, 3, 1}, {599, 1, 1}};
    for (const step& s : steps) {
        // Step times are measured from the start, so the clock moves by the difference to what has
        // already elapsed.
        sim::advance_ms(s.at_s * 1000 - sim::elapsed_ms());
        session::check_time_left();
        EXPECT_EQ(state.time_left, s.time_left) << s.at_s;
        EXPECT_EQ(count_of(sent(), warning), s.warnings) << s.at_s;
    }
    // This reaches 600 s, where the tenth minute is used up.
    sim::advance_seconds(1);
    EXPECT_EQ(exit_status_of(session::check_time_left), 0);
    EXPECT_NE(sent().find(expired), std::string::npos);
}

TEST_F(time_limits, table_of_endings) {
    struct limit_case {
        const char* what;
        bool local;
        int16_t minutes_left, time_credit;
        int16_t down_presses;
        int64_t after_s;
        bool ends;
    };
    // Credit adds to the minutes: 5 and 15 make 20, or 1200 s, so 1199 s is still inside. The two
    // rows with 12 minutes bracket what a Down press costs: three use the time up, two do not.
    const limit_case cases[] = {
        {"no minutes: the first poll ends", false, 0, 0, 0, 0, true},
        {"credit 15 with 5 left: still on at 19:59", false, 5, 15, 0, 1199, false},
        {"credit 15 with 5 left: ends at 20:00", false, 5, 15, 0, 1200, true},
        {"three Down presses with 12 left", false, 12, 0, 3, 0, true},
        {"two Down presses with 12 left", false, 12, 0, 2, 0, false},
        {"local mode still expires", true, 1, 0, 0, 60, true},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each row clears the clock, the keyboard and the local output;
        // otherwise an expiry text left by an earlier row could satisfy the search below.
        sim::install();
        sim::install_serial_line();
        session::state = {};
        session::com = {};
        door_info.session_start = platform::clock->now();
        door_info.minutes_left = c.minutes_left;
        door_info.time_credit = c.time_credit;
        if (c.local) local(); else remote();
        sim::advance_seconds(c.after_s);
        for (int i = 0; i < c.down_presses; ++i) sim::press(platform::key::down);
        int32_t status = exit_status_of([&] {
            // One poll more than there are presses, so the time is also checked after the last
            // press has taken effect.
            for (int i = 0; i <= c.down_presses; ++i) (void)session::get_key();
        });
        EXPECT_EQ(status, c.ends ? 0 : -1000);
        if (c.ends) {
            EXPECT_NE(sim::local_output().find("Your Time Has Expired!"), std::string::npos);
        }
        // The port is closed before the next row overwrites session::com.
        session::com_close();
    }
}

TEST_F(time_limits, warning_waits_for_the_credit_and_never_shows_locally) {
    remote();
    door_info.minutes_left = 5;
    door_info.time_credit = 15;
    // At 899 s 14 whole minutes of 20 are gone and six remain; one second later five remain and
    // the warning is due.
    sim::advance_seconds(899);
    session::check_time_left();
    EXPECT_EQ(count_of(sent(), warning), 0u);
    sim::advance_seconds(1);
    session::check_time_left();
    EXPECT_EQ(count_of(sent(), warning), 1u);

    session::com_close();
    // Clearing state gives the local half a fresh start, so nothing kept from the remote half can
    // explain the missing warning.
    session::state = {};
    local();
    sim::clear_local_output();
    door_info.session_start = platform::clock->now();
    door_info.minutes_left = 5;
    door_info.time_credit = 0;
    sim::advance_seconds(60);
    session::check_time_left();
    EXPECT_EQ(state.time_left, 4);
    EXPECT_EQ(sim::local_output().find("Less Than 5"), std::string::npos);
}

TEST_F(time_limits, chat_time_is_given_back_in_whole_minutes) {
    remote();
    door_info.minutes_left = 10;
    session::chat_clock(1);
    state.chat_active = 1;
    // Seven whole minutes leave 3 of 10, low enough for the warning, yet the check stays silent
    // while chat_active is set. The odd 30 seconds are not credited.
    sim::advance_seconds(7 * 60 + 30);
    session::check_time_left();                // no limit during chat
    EXPECT_EQ(sent(), "");
    state.chat_active = 0;
    session::chat_clock(0);
    EXPECT_EQ(door_info.time_credit, 7);
    EXPECT_EQ(state.time_left, 10);            // 7:30 gone, 7 back: ten minutes left
}

TEST_F(time_limits, unanswered_prompt_ends_after_more_than_240_seconds) {
    remote(true);
    door_info.last_activity = platform::clock->now();
    sim::advance_seconds(240);
    session::check_inactivity();               // still waiting
    EXPECT_EQ(sent(), "");
    sim::advance_seconds(1);
    EXPECT_EQ(exit_status_of(session::check_inactivity), 0);
    // rfind with position 0 can match at the very start and nowhere else, so this tests how the
    // output begins and allows more text after it.
    EXPECT_EQ(sent().rfind("\x1b[0;1;31m\r\n\r\nNo Response In 4 Minutes!\r\n\x07\x1b[0;1;33m", 0), 0u);
}

TEST_F(time_limits, input_line_waits_240_seconds_and_ends_at_241) {
    remote(false);
    char field[4];
    session::fill_spaces(field, sizeof field);
    // No key is pressed, so input_line has to move the simulated clock itself until the inactivity
    // limit ends the session.
    EXPECT_EQ(exit_status_of([&] { session::input_line(field); }), 0);
    EXPECT_GE(sim::elapsed_ms(), 241'000);
    EXPECT_LT(sim::elapsed_ms(), 241'200 + 1100 + 2200);   // the pauses of the endings
    EXPECT_NE(sent().find("No Response In 4 Minutes!"), std::string::npos);
}

}  // namespace
