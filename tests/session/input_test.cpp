// Tests of the merged key stream and the line editor.
#include "session/input.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/console.h"
#include "session/terminal.h"
#include "session_fixture.h"

namespace {

using namespace session_test;
using session::door_info;
using session::state;

struct input : session_fixture {
    void SetUp() override {
        session_fixture::SetUp();
        door_info.page_length = 100;
    }
};

// The loop's tail closes the port, reinstalls the simulator and clears state and com, so a key
// left over from one row cannot answer the next.
TEST_F(input, get_key_merges_both_sides) {
    struct key_case {
        const char* what;
        const char* caller;      // bytes from the caller
        int16_t local;           // a local key, 0 none
        bool chat;
        int16_t want;
    };
    const key_case cases[] = {
        {"caller's letter as capital", "y", 0, false, 'Y'},
        {"chat keeps lower case", "y", 0, true, 'y'},
        {"local letter as capital", "", 'q', false, 'Q'},
        {"local letter in chat", "", 'q', true, 'q'},
        {"caller's byte before the local key", "a", 'b', false, 'A'},
        {"a caller's 0 byte is nothing", "", 0, false, 0},
        {"local F1 is used up", "", platform::key::f1, false, 0},
        {"local 255 goes to the sysop handler", "", 255, false, 0},
        {"Ctrl-F10 is handed back", "", platform::key::ctrl_f10, false, 359},
        {"nothing waiting", "", 0, false, 0},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.what);
        remote();
        state.chat_active = c.chat ? 1 : 0;
        // This row is picked out by its text, because an empty literal would deliver no byte at
        // all, while the one-byte string_view delivers the 0. Whoever rewords the row in the table
        // must reword it here too.
        if (std::strcmp(c.what, "a caller's 0 byte is nothing") == 0)
            sim::line_receives(std::string_view("\0", 1));
        else
            sim::line_receives(c.caller);
        if (c.local) sim::press(c.local);
        EXPECT_EQ(session::get_key(), c.want);
        session::com_close();
        sim::install();
        sim::install_serial_line();
        session::state = {};
        session::com = {};
    }
}

TEST_F(input, local_key_waits_while_caller_bytes_are_there) {
    remote();
    sim::line_receives("ab");
    sim::press('z');
    EXPECT_EQ(session::get_key(), 'A');
    EXPECT_EQ(session::get_key(), 'B');
    EXPECT_EQ(session::get_key(), 'Z');
}

TEST_F(input, empty_poll_sleeps_about_a_tick) {
    local();
    EXPECT_EQ(session::get_key(), 0);
    // One tick is 1000 / 18.2065, about 54.9 ms, so the bounds allow one tick and rule out none or
    // two.
    EXPECT_GE(sim::elapsed_ms(), 50);
    EXPECT_LE(sim::elapsed_ms(), 60);
}

TEST_F(input, peek_key_looks_without_taking) {
    remote();
    sim::press(platform::key::f5);
    sim::line_receives("x");
    EXPECT_EQ(session::peek_key(), 0);          // a local key without a character hides the caller
    EXPECT_EQ(session::take_local_key(), platform::key::f5);
    EXPECT_EQ(session::peek_key(), 'x');
    // A local key that has a character hides the waiting 'x' too, and read_key hands it over in
    // lower case, where get_key outside chat would make it a capital.
    sim::press('k');
    EXPECT_EQ(session::peek_key(), 'k');
    EXPECT_EQ(session::read_key(), 'k');
}

struct line_case {
    const char* what;
    int16_t size;             // fill_spaces size
    std::vector<int16_t> keys;
    const char* result;
    const char* sent;         // what the caller saw (no ANSI), "" unchecked
    const char* prefill = nullptr;   // the field as the caller prepared it, else blanks
};

// For a, b, back space and Enter the caller sees AB, then a step back, a blank over the B and
// another step back, then the line end; the field keeps A.
TEST_F(input, input_line_cases) {
    const line_case cases[] = {
        {"one-character field takes one", 2, {'a', 'b', 13}, "A", "A\r\n"},
        {"back space at the start does nothing", 4, {8, 'x', 13}, "X", "X\r\n"},
        {"back space after A and B", 4, {'a', 'b', 8, 13}, "A", "AB\b \b\r\n"},
        {"Enter on an empty field", 4, {13}, "", "\r\n"},
        {"trailing blanks vanish", 6, {'a', ' ', ' ', 13}, "A", ""},
        {"DEL, controls and function keys are ignored", 6,
         {'a', 127, 1, platform::key::f1, platform::key::ctrl_f10, 'b', 13}, "AB", "AB\r\n"},
        {"the field is overwritten from its start", 6, {'q', 13}, "QXYZ", "", "WXYZ "},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.what);
        remote(false);
        char field[16];
        session::fill_spaces(field, c.size);
        // The size counts the closing 0, so 4 gives three blanks. input_line gets no size, just
        // the pointer, so the text already in the field has to tell it the length.
        EXPECT_EQ(std::strlen(field), size_t(c.size - 1));
        // The prepared text is five characters, as long as the blanks it replaces. The q lands on
        // W, the rest stays and the trailing blank is cut, which leaves QXYZ.
        if (c.prefill) std::strcpy(field, c.prefill);
        for (int16_t k : c.keys) sim::press(k);
        session::input_line(field);
        EXPECT_STREQ(field, c.result);
        if (*c.sent) {
            EXPECT_EQ(sent(), c.sent);
        }
        session::com_close();
    }
}

TEST_F(input, return_from_shell_or_chat_ends_the_field_as_enter) {
    for (int16_t key : {platform::key::f5, platform::key::f10}) {
        SCOPED_TRACE(key);
        sim::install();
        sim::install_serial_line();
        session::state = {};
        session::com = {};
        sim::set_env("COMSPEC", "/bin/sh");
        local();
        // No 13 follows the two letters: coming back from F5 or F10 has to end the field by
        // itself.
        sim::type("ab");
        sim::press(key);
        if (key == platform::key::f10) sim::press(27);   // the sysop ends the chat
        char field[8];
        session::fill_spaces(field, sizeof field);
        session::input_line(field);
        EXPECT_STREQ(field, "AB");
    }
}

TEST_F(input, end_redraws_the_status_line_and_typing_goes_on_in_white) {
    remote(true);
    sim::press('a');
    sim::press(platform::key::end);
    sim::press('b');
    sim::press(13);
    char field[8];
    session::fill_spaces(field, sizeof field);
    session::input_line(field);
    EXPECT_STREQ(field, "AB");
    // White goes out before A and again before B, because End comes between them. The exact match
    // also shows that nothing of the redrawn status line is sent to the caller.
    EXPECT_EQ(sent(), std::string(session::bright_white) + "A" + session::bright_white + "B\r\n");
    EXPECT_NE(row(23).find("[F5] = Dos Shell"), std::string::npos);
}

TEST_F(input, trim_right) {
    // Blanks alone and an empty text both end up empty, so trimming has to stop at the first
    // character.
    char a[] = "ab  ", b[] = "   ", c[] = "";
    EXPECT_STREQ(session::trim_right(a), "ab");
    EXPECT_STREQ(session::trim_right(b), "");
    EXPECT_STREQ(session::trim_right(c), "");
}

}  // namespace
