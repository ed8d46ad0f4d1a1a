// tests/door/password_test.cpp - the password challenge: right and wrong
// tries, the count of tries left, the passwords that can never match, and
// that the typed text never shows or reaches the log.
#include "door/password.h"

#include <gtest/gtest.h>

#include <string>

#include "door/main_flow.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "tests/door/door_fixture.h"

namespace {

// Puts the password challenge through right, wrong and impossible passwords and checks the
// verdict, the log and what was displayed. door::challenge_password returns 0 once a try matches
// and 1 after five wrong ones, and each wrong try adds a 712 record to the log of node 0. Keys are
// queued first, since the call keeps waiting for input until it has a verdict. Tests run in local
// mode unless they call go_remote, which puts a caller on the simulated line.
class challenge : public door_test::door_fixture {
protected:
    void SetUp() override {
        door_fixture::SetUp();
        session::door_info.local_mode = 1;
        session::door_info.ansi = 1;
    }
    // Every 712 record carries an empty text.
    void expect_empty_texts() {
        std::string log = door_test::read_file(dir / "CALLER0");
        for (size_t at = 0; at + 73 <= log.size(); at += 73) {
            EXPECT_EQ(log.substr(at + 17, 2), "DR");
            // The record's text starts at offset 39, so a NUL there means it is empty. With no log
            // file the loop does not run, which suits the cases that match at once.
            EXPECT_EQ(log[at + 39], '\0') << "record at " << at;
        }
    }
};

// want is the return value, 0 for a match and 1 for failure, and log lists one 712 for each wrong
// try.
struct try_case {
    const char* what;
    const char* password;
    const char* keys;       // a trailing "x" answers the closing key prompt
    uint8_t want;
    const char* log;
};

// Typed letters count as capitals, so "secret" matches a stored "SECRET" but can never match a
// stored "secret". The field takes 12 characters: of ABCDEFGHIJKLMN only ABCDEFGHIJKL is entered,
// which differs from the stored 14.
const try_case try_cases[] = {
    {"right at the first try", "SECRET", "SECRET\r", 0, ""},
    {"last character missing, then right", "SECRET", "SECRE\rSECRET\r", 0, "712"},
    {"right at the fifth try", "SECRET", "A\rB\rC\rD\rSECRET\r", 0, "712 712 712 712"},
    {"five wrong tries", "SECRET", "A\rB\rC\rD\rE\rx", 1, "712 712 712 712 712"},
    {"typed in lower case is still the right one", "SECRET", "secret\r", 0, ""},
    {"a stored lower-case password never matches", "secret",
     "secret\rsecret\rsecret\rsecret\rsecret\rx", 1, "712 712 712 712 712"},
    {"more than 12 characters never match", "ABCDEFGHIJKLMN",
     "ABCDEFGHIJKLMN\rABCDEFGHIJKLMN\rABCDEFGHIJKLMN\rABCDEFGHIJKLMN\rABCDEFGHIJKLMN\rx", 1,
     "712 712 712 712 712"},
    {"exactly 12 characters match", "ABCDEFGHIJKL", "ABCDEFGHIJKL\r", 0, ""},
    {"an empty password is matched by Enter", "", "\r", 0, ""},
};

TEST_F(challenge, tries) {
    for (const try_case& c : try_cases) {
        reinstall();
        // The directory survives reinstall, so the log of the previous case is removed to keep its
        // 712 records out of this one.
        std::filesystem::remove(dir / "CALLER0");
        session::set_text(session::door_info.password, c.password);
        sim::type(c.keys);
        EXPECT_EQ(door::challenge_password(), c.want) << c.what;
        EXPECT_EQ(logged(), c.log) << c.what;
        // A leftover "x" would mean that the closing key prompt never came after a failure.
        EXPECT_EQ(sim::keys_waiting(), 0u) << c.what;
        // The dot echo must be off again whichever way the challenge ends, or the next field
        // edited would show dots too.
        EXPECT_EQ(door::state.masked_echo, 0) << c.what;
        expect_empty_texts();
    }
}

TEST_F(challenge, counts_down_and_closes_with_the_failure_text) {
    session::set_text(session::door_info.password, "SECRET");
    sim::type("A\rB\rC\rD\rE\rx");
    EXPECT_EQ(door::challenge_password(), 1);
    const std::string& out = sim::local_output();
    size_t at = 0;
    // The count is printed after the try is used up, so it runs from 4 to 0, and the fifth failure
    // still announces 0 tries.
    for (int left = 4; left >= 0; --left) {
        std::string line = " Only " + std::to_string(left) + " tries left.\r\n";
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        EXPECT_NE(out.rfind("\r\n Wrong Password! ", found), std::string::npos);
        // Moving the start forward makes the lines appear in descending order, not merely
        // somewhere in the output.
        at = found + 1;
    }
    size_t sorry = out.find(" Sorry, you have failed verification.  You will not be granted");
    EXPECT_GT(sorry, at);
    EXPECT_NE(out.find(" full access to the board at this time.\r\n", sorry), std::string::npos);
}

TEST_F(challenge, typed_password_is_never_shown_anywhere) {
    go_remote();
    door_test::write_file(dir / "pstcal", "We called you back.\r\n");
    session::set_text(session::door_info.password, "HUSH");
    // This answers the key prompt that follows the pstcal screen, before the password is asked
    // for.
    sim::caller_types_after("To Continue", "x");
    // Two answers wait for the same prompt and are used in turn, the wrong one first. Both begin
    // with HUS, so one search string covers both tries.
    sim::caller_types_after("Password: ", "HUSK\r");
    sim::caller_types_after("Password: ", "HUSH\r");
    EXPECT_EQ(door::challenge_password(), 0);
    EXPECT_EQ(logged(), "712");
    const std::string& out = sim::local_output();
    EXPECT_NE(out.find("We called you back."), std::string::npos) << "the pstcal screen";
    EXPECT_NE(out.find(" Please enter Password: "), std::string::npos);
    EXPECT_NE(out.find("...."), std::string::npos);
    EXPECT_NE(sim::line_sent().find("...."), std::string::npos);
    EXPECT_EQ(out.find("HUS"), std::string::npos);
    EXPECT_EQ(sim::line_sent().find("HUS"), std::string::npos);
    // The finished screen is searched row by row, in addition to the raw output streams.
    for (int16_t r = 0; r < 25; ++r) EXPECT_EQ(sim::row_text(r).find("HUS"), std::string::npos);
    EXPECT_EQ(door_test::read_file(dir / "CALLER0").find("HUS"), std::string::npos);
}

TEST_F(challenge, carrier_loss_during_the_challenge_ends_the_run) {
    go_remote();
    session::set_text(session::door_info.password, "HUSH");
    // No answer is arranged, so the challenge is still waiting for input when the carrier falls.
    // The carrier hook installed by go_remote then ends the run with 157.
    sim::modem_drop_carrier_at(3000);
    int32_t status = -1;
    try {
        door::challenge_password();
    } catch (const sim::exit_called& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 157);
    EXPECT_NE(sim::local_output().find("Lost Carrier!"), std::string::npos);
}

}  // namespace
