// tests/door/main_flow_test.cpp - whole runs of the door on simulated
// hardware up to the closing banner: the security gate, the welcome screen,
// the banner and the hang-up rule, the carrier hook and the fatal exit.
#include "door/main_flow.h"

#include <gtest/gtest.h>

#include <string>

#include "door/caller_log.h"
#include "door/config.h"
#include "isam/state.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"
#include "tests/door/door_fixture.h"

namespace {

class main_flow : public door_test::door_fixture {
protected:
    void SetUp() override {
        door_fixture::SetUp();
        sim::install_modem();
    }
    // Runs the door to its end; the exit status.
    int32_t run_door(bool with_argument = true) {
        // Writable arrays, since argv takes char* and a string literal would not convert to it.
        // Without the argument argc is 1, and the door must find the configuration by itself.
        char prog[] = "zintra", cnf[] = "ZINTRA.CNF";
        char* argv[] = {prog, cnf, nullptr};
        try {
            door::run(with_argument ? 2 : 1, argv);
        } catch (const sim::exit_called& e) {
            return e.status;
        }
        // Reached only if the door returns instead of exiting. The -1 then also fails the caller's
        // status check.
        ADD_FAILURE() << "the run returned";
        return -1;
    }
    void set_up_bbs(const door_test::caller_setup& caller, const char* settings) {
        door_test::write_file(dir / "DOOR.SYS", door_test::door_sys(caller));
        door_test::write_file(dir / "ZINTRA.CNF", door_test::zintra_cnf("Test BBS", settings));
    }
    // The numbers of the caller-log records, in order.
    std::string logged() {
        std::string log = door_test::read_file(dir / "CALLER1"), out;
        // Records are 73 bytes, with the entry number as text from offset 22 up to a NUL. A file
        // of 146 bytes gives two entries, such as "700 231"; a last piece shorter than 73 bytes is
        // skipped.
        for (size_t at = 0; at + 73 <= log.size(); at += 73)
            out += (out.empty() ? "" : " ") + log.substr(at + 22, log.find('\0', at + 22) - at - 22);
        return out;
    }
    static bool has(const std::string& haystack, const std::string& needle) {
        return haystack.find(needle) != std::string::npos;
    }
};

// Compared byte for byte, colour sequences and bells included, so it matches only for a caller
// with ANSI on, which caller_setup has by default.
constexpr const char* refusal =
    "\x1b[0;1;31m\r\n Your security level is too high to require\a access to this door!\r\n\r\n\a";
constexpr const char* banner =
    "\x1b[0;1;36m\r\nZintra Door v1.2  \r\nCompile Date - 08/19/90\r\n";
constexpr const char* callback_notice = "\r\nPlease callback for further access.";

TEST_F(main_flow, caller_above_highest_level_is_turned_away_without_a_hang_up) {
    door_test::caller_setup caller;
    caller.port = "COM1:";
    caller.level = 51;
    // hang_up_at_end is set, and the gate clears it.
    set_up_bbs(caller, "813 50 40 10 20 ATDT 1 5 1 3 0");
    EXPECT_EQ(run_door(), 0);
    const std::string& sent = sim::line_sent();
    EXPECT_TRUE(has(sent, refusal)) << sent;
    EXPECT_TRUE(has(sent, banner)) << sent;
    EXPECT_TRUE(has(sent, "Returning to Test BBS."));
    EXPECT_LT(sent.find(refusal), sent.find(banner));
    EXPECT_LT(sent.find(banner), sent.find("Returning to Test BBS."));
    EXPECT_FALSE(has(sent, callback_notice));
    // The gate clears the running copy in door::state, not the value read from ZINTRA.CNF.
    EXPECT_EQ(door::config.hang_up_at_end, 1) << "the configuration stays as read";
    EXPECT_FALSE(has(sent, "Press [")) << "no welcome prompt for a refused caller";
    EXPECT_TRUE(has(sim::local_output(), "Your security level is too high"));
    EXPECT_TRUE(sim::line_dtr());
    EXPECT_EQ(sim::modem_hangups(), 0);
    EXPECT_EQ(logged(), "700");
    EXPECT_EQ(isam::fatal_stop.log, door::log_event);
    EXPECT_EQ(session::state.lost_carrier_handler, door::lost_carrier);
}

// Level 50 against a highest level of 50: only a level above the limit is refused, as 51 is in the
// test before.
TEST_F(main_flow, level_equal_to_highest_passes_the_gate) {
    door_test::caller_setup caller;
    caller.port = "COM1:";
    caller.level = 50;
    set_up_bbs(caller, "813 50 40 10 20 ATDT 1 5 0 3 0");
    door_test::write_file(dir / "welcome", "Welcome to the callback door.\r\n");
    sim::caller_types_after("To Continue", "x");
    EXPECT_EQ(run_door(false), 0) << "ZINTRA.CNF of the current directory";
    const std::string& sent = sim::line_sent();
    EXPECT_FALSE(has(sent, "too high"));
    EXPECT_TRUE(has(sent, "Welcome to the callback door."));
    EXPECT_TRUE(has(sent, "Press ["));
    EXPECT_FALSE(has(sent, "No Response")) << "the key answered the prompt";
    // The verification follows (here it finds no data files).
    EXPECT_EQ(logged().substr(0, 4), "700 ") << sent;
}

// The default port COM0: makes this a local caller, so the key comes from the simulated keyboard
// and waits there before the run starts.
TEST_F(main_flow, key_prompt_comes_without_a_welcome_file) {
    door_test::caller_setup caller;
    caller.level = 0;
    set_up_bbs(caller, "813 0");
    sim::press('x');
    EXPECT_EQ(run_door(), 0);
    EXPECT_TRUE(has(sim::local_output(), "To Continue"));
    EXPECT_FALSE(has(sim::local_output(), "No Response")) << "the key answered the prompt";
    EXPECT_EQ(sim::keys_waiting(), 0u);
    EXPECT_TRUE(sim::line_sent().empty()) << "local mode sends nothing";
}

TEST_F(main_flow, closing_banner_hangs_up_when_a_flag_asks_for_it) {
    struct {
        uint8_t long_distance, zone_call;
        int16_t hang_up_at_end;
        bool hang_up;
    } cases[] = {
        {0, 0, 0, false}, {1, 0, 0, true}, {0, 1, 0, true}, {0, 0, 1, true}, {1, 1, 1, true},
    };
    for (const auto& c : cases) {
        std::string what = "long_distance " + std::to_string(c.long_distance) + " zone_call " +
                           std::to_string(c.zone_call) + " hang_up_at_end " +
                           std::to_string(c.hang_up_at_end);
        // The framework sets up once for the whole test, so each row renews the machine and door
        // state itself; otherwise a hang-up in one row would still show in the next.
        TearDown();
        SetUp();
        go_remote();
        session::door_info.ansi = 1;
        session::set_text(session::door_info.bbs_name, "Test BBS");
        door::state.long_distance = c.long_distance;
        door::state.zone_call = c.zone_call;
        door::state.hang_up_at_end = uint8_t(c.hang_up_at_end);
        // Stays -1 if finish_door returns without exiting, which fails the status check below.
        int32_t status = -1;
        try {
            door::finish_door();
        } catch (const sim::exit_called& e) {
            status = e.status;
        }
        // The door's own hang-up is an ordinary end, not a lost call.
        EXPECT_EQ(status, 0) << what;
        const std::string& local = sim::local_output();
        EXPECT_TRUE(has(local, banner)) << what;
        // Both sides are compared as truth values, so the notice must be there when a flag is set
        // and absent when none is.
        EXPECT_EQ(has(local, std::string("\x1b[0;1;37m") + callback_notice + "\r\n"), c.hang_up)
            << what;
        EXPECT_EQ(sim::line_dtr(), !c.hang_up) << what;
        EXPECT_EQ(sim::modem_hangups(), c.hang_up ? 1 : 0) << what;
        if (c.hang_up) {
            EXPECT_LT(local.find(banner), local.find(callback_notice)) << what;
            // The notice must reach the caller's line too, so it has to be sent before the
            // connection is dropped.
            EXPECT_TRUE(has(sim::line_sent(), callback_notice)) << what;
        }
        EXPECT_TRUE(has(local, "Returning to Test BBS.")) << what;
    }
}

// No files are written here, so the configuration is missing. The message goes to standard output,
// and neither the screen, the line nor the log is touched.
TEST_F(main_flow, unreadable_configuration_ends_before_anything_else) {
    EXPECT_EQ(run_door(), 1);
    EXPECT_EQ(sim::stdout_text(), "\n\nCould Not Read ZINTRA.CNF\n");
    EXPECT_EQ(sim::local_output(), "");
    EXPECT_EQ(sim::line_sent(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "CALLER1"));
}

TEST_F(main_flow, lost_carrier_is_ignored_only_while_expected) {
    door_test::caller_setup caller;
    caller.port = "COM1:";
    set_up_bbs(caller, "813 50");
    // The carrier falls while the caller should be reading the welcome.
    sim::modem_drop_carrier_at(2000);
    // A lost call has its own exit status, 157, unlike the 0 of a hang-up made by the door.
    EXPECT_EQ(run_door(), 157);
    EXPECT_TRUE(has(sim::local_output(), "\x1b[0;1;33m\r\n\r\nLost Carrier!\r\n"));
    EXPECT_FALSE(has(sim::line_sent(), "Lost Carrier!"));
    EXPECT_FALSE(has(sim::local_output(), "Returning to"));

    door::state.carrier_loss_expected = 1;
    sim::clear_local_output();
    // If the flag were not honoured, this call would exit and the uncaught exception would fail
    // the test.
    door::lost_carrier();   // returns
    EXPECT_EQ(sim::local_output(), "");
}

TEST_F(main_flow, engine_fatal_stop_logs_and_ends_with_status_1) {
    door_test::caller_setup caller;
    caller.level = 51;
    set_up_bbs(caller, "813 50");
    // Even a run refused at the gate installs the log hook, so this short one is enough for the
    // engine's stop below to write to CALLER1.
    EXPECT_EQ(run_door(), 0);   // installs the hooks on the way
    sim::clear_local_output();
    isam::record_layer.isam_error_file = 5;
    int32_t status = -1;
    try {
        isam::fatal_error(isam::fatal::read_foreign_member);
    } catch (const sim::exit_called& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(logged(), "700 231");
    std::string log = door_test::read_file(dir / "CALLER1");
    // Two records of 73 bytes. The assertion stops the test here if the log is shorter, since
    // substr throws when it starts past the end.
    ASSERT_EQ(log.size(), 146u);
    EXPECT_EQ(log.substr(73 + 17, 2), "ER");
    // The file number set above appears as text. The NUL is part of the comparison, so "50" would
    // not pass for "5".
    EXPECT_EQ(log.substr(73 + 31, 2), std::string("5") + '\0');
    EXPECT_EQ(log.substr(73 + 39, 6), std::string("Fatal") + '\0');
    EXPECT_FALSE(has(sim::local_output(), "Returning to")) << "no farewell after a fatal stop";
}

}  // namespace
