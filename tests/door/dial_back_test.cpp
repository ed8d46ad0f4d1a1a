// tests/door/dial_back_test.cpp - the dial-back against the simulated
// modem: the dial string, the line states and their timing, the modem's
// answers, and the carrier loss the door brings about itself.
#include "door/dial_back.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/callback.h"
#include "door/config.h"
#include "door/main_flow.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "tests/door/door_fixture.h"

namespace {

class dial_back : public door_test::door_fixture {
protected:
    void SetUp() override {
        door_fixture::SetUp();
        go_remote();
        door::config.dial_prefix = "ATDT";
        door::config.local_area_code = "813";
        door::config.dial_attempts = 3;
        door::choose_number("(813)555-1212");
        // As the verification sets it around the dial-back.
        door::state.carrier_loss_expected = 1;
    }
    // A fresh machine and modem in the middle of a test.
    void fresh() {
        TearDown();
        SetUp();
    }
    static int dials() {
        int n = 0;
        for (const std::string& c : sim::modem_commands()) n += c.rfind("ATDT", 0) == 0;
        return n;
    }
};

TEST(dial_string, by_area_code_and_zone) {
    struct {
        const char* local_area_code;
        const char* number;
        uint8_t zone_call;
        const char* want;
    } cases[] = {
        {"813", "(813)555-1212", 0, "ATDT5551212\r"},
        {"813", "(813)555-1212", 1, "ATDT15551212\r"},
        {"813", "(727)555-1212", 0, "ATDT17275551212\r"},
        {"813", "(727)555-1212", 1, "ATDT15551212\r"},
        {"(813)", "(813)555-1212", 0, "ATDT18135551212\r"},   // never the local code
        // Only digits reach the modem, whatever the BBS stored.
        {"813", "(813)5;5-12A2", 0, "ATDT55122\r"},
        {"813", "(8;3)555-1212", 0, "ATDT1835551212\r"},
        {"813", "(813)55", 0, "ATDT55\r"},
    };
    for (const auto& c : cases) {
        door::config = {};
        door::config.dial_prefix = "ATDT";
        door::config.local_area_code = c.local_area_code;
        door::state = {};
        door::state.zone_call = c.zone_call;
        door::choose_number(c.number);
        EXPECT_EQ(door::dial_string(), c.want) << c.number << " zone " << int(c.zone_call);
    }
}

TEST(find_text, folds_letters_only) {
    EXPECT_EQ(door::find_text("CONNECT", "\r\nconnect 14400\r\n"), 3);
    EXPECT_EQ(door::find_text("CONNECT", "CONNECT"), 1);
    EXPECT_EQ(door::find_text("NO", "no carrier"), 1);
    EXPECT_EQ(door::find_text("BUSY", ""), 0);
    EXPECT_EQ(door::find_text("", "BUSY"), 0);
    EXPECT_EQ(door::find_text("VOICES", "VOICE"), 0);
    EXPECT_EQ(door::find_text("[", "{"), 0);
    EXPECT_EQ(door::find_text("X", std::string(300, 'a') + "X"), 0) << "texts end at 255";
}

TEST_F(dial_back, local_mode_succeeds_at_once) {
    session::door_info.local_mode = 1;
    EXPECT_EQ(door::dial_back(), 1);
    EXPECT_EQ(sim::line_sent(), "");
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(sim::elapsed_ms(), 0);
}

TEST_F(dial_back, modem_answers) {
    struct {
        const char* what;
        bool carrier;
        const char* result;
        uint8_t want;
        const char* log;
        int dials;
    } cases[] = {
        {"connect in lower case", true, "connect 14400", 1, "706 707", 1},
        {"busy", true, "BUSY", 0, "706 714", 1},
        {"voice", true, "VOICE", 0, "706 715", 1},
        {"carrier without a result", true, "", 0, "706", 1},
        // A failure result ends its attempt only: the next dial connects.
        {"no carrier", false, "NO CARRIER", 1, "706 707", 2},
        {"no answer", false, "NO ANSWER", 1, "706 707", 2},
    };
    for (const auto& c : cases) {
        fresh();
        sim::modem_answer(200, c.carrier, c.result);
        sim::modem_answer(200, true, "CONNECT 2400");
        EXPECT_EQ(door::dial_back(), c.want) << c.what;
        EXPECT_EQ(logged(), c.log) << c.what;
        EXPECT_EQ(dials(), c.dials) << c.what;
    }
}

TEST_F(dial_back, a_dial_still_going_after_1080_polls_is_cancelled_and_dialled_again) {
    sim::modem_answer(2000, false, "NO CARRIER");
    sim::modem_answer(10, true, "CONNECT 9600");
    EXPECT_EQ(door::dial_back(), 1);
    EXPECT_EQ(dials(), 2);
    EXPECT_EQ(logged(), "706 707");
    // About 5.4 seconds of hanging up, 1080 ticks of waiting (59.3 s), the
    // cancel answered at once, and the second dial's 10 ticks.
    EXPECT_GT(sim::elapsed_ms(), 64'000);
    EXPECT_LT(sim::elapsed_ms(), 67'000);
    // The cancel went to the modem in the middle of its dial: the first
    // dial never got to its own answer.
    EXPECT_EQ(sim::modem_connects(), 1);
}

TEST_F(dial_back, all_attempts_without_carrier_fail_quietly) {
    door::config.dial_attempts = 2;
    EXPECT_EQ(door::dial_back(), 0);
    EXPECT_EQ(dials(), 2);
    EXPECT_EQ(logged(), "706");
    EXPECT_TRUE(sim::line_dtr()) << "DTR stays high after a failed dial-back";
}

TEST_F(dial_back, zero_attempts_drop_and_restore_the_line_without_dialling) {
    door::config.dial_attempts = 0;
    EXPECT_EQ(door::dial_back(), 0);
    EXPECT_EQ(sim::modem_commands(), (std::vector<std::string>{"ATH1", "ATH0", "ATV1", "ATH0"}));
    EXPECT_EQ(logged(), "706");
    EXPECT_TRUE(sim::line_dtr());
    EXPECT_EQ(sim::modem_hangups(), 1);
    // The dial string is for the sysop's eyes only, shown as it is sent:
    // its carriage return and no line feed of its own.
    const std::string local = sim::local_output();
    EXPECT_NE(local.find("ATDT5551212\r"), std::string::npos);
    EXPECT_EQ(local.find("ATDT5551212\r\n"), std::string::npos);
    EXPECT_EQ(sim::line_sent().find("ATDT"), std::string::npos);
}

TEST_F(dial_back, ringing_line_is_cleared_before_the_number_is_dialled) {
    // The ring starts once the door has put the line back on hook.
    sim::on_time([](int64_t ms) {
        static bool rung = false;
        if (ms < 1000) rung = false;
        if (!rung && ms >= 4700) {
            rung = true;
            sim::modem_ring();
        }
    });
    sim::modem_answer(100, true, "CONNECT");
    EXPECT_EQ(door::dial_back(), 1);
    sim::on_time(nullptr);
    EXPECT_EQ(sim::modem_commands(),
              (std::vector<std::string>{"ATH1", "ATH0", "ATV1", "ATH1", "ATH0", "AT", "ATDT5551212"}));
}

TEST_F(dial_back, dtr_is_low_for_about_four_seconds) {
    static int64_t low_at, high_at;
    low_at = high_at = -1;
    sim::on_time([](int64_t ms) {
        if (low_at < 0 && !sim::line_dtr()) low_at = ms;
        if (low_at >= 0 && high_at < 0 && sim::line_dtr()) high_at = ms;
    });
    sim::modem_answer(100, true, "CONNECT");
    EXPECT_EQ(door::dial_back(), 1);
    sim::on_time(nullptr);
    ASSERT_GE(low_at, 0);
    ASSERT_GT(high_at, low_at);
    EXPECT_GT(high_at - low_at, 3'900);
    EXPECT_LT(high_at - low_at, 4'700);
    EXPECT_TRUE(sim::line_dtr());
}

TEST_F(dial_back, connect_delay_waits_before_the_answer_is_read) {
    door::config.connect_delay = 3;
    sim::modem_answer(100, true, "CONNECT");
    EXPECT_EQ(door::dial_back(), 1);
    int64_t with_delay = sim::elapsed_ms();
    fresh();
    sim::modem_answer(100, true, "CONNECT");
    EXPECT_EQ(door::dial_back(), 1);
    EXPECT_NEAR(double(with_delay - sim::elapsed_ms()), 54 * 1000 / 18.2065, 120);
}

TEST_F(dial_back, the_door_s_own_carrier_drop_does_not_end_the_run) {
    sim::modem_answer(100, true, "CONNECT");
    EXPECT_EQ(door::dial_back(), 1) << "the drop of step one was ignored";
    // Without the flag the same drop ends the run as a lost call.
    fresh();
    door::state.carrier_loss_expected = 0;
    sim::modem_answer(100, true, "CONNECT");
    try {
        door::dial_back();
        ADD_FAILURE() << "returned";
    } catch (const sim::exit_called& e) {
        EXPECT_EQ(e.status, 157);
    }
}

}  // namespace
