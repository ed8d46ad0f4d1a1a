// The screen model: what the door's output does to the 80x25 grid, read
// through the simulated console as the other tests read it.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/sim.h"

namespace {

// Each test puts a fresh simulated machine in place, sends text and escape sequences through
// platform::console, then reads the 80x25 grid, the cursor and the bell count back through the
// sim:: calls. sim::install() has to come first, since the expected cells and attributes count on
// a blank grey screen with the cursor home. Positions inside sequences start at 1, while the sim::
// calls and set_cursor start at 0. A row is read back at its full width, so padded() fills the
// expected text with blanks to 80 columns.
std::string padded(std::string s) {
    s.resize(80, ' ');
    return s;
}

void write(std::string_view s) { platform::console->write(s); }

TEST(screen_model, starts_blank_grey_on_black_with_the_cursor_home) {
    sim::install();
    for (int16_t r : {int16_t(0), int16_t(12), int16_t(24)}) EXPECT_EQ(sim::row_text(r), padded(""));
    EXPECT_EQ(sim::attr_at(0, 0), 0x07);
    // -1 is no valid position, so the zeros expected below can only come from sim::cursor.
    int16_t row = -1, col = -1;
    sim::cursor(row, col);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
    EXPECT_TRUE(sim::cursor_visible());
}

struct colour_case {
    const char* seq;
    // The low four bits are the foreground (8 is bright), the next three the background, 0x80 is
    // blink. Sequences number colours differently from the attribute, with red and blue swapped:
    // 44;33;1 is blue ground 1 and brown 6 plus bright 8, so 0x1E.
    uint8_t attr;
};
constexpr colour_case colour_cases[] = {
    {"\x1b[0;1;31m", 0x0C},  {"\x1b[0;1;32m", 0x0A}, {"\x1b[0;1;33m", 0x0E},
    {"\x1b[0;1;36m", 0x0B},  {"\x1b[0;1;37m", 0x0F}, {"\x1b[0;30;47m", 0x70},
    {"\x1b[30;47;5m", 0xF0}, {"\x1b[0;34m", 0x01},   {"\x1b[0;1;35m", 0x0D},
    {"\x1b[0m", 0x07},       {"\x1b[m", 0x07},       {"\x1b[44;33;1m", 0x1E},
};

TEST(screen_model, colour_sequences_give_pc_attributes) {
    for (const colour_case& c : colour_cases) {
        // A new machine for each case puts the X at 0,0 and lets sequences without a leading 0
        // start from 0x07, not from the case before.
        sim::install();
        write(std::string(c.seq) + "X");
        // seq + 1 skips the escape byte, so a failure message prints the sequence as text and does
        // not recolour the terminal.
        EXPECT_EQ(sim::char_at(0, 0), 'X') << "sequence shown: " << c.seq + 1;
        EXPECT_EQ(int(sim::attr_at(0, 0)), int(c.attr)) << c.seq + 1;
        EXPECT_EQ(sim::blink_at(0, 0), (c.attr & 0x80) != 0) << c.seq + 1;
    }
}

TEST(screen_model, blink_stays_until_reset_and_cells_keep_their_own) {
    sim::install();
    // The second sequence has no 0 and only adds blink to black on grey; the 0 in the third one
    // ends it before the 2 is written.
    write("\x1b[0;30;47m1\x1b[30;47;5m:\x1b[0;30;47m2");
    EXPECT_FALSE(sim::blink_at(0, 0));
    EXPECT_TRUE(sim::blink_at(0, 1));
    EXPECT_FALSE(sim::blink_at(0, 2));
    EXPECT_EQ(sim::attr_at(0, 2), 0x70);
}

TEST(screen_model, teletype_controls_cursor_back_and_erase_to_end_of_line) {
    sim::install();
    // The cursor goes from column 6 back to 3, so X replaces the d and the cursor rests on column
    // 4, where the erase below begins.
    write("abcdef\x1b[3DX");
    EXPECT_EQ(sim::row_text(0), padded("abcXef"));
    write("\x1b[K");
    EXPECT_EQ(sim::row_text(0), padded("abcX"));
    // From column 4 the two back spaces go to 2 without erasing, the blank replaces the c, and the
    // last one returns to 2. The X in column 3 is left alone.
    write("\b\b \b");   // back space, blank, back space
    EXPECT_EQ(sim::row_text(0), padded("ab X"));
    int16_t row, col;
    sim::cursor(row, col);
    EXPECT_EQ(col, 2);
    write("\r\x1b[5D\bZ\r\nnext\a");   // never left of column 0
    EXPECT_EQ(sim::row_text(0), padded("Zb X"));
    EXPECT_EQ(sim::row_text(1), padded("next"));
    EXPECT_EQ(sim::bells(), 1);
    EXPECT_EQ(sim::char_at(1, 4), ' ');   // the bell is no character
}

TEST(screen_model, positions_and_clear_screen) {
    sim::install();
    // Row 5, column 10 of the sequence is cell 4,9 here; H without numbers means the home
    // position.
    write("\x1b[5;10Hx\x1b[Hy");
    EXPECT_EQ(sim::char_at(4, 9), 'x');
    EXPECT_EQ(sim::char_at(0, 0), 'y');
    // The y left the cursor in column 1, so the zeros below show that clearing also homes it.
    write("\x1b[1;33m\x1b[2J");
    EXPECT_EQ(sim::row_text(4), padded(""));
    int16_t row, col;
    sim::cursor(row, col);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
}

TEST(screen_model, writing_past_column_79_wraps_to_the_next_line) {
    sim::install();
    // The b still fits in column 79; the c is the first character to wrap.
    write(std::string(79, 'a') + "bc");
    EXPECT_EQ(sim::row_text(0), std::string(79, 'a') + "b");
    EXPECT_EQ(sim::row_text(1), padded("c"));
}

// The door's window is rows 0-22; rows 23-24 hold the status line and only
// absolute positioning reaches them.
TEST(screen_model, the_window_scrolls_alone_and_the_status_rows_stay) {
    sim::install();
    platform::console->open(22);
    platform::console->set_cursor(23, 0);
    write("\x1b[0;30;47mstatus one\r\nstatus two");
    platform::console->set_cursor(0, 0);
    write("\x1b[0;1;33m");
    for (int i = 1; i <= 30; ++i) write("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(sim::row_text(23), padded("status one"));
    EXPECT_EQ(sim::row_text(24), padded("status two"));
    EXPECT_EQ(sim::attr_at(23, 0), 0x70);
    EXPECT_EQ(sim::row_text(0), padded("line 9"));
    EXPECT_EQ(sim::row_text(21), padded("line 30"));
    EXPECT_EQ(sim::row_text(22), padded(""));
    EXPECT_EQ(sim::attr_at(22, 0), 0x07);   // lines scrolled in are grey
    int16_t row, col;
    sim::cursor(row, col);
    EXPECT_EQ(row, 22);

    // Sequences stay in the window: a position below it scrolls the window
    // and lands on its last row; clearing the screen clears the window.
    write("\x1b[25;1Hlow\x1b[2J");
    EXPECT_EQ(sim::row_text(21), padded(""));
    EXPECT_EQ(sim::row_text(23), padded("status one"));
    write("\x1b[25;40Hlow");
    // The column is not kept when the position lies below the window: low starts in column 0, not
    // in column 39.
    EXPECT_EQ(sim::row_text(22), padded("low"));
    EXPECT_EQ(sim::row_text(24), padded("status two"));

    // A region set by a sequence stays inside the window.
    write("\x1b[1;25r\x1b[23;1Hbottom\r\n");
    // The line end on row 22 moves bottom up to row 21. Had the region really reached row 25, the
    // cursor would have gone on to row 23 without a scroll.
    EXPECT_EQ(sim::row_text(21), padded("bottom"));
    EXPECT_EQ(sim::row_text(23), padded("status one"));
}

TEST(screen_model, scroll_up_and_keep_attribute_writes) {
    sim::install();
    write("one\r\ntwo\r\nthree");
    // The rectangle is top, left, bottom, right with both ends included; the last argument is the
    // attribute of the blanked cells.
    platform::console->scroll_up({0, 0, 2, 79}, 1, 0x07);
    EXPECT_EQ(sim::row_text(0), padded("two"));
    EXPECT_EQ(sim::row_text(1), padded("three"));
    EXPECT_EQ(sim::row_text(2), padded(""));
    platform::console->scroll_up({0, 0, 1, 79}, 0, 0x70);   // 0 blanks it
    EXPECT_EQ(sim::row_text(0), padded(""));
    EXPECT_EQ(sim::attr_at(1, 79), 0x70);

    platform::console->set_cursor(1, 5);
    // The cell keeps the 0x70 from the blanking above, although the current writing colour is
    // still grey on black.
    platform::console->put_keep_attr('Q');
    EXPECT_EQ(sim::char_at(1, 5), 'Q');
    EXPECT_EQ(sim::attr_at(1, 5), 0x70);
    int16_t row, col;
    sim::cursor(row, col);
    EXPECT_EQ(col, 5);   // the cursor does not move
    platform::console->show_cursor(false);
    EXPECT_FALSE(sim::cursor_visible());
}

TEST(screen_model, cp437_bytes_are_kept_and_unknown_sequences_swallowed) {
    sim::install();
    // Codes such as 0x18 and 0x01 are glyphs in CP437 and take a cell each, unlike the back space,
    // line end and bell.
    write("\xc9\xcd\xbb\x18\x19\x01\x7f");
    EXPECT_EQ(sim::row_text(0).substr(0, 7), "\xc9\xcd\xbb\x18\x19\x01\x7f");
    // Each sequence must vanish up to and including its final letter, or A and B would not stand
    // side by side from column 0.
    write("\r\n\x1b[6n\x1b[?7h\x1b[=3hA\x1b[12;34;56;78zB");
    EXPECT_EQ(sim::row_text(1), padded("AB"));
}

TEST(screen_model, an_absent_console_shows_nothing_and_gives_no_keys) {
    sim::install();
    sim::set_console_present(false);
    EXPECT_FALSE(platform::console->present());
    write("hidden");
    sim::press('x');
    EXPECT_EQ(sim::row_text(0), padded(""));
    EXPECT_FALSE(platform::console->key_waiting());
    // 0 is also what an empty queue gives, so a caller needs no special case for a missing
    // console.
    EXPECT_EQ(platform::console->read_key(), 0);
}

}  // namespace
