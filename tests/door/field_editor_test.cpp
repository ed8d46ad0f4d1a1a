// tests/door/field_editor_test.cpp - the masked field editor on the
// simulated screen: what the field, the screen and the cursor show after a
// sequence of keys, the validator's rejections, the dot echo, and the
// phone dialogue built on it.
#include "door/field_editor.h"

#include <gtest/gtest.h>

#include <string>

#include "door/caller_log.h"
#include "door/main_flow.h"
#include "door/phone_review.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"
#include "tests/door/door_fixture.h"

namespace {

// Feeds prepared keystrokes to door::edit_field and compares what comes back: the result, the
// field buffer, the screen row, the cursor, the speaker tones and the bytes sent down the line.
// Keys are queued before the editor is called, because the call returns only after an accepted
// Enter or the fifth rejection. The fixture puts the door in local ANSI mode, and the remote test
// switches that over and opens the simulated port itself. A derived fixture then runs the phone
// dialogue and the user-info screen on the same setup and reads the caller log back.
class field_editor : public door_test::door_fixture {
protected:
    void SetUp() override {
        door_fixture::SetUp();
        session::door_info.local_mode = 1;
        session::door_info.ansi = 1;
    }
};

// One run of the editor. want_result is the zero-based position at which Enter was accepted, so a
// complete phone number gives 13 and one accepted right after a corrected area code gives 5. It is
// -1 when the fifth rejection ends the edit.
struct edit_case {
    const char* what;
    const char* mask;
    int blanks;                     // the field's length, all spaces
    bool phone_validator;
    bool masked;
    const char* keys;
    int16_t want_result;
    const char* want_field;
    const char* want_row;           // the start of screen row 0
};

// A 9 takes a digit and the other characters are literals that the cursor skips. Digits therefore
// sit at positions 1-3, 5-7 and 9-12.
constexpr const char* phone = "(999)999-9999";

// Backspace steps over literals and blanks the digit before them. In "over the dash", 8135559
// fills up to position 9, the first backspace blanks the 9 and the second crosses the dash to
// blank position 7. The keys 44412 then give 554-4412, and the last two keys find the field full.
const edit_case edit_cases[] = {
    {"digits jump over the literals", phone, 13, true, false, "8135551212\r", 13,
     "(813)555-1212", "(813)555-1212 "},
    {"letters are ignored", phone, 13, true, false, "8a1b3Q555x12 12\r", 13, "(813)555-1212",
     "(813)555-1212 "},
    // Each rejection resumes at the first blank digit: the next digit lands
    // there.
    {"Enter after seven digits, then the rest", phone, 13, true, false, "8135551\r\r212\r", 13,
     "(813)555-1212", "(813)555-1212 "},
    {"five rejections keep the partial number", phone, 13, true, false, "8135551\r\r\r\r\r", -1,
     "(813)555-1   ", "(813)555-1    "},
    {"area code 000 resumes on its first digit", phone, 13, true, false, "0005551212\r813\r", 5,
     "(813)555-1212", "(813)555-1212 "},
    {"area code 999 likewise", phone, 13, true, false, "9995551212\r727\r", 5, "(727)555-1212",
     "(727)555-1212 "},
    {"backspace behind the last digit erases it", phone, 13, true, false, "8135551212\b3\r", 13,
     "(813)555-1213", "(813)555-1213 "},
    {"backspace passes over the parenthesis", phone, 13, true, false, "8135\b\b45551212\r", 13,
     "(814)555-1212", "(814)555-1212 "},
    {"backspace at the first position does nothing", phone, 13, true, false,
     "\b\b8135551212\r", 13, "(813)555-1212", "(813)555-1212 "},
    {"backspace over the dash", phone, 13, true, false, "8135559\b\b4441212\r", 13,
     "(813)554-4412", "(813)554-4412 "},
    {"a full field takes no more keys", phone, 13, true, false, "813555121299\r", 13,
     "(813)555-1212", "(813)555-1212 "},
    {"choice field: 2", "9", 1, false, false, "2\r", 1, "2", "2 "},
    {"choice field: Enter alone", "9", 1, false, false, "\r", 0, " ", "  "},
    {"choice field: a letter is ignored", "9", 1, false, false, "Y\r", 0, " ", "  "},
    {"password shows dots", "XXXXXXXXXXXX", 6, false, true, "SE CR!\r", 6, "SE CR!", "...... "},
    {"password longer than its mask", "XXXXXXXXXXXX", 15, false, true,
     "ABCDEFGHIJKLMNO\r", 12, "ABCDEFGHIJKL   ", "............   "},
    {"field without input positions takes only Enter", "()", 2, false, false, "12\r", -1, "()",
     "() "},
};

TEST_F(field_editor, keys_make_field_and_screen) {
    for (const edit_case& c : edit_cases) {
        // All cases share one test, so the machine is renewed for each one. The row comparison
        // below relies on the field starting at the left of row 0.
        reinstall();
        session::state = {};
        // The dot echo is switched by this flag and not by an argument of edit_field. Writing it
        // for plain cases too keeps a masked case from affecting the next one.
        door::state.masked_echo = c.masked ? 1 : 0;
        std::string field(size_t(c.blanks), ' ');
        // The keys must be enough to finish the edit. An editor left waiting for a key ends in
        // sim::exit_called, as the cursor test shows.
        sim::type(c.keys);
        int16_t got = door::edit_field(field.data(), c.mask, c.phone_validator ? door::check_phone
                                                                               : nullptr);
        // A field without input positions leaves its cursor at -1.
        EXPECT_EQ(got, c.want_result) << c.what;
        EXPECT_EQ(field, c.want_field) << c.what;
        std::string row = sim::row_text(0);
        // Only the beginning of the row is compared. The blanks at the end of want_row matter:
        // "...... " proves that exactly six dots were drawn for six characters.
        EXPECT_EQ(row.substr(0, std::string(c.want_row).size()), c.want_row) << c.what;
        // Ignored keys have to be consumed as well, otherwise they would answer whatever prompt
        // comes next.
        EXPECT_EQ(sim::keys_waiting(), 0u) << c.what;
        if (c.masked) {
            // This looks through the whole local output and not just the final screen, so letters
            // that were drawn and then covered by dots would still be found.
            EXPECT_EQ(sim::local_output().find("SE"), std::string::npos) << c.what;
        }
    }
}

TEST_F(field_editor, cursor_stands_where_the_next_key_goes) {
    // After the rejection of seven digits the cursor is on the first blank.
    std::string field(13, ' ');
    // Four Enters give four rejections. A fifth would end the edit with -1, so the editor is left
    // waiting with the partial number still on screen.
    sim::type("8135551\r\r\r\r");
    int16_t row = -1, col = -1;
    // The callback below captures nothing. It can name these pointers because they have static
    // storage, which row and col do not.
    static int16_t* r = &row;
    static int16_t* c = &col;
    // Catch the cursor when the editor waits for the key that never comes.
    sim::on_time([](int64_t) {
        // The negative start value marks "not caught yet", so only the first sighting after the
        // last key was taken is kept.
        if (*r < 0 && sim::keys_waiting() == 0) sim::cursor(*r, *c);
    });
    EXPECT_THROW(door::edit_field(field.data(), phone, door::check_phone), sim::exit_called);
    // The hook writes into this test's local variables, so it has to be removed before they go out
    // of scope.
    sim::on_time(nullptr);
    EXPECT_EQ(row, 0);
    // 813 fills positions 1-3, 555 fills 5-7 and the last 1 fills 9, which leaves 10 as the first
    // blank.
    EXPECT_EQ(col, 10);
}

TEST_F(field_editor, rejections_beep_on_the_speaker_when_the_page_bell_is_on) {
    session::door_info.page_bell = 1;
    std::string field(13, ' ');
    sim::type("8135551\r\r\r\r\r");
    EXPECT_EQ(door::edit_field(field.data(), phone, door::check_phone), -1);
    // Each of the five rejections sounds two tones, 1000 Hz and then 500 Hz, and the one that ends
    // the edit sounds them too.
    ASSERT_EQ(sim::tones().size(), 10u);
    EXPECT_EQ(sim::tones()[0].hz, 1000);
    EXPECT_EQ(sim::tones()[1].hz, 500);
    EXPECT_EQ(sim::tones()[1].ticks, 3);
    // The area-code rule refuses without a sound.
    reinstall();
    sim::type("1115551212\r813\r");
    // The first edit left its partial number in the buffer, so it is blanked again before the
    // second.
    field.assign(13, ' ');
    EXPECT_EQ(door::edit_field(field.data(), phone, door::check_phone), 5);
    EXPECT_TRUE(sim::tones().empty());
}

TEST_F(field_editor, remote_caller_sees_the_same_echo) {
    sim::install_serial_line();
    session::door_info.local_mode = 0;
    session::door_info.port_speed = 2400;
    ASSERT_EQ(session::com_open(1200, 0, 0), 0);
    std::string field(13, ' ');
    // The digits now arrive over the line and not from the keyboard, which is why the echo can be
    // checked in the bytes sent back.
    sim::line_receives("8135551212\r");
    EXPECT_EQ(door::edit_field(field.data(), phone, door::check_phone), 13);
    std::string back;
    // Each sequence moves the cursor one column left, so thirteen of them return it to the start
    // of the field.
    for (int i = 0; i < 13; ++i) back += "\x1b[1D";
    // White, the field with its literals, back to its start, the leading
    // parenthesis again, then each digit with the literals behind it.
    EXPECT_EQ(sim::line_sent(), "\x1b[0;1;37m(   )   -    " + back + "(813)555-1212\r\n");
    session::com_close();
}

// The result is a one-based position, with 0 for an acceptable number. For "(8 3)555-1212" the
// blank at index 2 gives 3. An area code of three equal digits gives 2, its first digit, while
// equal digits elsewhere pass, as in 555-5555.
TEST_F(field_editor, check_phone_positions) {
    struct {
        const char* field;
        int16_t want;
    } cases[] = {
        {"(813)555-1212", 0}, {"(813)555-121 ", 13}, {"(8 3)555-1212", 3},
        {"(000)555-1212", 2}, {"(222)555-1212", 2},  {"(813)555-5555", 0},
        {"x813)555-1212", 0},   // the literal positions are not looked at
    };
    for (const auto& c : cases) EXPECT_EQ(door::check_phone(c.field), c.want) << c.field;
}

class phone_review : public field_editor {
protected:
    // Log records are 73 bytes long, with the record number as NUL-terminated text at offset 22. A
    // missing log reads as "" and gives an empty list, which is what the cases without a change
    // expect.
    std::string logged() {
        std::string log = door_test::read_file(dir / "CALLER0"), out;
        for (size_t at = 0; at + 73 <= log.size(); at += 73)
            out += (out.empty() ? "" : " ") + log.substr(at + 22, log.find('\0', at + 22) - at - 22);
        return out;
    }
};

// The first key answers the choice of number, and the rest goes to the phone field. A home change
// logs 710 and a business change 711, while 3 or Enter alone changes and logs nothing. In the last
// case five rejections end the edit, and the partial number is what remains in home_phone.
TEST_F(phone_review, change_phone_by_answer) {
    struct {
        const char* keys;
        const char* home;
        const char* business;
        const char* log;
    } cases[] = {
        {"1\r7275550000\r", "(727)555-0000", "(813)555-3434", "710"},
        {"2\r7275550000\r", "(813)555-1212", "(727)555-0000", "711"},
        {"3\r", "(813)555-1212", "(813)555-3434", ""},
        {"\r", "(813)555-1212", "(813)555-3434", ""},
        {"1\r72755\r\r\r\r\r", "(727)55 -    ", "(813)555-3434", "710"},
    };
    for (const auto& c : cases) {
        reinstall();
        session::state = {};
        // The scratch directory outlives reinstall, so an old log would add its numbers to this
        // case's list.
        std::filesystem::remove(dir / "CALLER0");
        // Both numbers are set again because an earlier case may have changed either one.
        session::set_text(session::door_info.home_phone, "(813)555-1212");
        session::set_text(session::door_info.business_phone, "(813)555-3434");
        sim::type(c.keys);
        door::change_phone();
        EXPECT_EQ(session::text(session::door_info.home_phone), c.home) << c.keys;
        EXPECT_EQ(session::text(session::door_info.business_phone), c.business) << c.keys;
        EXPECT_EQ(logged(), c.log) << c.keys;
        EXPECT_EQ(sim::keys_waiting(), 0u) << c.keys;
    }
}

TEST_F(phone_review, user_info_lists_name_city_and_both_numbers) {
    session::set_text(session::door_info.first_name, "John");
    session::set_text(session::door_info.last_name, "Q");
    session::set_text(session::door_info.city, "TAMPA, FL");
    session::set_text(session::door_info.home_phone, "(813)555-1212");
    session::set_text(session::door_info.business_phone, "(813)555-3434");
    door::show_user_info();
    const char* want[] = {" Here is what we know about you so far:",
                          "",
                          " First name       : John",
                          " Last name        : Q",
                          " City and State   : TAMPA, FL",
                          "",
                          " 1. Home Phone     : (813)555-1212",
                          " 2. Business Phone : (813)555-3434"};
    for (int16_t r = 0; r < 8; ++r) {
        std::string row = sim::row_text(r);
        // On a blank row find_last_not_of returns npos, and adding 1 wraps to 0, so the whole row
        // is erased and matches "".
        row.erase(row.find_last_not_of(' ') + 1);
        EXPECT_EQ(row, want[r]) << "row " << r;
    }
    // Labels cyan, values bright white.
    EXPECT_EQ(sim::attr_at(2, 1) & 0x0f, 0x0b);
    // Column 20 holds the J of "John", and column 1 above holds the F of the label. The mask keeps
    // the foreground colour and drops the background bits.
    EXPECT_EQ(sim::attr_at(2, 20) & 0x0f, 0x0f);
}

}  // namespace
