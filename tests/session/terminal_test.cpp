// Tests of output to both screens against the screen model and the
// simulated line: colours, line ends, the bell, the window and the status
// rows, and the chat word wrap.
#include "session/terminal.h"

#include <gtest/gtest.h>

#include "session/console.h"
#include "session_fixture.h"

namespace {

using namespace session_test;
using session::door_info;
using session::state;

// Adds nothing to the fixture. It gives these tests a suite name of their own, which SetUp also
// puts into the scratch directory's path.
struct terminal : session_fixture {};

TEST_F(terminal, plain_caller_gets_no_colour_and_a_form_feed) {
    remote(false);
    // Emptied just before the call, so the two empty strings below show that the colour change
    // itself wrote nothing to either side.
    sim::clear_local_output();
    session::set_color(session::bright_red);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(sim::local_output(), "");
    session::clear_screen();
    EXPECT_EQ(sent(), "\f");
}

TEST_F(terminal, ansi_caller_gets_colour_and_clear_sequence) {
    remote(true);
    session::set_color(session::bright_cyan);
    session::clear_screen();
    // One sequence carries the whole colour: 0 resets, 1 is bold and 36 is cyan, so nothing of an
    // earlier colour remains.
    EXPECT_EQ(sent(), "\x1b[0;1;36m\x1b[2J");
    // 0x07 is light grey on black: the blanking does not take over the bright cyan set just
    // before.
    EXPECT_EQ(sim::attr_at(0, 0), 0x07);       // the window was blanked locally
}

TEST_F(terminal, door_print_sends_text_line_end_then_bell_to_the_caller_only) {
    remote();
    sim::clear_local_output();
    session::door_print("Hello", session::bell::ring, session::line_end::new_line);
    // The bell goes out after the line end, although its argument comes first.
    EXPECT_EQ(sent(), "Hello\r\n\x07");
    EXPECT_EQ(sim::local_output(), "Hello\r\n");
    EXPECT_EQ(sim::bells(), 0);
    EXPECT_EQ(trimmed_row(0), "Hello");
    int16_t r, c;
    sim::cursor(r, c);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c, 0);
}

TEST_F(terminal, local_mode_sends_nothing_and_beeps_nowhere) {
    local();
    session::door_print("Hello", session::bell::ring);
    session::set_color(session::bright_red);
    session::erase_back(2);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(sim::bells(), 0);
    EXPECT_TRUE(sim::tones().empty());
    // Five letters less the two erased leave three, so erase_back works on the local screen even
    // with no caller on the line.
    EXPECT_EQ(trimmed_row(0), "Hel");
}

TEST_F(terminal, new_lines_counts_every_line_end_and_zero_means_256) {
    remote();
    // Larger than the 257 line ends counted here, so the count never reaches the page length
    // during the test.
    door_info.page_length = 1000;
    session::new_lines(2);
    EXPECT_EQ(state.line_count, 2);
    EXPECT_EQ(sent(), "\r\n\r\n");
    state.line_count = 0;
    session::new_lines(0);
    EXPECT_EQ(state.line_count, 256);
    session::put_char('\n');
    // Only the line end before it counts: 256 + 1 = 257, and the x adds nothing.
    session::put_char('x');
    EXPECT_EQ(state.line_count, 257);
}

TEST_F(terminal, thirty_lines_scroll_the_window_only) {
    local();
    session::status_line(session::layout_normal);
    const std::string status23 = row(23), status24 = row(24);
    for (int i = 1; i <= 30; ++i) {
        session::door_print("line " + std::to_string(i), session::bell::none,
                            session::line_end::new_line);
    }
    EXPECT_EQ(row(23), status23);
    EXPECT_EQ(row(24), status24);
    // 30 lines and the empty line after the last: line 9 is now on row 0.
    EXPECT_EQ(trimmed_row(0), "line 9");
    EXPECT_EQ(trimmed_row(21), "line 30");
    EXPECT_EQ(trimmed_row(22), "");
}

TEST_F(terminal, cursor_moved_into_the_status_rows_lands_on_row_22) {
    local();
    session::status_line(session::layout_normal);
    const std::string status24 = row(24);
    // Text on row 0 makes the scroll visible: it is gone once the window has moved up by one line.
    session::door_print("top");
    session::video_set_cursor(24, 10);
    int16_t r, c;
    sim::cursor(r, c);
    EXPECT_EQ(r, 22);
    // The requested column 10 is dropped along with the row.
    EXPECT_EQ(c, 0);
    EXPECT_EQ(trimmed_row(0), "");             // scrolled by one line
    EXPECT_EQ(row(24), status24);
    session::video_scroll_up(0, 0, 24, 79, 0, 0x07);   // cut to the window
    EXPECT_EQ(row(24), status24);
    // While the status line is drawn, the rows are reachable.
    state.status_busy = 1;
    session::video_set_cursor(24, 10);
    sim::cursor(r, c);
    EXPECT_EQ(r, 24);
    EXPECT_EQ(c, 10);
}

