// Tests of the way out: exit statuses, the farewell and its pause, the line
// left as the door had it.
#include "session/exit.h"

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace {

using namespace session_test;
using session::door_info;

// The suite has the name of the function under test, so calls need the session:: prefix: inside a
// test the bare name means this struct.
struct exit_door : session_fixture {};

TEST_F(exit_door, statuses_are_the_low_eight_bits) {
    // -99 becomes 256 - 99 = 157, the form in which a parent process sees it.
    struct { int16_t code; int32_t status; } cases[] = {{0, 0}, {1, 1}, {-99, 157}};
    for (auto c : cases) {
        session::state = {};
        local();
        EXPECT_EQ(exit_status_of([&] { session::exit_door(c.code); }), c.status) << c.code;
    }
}

TEST_F(exit_door, quiet_exit_shows_nothing_and_waits_for_nothing) {
    remote();
    sim::clear_local_output();
    // 157 is the status of code -99 in the table above.
    EXPECT_EQ(exit_status_of([] { session::exit_door(session::quiet_exit); }), 157);
    EXPECT_EQ(sim::local_output(), "");
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(sim::elapsed_ms(), 0);
    EXPECT_TRUE(sim::line_dtr());
}

TEST_F(exit_door, remote_farewell_pauses_two_seconds_and_keeps_the_call_up) {
    remote(true);
    EXPECT_EQ(exit_status_of([] { session::exit_door(0); }), 0);
    EXPECT_EQ(sent(), "\x1b[0;1;33m\r\n\r\nReturning to Test BBS.\r\n");
    // The range leaves room for a wait counted in clock ticks of about 55 ms.
    EXPECT_GE(sim::elapsed_ms(), 1900);
    EXPECT_LE(sim::elapsed_ms(), 2200);
    EXPECT_FALSE(sim::line_open());
    // DTR stays high although the port is closed; dropping it would hang up the caller.
    EXPECT_TRUE(sim::line_dtr());
    EXPECT_TRUE(sim::dcd());
    EXPECT_FALSE(session::state.hook_installed);
}

TEST_F(exit_door, local_farewell_ends_at_once) {
    local(true);
    EXPECT_EQ(exit_status_of([] { session::exit_door(0); }), 0);
    EXPECT_EQ(sim::elapsed_ms(), 0);
    EXPECT_NE(sim::local_output().find("Returning to Test BBS.\r\n"), std::string::npos);
    EXPECT_EQ(sent(), "");
}

TEST_F(exit_door, dtr_dropped_by_the_door_stays_low) {
    remote();
    session::set_dtr(0);
    EXPECT_EQ(exit_status_of([] { session::exit_door(0); }), 0);
    EXPECT_FALSE(sim::line_dtr());
}

TEST_F(exit_door, farewell_never_stops_at_a_page_prompt) {
    remote(false);
    // The farewell has three line ends, so a page of one line would bring up the prompt if paging
    // were still on.
    door_info.page_length = 1;
    session::state.more_enabled = 1;
    session::state.display_mode = 1;
    EXPECT_EQ(exit_status_of([] { session::exit_door(0); }), 0);
    EXPECT_EQ(sent().find("MORE"), std::string::npos);
    // Without ANSI the colour sequence is missing too, and the text starts at its first line end.
    EXPECT_EQ(sent(), "\r\n\r\nReturning to Test BBS.\r\n");
}

}  // namespace