TEST_F(terminal, clear_window_and_scroll_window) {
    local();
    session::door_print("one", session::bell::none, session::line_end::new_line);
    session::door_print("two");
    session::scroll_window();
    EXPECT_EQ(trimmed_row(0), "two");
    int16_t r, c;
    sim::cursor(r, c);
    // The cursor stood on row 1 behind "two"; scrolling puts it at the start of the window's last
    // row wherever it was.
    EXPECT_EQ(r, 22);
    EXPECT_EQ(c, 0);
    session::clear_window();
    EXPECT_EQ(trimmed_row(0), "");
    sim::cursor(r, c);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c, 0);
    // The result is 1 although 0 was passed, so it is not the new state of the cursor.
    EXPECT_EQ(session::show_cursor(0), 1);
    EXPECT_FALSE(sim::cursor_visible());
    session::show_cursor(1);
    EXPECT_TRUE(sim::cursor_visible());
}

// --- chat word wrap ---------------------------------------------------------

struct word_wrap : session_fixture {
    void SetUp() override {
        session_fixture::SetUp();
        // Must follow the base SetUp, which installs the serial line and resets the session state.
        // A caller without ANSI keeps colour sequences out of the exact comparisons of sent().
        remote(false);
        door_info.page_length = 100;
        state.wrap_col = session::chat_wrap_col;
    }
    static void type(std::string_view s) {
        // The cast through uint8_t keeps bytes above 0x7F positive where char is signed; widened
        // directly they would arrive as negative values.
        for (char c : s) session::wrap_put_char(int16_t(uint8_t(c)));
    }
};

TEST_F(word_wrap, eighty_letters_without_a_blank_move_the_77th_on) {
    std::string letters;
    for (int i = 0; i < 80; ++i) letters += char('a' + i % 26);
    type(letters);
    EXPECT_EQ(trimmed_row(0), letters.substr(0, 76));
    EXPECT_EQ(trimmed_row(1), letters.substr(76));
    EXPECT_EQ(sent(), letters.substr(0, 76) + "\r\n" + letters.substr(76));
    // 80 letters less the 76 on the first row leave 4. With no blank to break at, nothing is
    // erased and the 77th letter simply starts the next row.
    EXPECT_EQ(state.column, 4);
    EXPECT_EQ(state.line_count, 1);
}

TEST_F(word_wrap, a_word_crossing_the_wrap_column_moves_whole) {
    type(std::string(70, 'x') + " abc def");
    EXPECT_EQ(trimmed_row(0), std::string(70, 'x') + " abc");
    EXPECT_EQ(trimmed_row(1), "def");
    // 70 + " abc" + " d" fills 76 columns, so the e does not fit. The d already sent is wiped with
    // back space, blank, back space, and sent again at the start of the new line.
    EXPECT_EQ(sent(), std::string(70, 'x') + " abc d\b \b\r\ndef");
    EXPECT_EQ(state.column, 3);
}

TEST_F(word_wrap, a_blank_at_the_wrap_column_ends_the_line) {
    type(std::string(76, 'x') + " next");
    EXPECT_EQ(trimmed_row(0), std::string(76, 'x'));
    EXPECT_EQ(trimmed_row(1), "next");
    // The blank is the 77th character. The line end takes its place, so it is neither sent nor
    // carried to the next row.
    EXPECT_EQ(sent(), std::string(76, 'x') + "\r\nnext");
}

TEST_F(word_wrap, back_space_erases_and_does_nothing_at_column_zero) {
    type("\b");
    EXPECT_EQ(sent(), "");
    // 0x7F erases just as back space does. The literal is split because a hex escape takes in
    // every hex digit after it, and the c would become part of the number.
    type("ab\x7f" "c");
    EXPECT_EQ(trimmed_row(0), "ac");
    EXPECT_EQ(sent(), "ab\b \bc");
    type("\r");
    EXPECT_EQ(state.column, 0);
    EXPECT_EQ(sent(), "ab\b \bc\r\n");
    EXPECT_EQ(state.line_count, 1);
}

TEST_F(word_wrap, no_wrap_column_means_no_wrapping) {
    // Zero switches wrapping off and is not a limit at column 0, which even the first letter would
    // reach.
    state.wrap_col = 0;
    type("a b");
    EXPECT_EQ(sent(), "a b");
}

}  // namespace
