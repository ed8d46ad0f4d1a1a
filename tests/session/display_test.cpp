// Tests of display files, the paging check and the key prompts.
#include "session/display.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/console.h"
#include "session/console.h"
#include "session/terminal.h"
#include "session_fixture.h"

namespace {

using namespace session_test;
using session::door_info;
using session::state;

// Answers prompts from the local keyboard: whenever more prompts stand in
// the local output than were answered, the next key of the queue is
// pressed. Runs on the simulated clock, so the key arrives while the prompt
// waits.
std::deque<int16_t> answers;
// Number of prompts that already got a key. It is compared with a count over the whole local
// output, so the two must be reset together.
size_t answered = 0;

// Counts from the start of the local output on each call instead of keeping a position, so an
// output that was cleared simply counts as zero prompts.
size_t prompts_shown() {
    const std::string& out = sim::local_output();
    size_t n = 0;
    // Each prompt has to contain exactly one of these fragments, exactly once. A prompt holding
    // both would count as two and use up two keys of the queue.
    for (std::string_view p : {std::string_view("MORE - "), std::string_view("To Continue")}) {
        for (size_t at = out.find(p); at != std::string::npos; at = out.find(p, at + 1)) ++n;
    }
    return n;
}

// Hook for the simulated clock; the time passed in is not used. It presses at most one key per
// call and only while a prompt is unanswered, so the keys of the queue go to the prompts in order.
// With an empty queue the prompt is left waiting.
void answer_prompts(int64_t) {
    if (answers.empty() || prompts_shown() <= answered) return;
    sim::press(answers.front());
    answers.pop_front();
    ++answered;
}

// The search resumes one character after each hit, so overlapping occurrences count separately.
size_t count_of(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

std::string numbered_lines(int n, const char* eol = "\r\n") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + eol;
    return s;
}

struct display : session_fixture {
    void SetUp() override {
        session_fixture::SetUp();
        answers.clear();
        answered = 0;
        // Installed last, after the queue and the counter are reset, so the hook cannot press a
        // key left over from an earlier test.
        sim::on_time(answer_prompts);
    }
    void TearDown() override {
        // Taken off before the base class cleans up, so that clock steps during the clean-up press
        // nothing.
        sim::on_time(nullptr);
        session_fixture::TearDown();
    }
    // Replaces the queue but leaves the counter alone. Call it before the prompt is due: a prompt
    // already standing unanswered would take the first key.
    static void answer(std::initializer_list<int16_t> keys) { answers.assign(keys); }
};

TEST_F(display, graphics_variant_only_with_ansi_and_only_when_present) {
    struct variant_case { bool ansi; bool graphics_file; const char* shown; };
    const variant_case cases[] = {
        {true, true, "graphics"}, {true, false, "plain"}, {false, true, "plain"}};
    remote();
    for (const variant_case& c : cases) {
        SCOPED_TRACE(std::string(c.ansi ? "ansi" : "plain caller") + (c.graphics_file ? ", G file" : ""));
        // The directory is shared by the three cases, so the G file of the first would otherwise
        // still be there in the second and be shown instead of the plain one.
        fs::remove(dir / "WELCOMEG");
        write_file(dir / "WELCOME", "plain\r\n");
        if (c.graphics_file) write_file(dir / "WELCOMEG", "graphics\r\n");
        // The second and third case expect the same word; without this the third would pass on the
        // output of the second.
        sim::clear_line_sent();
        door_info.ansi = c.ansi;
        session::show_file("WELCOME");
        EXPECT_NE(sent().find(c.shown), std::string::npos);
    }
}

// A file goes out a line at a time, not a byte at a time, and arrives
// whole; a long line without a line end in pieces of a few hundred bytes.
TEST_F(display, a_file_goes_out_a_line_a_write) {
    remote(false);
    door_info.page_length = 0;
    const std::string wide(1000, 'w');
    write_file(dir / "F", numbered_lines(10) + wide);
    // The counter runs on from whatever was sent before, so only the difference belongs to this
    // file.
    const int32_t before = sim::line_writes();
    session::show_file("F");
    EXPECT_EQ(sent(), "\r\n" + numbered_lines(10) + wide + "\r\n");
    // One write for the opening line end, ten for the numbered lines, four for the 1000 bytes
    // without a line end and one for the closing line end: 16 at most. Four writes for 1000 bytes
    // means pieces of 250 bytes or more on average.
    EXPECT_LE(sim::line_writes() - before, 1 + 10 + 4 + 1);
}

TEST_F(display, missing_file_shows_one_line_end) {
    remote(false);
    session::show_file("NOSUCH");
    // Only the opening line end goes out. A file that exists but shows no text gets the closing
    // one as well, as the trailer cases below expect.
    EXPECT_EQ(sent(), "\r\n");
}

TEST_F(display, page_of_23_line_ends_then_the_prompt) {
    remote(false);
    // Thirty lines make one full page and seven more, so one key is enough and a second prompt
    // would be an error.
    door_info.page_length = 23;
    write_file(dir / "LONG", numbered_lines(30));
    answer({'Y'});
    session::show_file("LONG");
    const std::string& out = sent();
    size_t prompt = out.find(session::more_prompt_plain);
    ASSERT_NE(prompt, std::string::npos);
    EXPECT_EQ(count_of(out.substr(0, prompt), "\r\n"), 1u + 23u);   // the opening line end, a page
    EXPECT_EQ(out.substr(prompt - 9, 9), "line 23\r\n");
    EXPECT_NE(out.find(std::string(session::more_prompt_plain) + [] {
        std::string e;
        for (int i = 0; i < 45; ++i) e += "\b \b";
        return e;
    }() + "line 24"), std::string::npos);
    EXPECT_NE(out.find("line 30"), std::string::npos);
    EXPECT_EQ(count_of(out, "MORE"), 1u);
}

TEST_F(display, ansi_prompt_and_eraser) {
    remote(true);
    door_info.page_length = 2;
    write_file(dir / "F", numbered_lines(3));
    answer({' '});
    session::show_file("F");
    EXPECT_NE(sent().find(std::string(session::more_prompt_ansi) + std::string(session::more_eraser_ansi) +
                          session::bright_yellow + "line 3"),
              std::string::npos);
}

TEST_F(display, answers_at_the_more_prompt) {
    // The last three fields are counts in the output. Despite its name, line1 counts the "Xfirst"
    // line, which shows how often the file was started.
    struct answer_case { const char* what; int16_t key; size_t line1, line10, prompts; };
    const answer_case cases[] = {
        {"N stops", 'n', 1, 0, 1},
        {"C runs on without prompts", 'c', 1, 1, 1},
        {"R shows the file again from its first byte", 'r', 2, 1, 3},
        {"Enter goes on", 13, 1, 1, 2},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.what);
        session::state = {};
        // Must go together with setting answered to zero below. With the old output still there,
        // its prompts would look unanswered and keys would be pressed before the new prompt came
        // up.
        sim::clear_local_output();
        remote(false);
        door_info.page_length = 4;
        write_file(dir / "F", "Xfirst\r\n" + numbered_lines(10));
        answers.clear();
        // The key under test answers the first prompt and seven times y the later ones. Three
        // prompts is the highest count expected, so the rest are spares that keep an extra prompt
        // from waiting for ever; the count then reports it.
        for (int i = 0; i < 8; ++i) answers.push_back(i == 0 ? c.key : 'y');
        answered = 0;
        session::show_file("F");
        EXPECT_EQ(count_of(sent(), "Xfirst"), c.line1);
        EXPECT_EQ(count_of(sent(), "line 10\r\n"), c.line10);
        EXPECT_EQ(count_of(sent(), "MORE"), c.prompts);
        session::com_close();
    }
}

TEST_F(display, ctrl_x_stops_even_after_c) {
    remote(false);
    door_info.page_length = 3;
    write_file(dir / "F", numbered_lines(40));
    answer({'C'});
    // The caller breaks off at the 20th line, well after the C.
    static int line_ends;
    // The counter is static so that the lambda can use it without a capture, and it therefore
    // keeps its value between runs unless it is set back here.
    line_ends = 0;
    sim::on_line_send([](uint8_t b) {
        // The opening line end is the first line feed, so the 21st closes the 20th line of the
        // file.
        if (b == '\n' && ++line_ends == 21) sim::line_receives("\x18");
    });
    session::show_file("F");
    sim::on_line_send(nullptr);
    EXPECT_EQ(count_of(sent(), "MORE"), 1u);
    // The two bounds are loose on purpose: they require the text before the break and rule out the
    // end of the file, but not how many lines still go out after the key arrives.
    EXPECT_NE(sent().find("line 19"), std::string::npos);
    EXPECT_EQ(sent().find("line 40"), std::string::npos);
}

TEST_F(display, brace_file_never_prompts_but_ctrl_x_stops_it) {
    remote(false);
    door_info.page_length = 3;
    // The brace is a mark for the display and not text, so it must be missing from the output. No
    // keys are queued, as no prompt is expected.
    write_file(dir / "F", "{" + numbered_lines(20));
    session::show_file("F");
    EXPECT_EQ(count_of(sent(), "MORE"), 0u);
    EXPECT_NE(sent().find("line 20"), std::string::npos);
    EXPECT_EQ(sent().find("{"), std::string::npos);

    sim::clear_line_sent();
    sim::line_receives("\x18");
    session::show_file("F");
    EXPECT_EQ(sent().find("line 2"), std::string::npos);
}

TEST_F(display, at_file_prompts_for_any_key_and_cannot_be_broken) {
    remote(false);
    door_info.page_length = 5;
    write_file(dir / "F", "@" + numbered_lines(12));
    sim::line_receives("\x18\x0b");
    answer({'x', 'x'});
    session::show_file("F");
    EXPECT_EQ(count_of(sent(), session::any_key_prompt_plain), 2u);
    EXPECT_EQ(count_of(sent(), "MORE"), 0u);
    EXPECT_NE(sent().find("line 12"), std::string::npos);
    EXPECT_EQ(sent().find("@"), std::string::npos);
}

TEST_F(display, page_length_zero_never_prompts) {
    remote(false);
    door_info.page_length = 0;
    write_file(dir / "F", numbered_lines(60));
    session::show_file("F");
    EXPECT_EQ(count_of(sent(), "MORE"), 0u);
    EXPECT_NE(sent().find("line 60"), std::string::npos);
}

// The 128-byte record art editors put at the end of a file, with the title
// in its fields so that a test sees whether any of it was shown.
std::string sauce_record() {
    std::string r = "SAUCE00";
    r += "Title of the art";
    // Everything behind the title is blanks, the number fields included. The record therefore does
    // not state how many comment lines stand before it, and the display must find the block in
    // these tests all the same.
    r.resize(128, ' ');
    return r;
}

// Builds 5 bytes of mark and 64 for each line: 69 bytes for one line, 133 for two. Each line is
// filled with its own letter, so leaked text shows which line it came from.
std::string comment_block(int lines) {
    std::string c = "COMNT";
    for (int i = 0; i < lines; ++i) c += std::string(64, char('a' + i));
    return c;
}

TEST_F(display, ctrl_z_ends_the_display_only_before_a_trailer) {
    struct trailer_case { const char* what; std::string file; std::string want; };
    const std::string sauce = sauce_record();
    // A trailer counts only if it is whole and reaches the last byte. One "x" behind the record
    // makes all of it text. So does a block cut to 40 bytes, which is 5 plus 35 where 5 plus 64
    // are needed; just the Ctrl-Z is then dropped. The first literal is split because \x takes
    // every hex digit that follows, and the "a" of "after" is one.
    const trailer_case cases[] = {
        {"Ctrl-Z mid file and at the end is skipped", "before\x1a" "after\x1a", "beforeafter"},
        {"record ends the display", "art\x1a" + sauce, "art"},
        {"comment block and record", "art\x1a" + comment_block(2) + sauce, "art"},
        {"an earlier Ctrl-Z is still skipped", "one\x1atwo\x1a" + sauce, "onetwo"},
        {"nothing but the trailer", "\x1a" + sauce, ""},
        {"record not at the very end", "art\x1a" + sauce + "x", "art" + sauce + "x"},
        {"comment lines cut short", "art\x1a" + comment_block(1).substr(0, 40) + sauce,
         "art" + comment_block(1).substr(0, 40) + sauce},
        {"record without its Ctrl-Z is text", "art" + sauce, "art" + sauce},
    };
    remote(false);
    door_info.page_length = 0;
    for (const trailer_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "F", c.file);
        sim::clear_line_sent();
        session::show_file("F");
        // The comparison is exact, so even the file with nothing but a trailer sends the opening
        // and the closing line end.
        EXPECT_EQ(sent(), "\r\n" + c.want + "\r\n");
    }
}

TEST_F(display, bare_line_feeds_go_out_as_cr_lf_on_both_sides) {
    struct eol_case { const char* what; const char* file; const char* want; };
    // A line feed that already has its carriage return must not get a second one. The first byte
    // of the file, and the first after a brace, have nothing before them and are the edge cases.
    const eol_case cases[] = {
        {"unix line ends", "one\ntwo\n", "one\r\ntwo\r\n"},
        {"mixed line ends", "one\r\ntwo\nthree\n\n", "one\r\ntwo\r\nthree\r\n\r\n"},
        {"line feed first", "\nart", "\r\nart"},
        {"after a brace", "{\nart", "\r\nart"},
        {"a lone carriage return stays", "one\rtwo", "one\rtwo"},
    };
    remote(false);
    door_info.page_length = 0;
    for (const eol_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "F", c.file);
        sim::clear_line_sent();
        session::show_file("F");
        EXPECT_EQ(sent(), std::string("\r\n") + c.want + "\r\n");
    }
    // The local screen gets the same: no staircase.
    session::com_close();
    local(false);
    // Puts the cursor at the top, so that the opening line end moves it to row 1, where the first
    // line of the file is then expected.
    session::clear_window();
    write_file(dir / "F", "one\ntwo\n");
    session::show_file("F");
    EXPECT_EQ(trimmed_row(1), "one");
    EXPECT_EQ(trimmed_row(2), "two");
}

TEST_F(display, unix_line_ends_page_like_dos_ones) {
    remote(false);
    door_info.page_length = 4;
    write_file(dir / "F", numbered_lines(6, "\n"));
    answer({'y'});
    session::show_file("F");
    size_t prompt = sent().find(session::more_prompt_plain);
    ASSERT_NE(prompt, std::string::npos);
    EXPECT_EQ(sent().substr(prompt - 8, 8), "line 4\r\n");
    EXPECT_NE(sent().find("line 6\r\n"), std::string::npos);
}

TEST_F(display, end_during_a_long_file_switches_the_status_line_without_stopping) {
    local();
    door_info.page_length = 0;
    session::status_line(0);
    write_file(dir / "F", numbered_lines(50));
    // Pressed before the display starts, so the key is found while the file is going out. With
    // page length 0 there is no prompt that could take it.
    sim::press(platform::key::end);
    session::show_file("F");
    EXPECT_NE(row(23).find("[F5] = Dos Shell"), std::string::npos);
    EXPECT_NE(sim::local_output().find("line 50"), std::string::npos);
}

// A screen of art as editors save it: colour and cursor sequences, block
// characters, every line end of one form, then Ctrl-Z, comments and the
// record. It is shown to its last line and no further, with CR LF line
// ends, and nothing reaches the status rows.
std::string art_screen(const char* eol) {
    std::string art = "\x1b[0m\x1b[2J";
    // The cursor sequence moves right by the row number, so the widest row, the 20th, takes 3 + 20
    // + 2 + 7 = 32 columns. No row wraps, and the line ends alone decide where the rows stand.
    for (int i = 1; i <= 20; ++i)
        art += "\x1b[1;3" + std::to_string(i % 8) + "m\xdb\xdb\xb0\x1b[" + std::to_string(i) +
               "C\xb1\xb2 row " + std::to_string(i) + eol;
    return art + "\x1b[0mthe last row" + eol + "\x1a" + comment_block(1) + sauce_record();
}

TEST_F(display, art_shows_to_its_last_line_and_not_its_trailer) {
    for (const char* eol : {"\r\n", "\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
        // Both passes run in one test, so what the first left in the session state must be gone
        // before the line is opened again.
        session::state = {};
        remote(true);
        door_info.page_length = 0;
        write_file(dir / "ART.ANS", art_screen(eol));
        session::show_file("ART.ANS");
        const std::string& out = sent();
        EXPECT_NE(out.find("the last row\r\n"), std::string::npos);
        EXPECT_EQ(out.find('\x1a'), std::string::npos);
        EXPECT_EQ(out.find("COMNT"), std::string::npos);
        EXPECT_EQ(out.find("SAUCE00"), std::string::npos);
        // Counts line feeds without a carriage return before them; one in the very first byte
        // counts too.
        size_t bare = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) ++bare;
        EXPECT_EQ(bare, 0u);
        EXPECT_EQ(count_of(out, "\r\n"), 23u);  // the art's 21 and the display's own two
        // The test never draws the status line, so any character in the last row would have come
        // from the art.
        EXPECT_EQ(row(24), std::string(80, ' '));
        session::com_close();
    }
}

TEST_F(display, real_art_files_end_before_their_trailer) {
    const fs::path art = fs::path(ZINTRA_SAMPLES) / "ansi";
    // The samples are optional, so a run without them reports a skip and checks nothing here.
    if (!fs::exists(art)) GTEST_SKIP() << "the sample art files are not beside the project: " << art;
    // A CR LF file and an LF-only one, each with a SAUCE record after its Ctrl-Z.
    for (const char* name : {"ansilove-bs-ansilove.ans", "enigma-WELCOME2.ANS"}) {
        SCOPED_TRACE(name);
        session::state = {};
        remote(true);
        door_info.page_length = 0;
        session::show_file((art / name).string());
        const std::string& out = sent();
        EXPECT_EQ(out.find('\x1a'), std::string::npos);
        EXPECT_EQ(out.find("SAUCE00"), std::string::npos);
        size_t bare = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) ++bare;
        EXPECT_EQ(bare, 0u);
        // Guards the checks above, which would all pass for a file that was not found: that sends
        // a single line end.
        EXPECT_GT(count_of(out, "\r\n"), 15u);
        EXPECT_EQ(row(24), std::string(80, ' '));    // nothing reached the status rows
        session::com_close();
    }
}

TEST_F(display, press_any_key_prompt_and_eraser) {
    remote(false);
    answer({'q'});
    session::press_any_key();
    std::string eraser;
    for (int i = 0; i < 28; ++i) eraser += "\b \b";
    // Compares the whole output: the prompt, 28 rounds that wipe it and no line end, so the cursor
    // is back where it started.
    EXPECT_EQ(sent(), std::string(session::any_key_prompt_plain) + eraser);
}

TEST_F(display, series_stops_at_the_first_missing_name) {
    remote(false);
    write_file(dir / "INFO", "info zero\r\n");
    write_file(dir / "INFO1", "info one\r\n");
    write_file(dir / "INFO3", "info three\r\n");
    // One key more than is needed. If INFO3 were shown in spite of the missing INFO2, its prompt
    // would get an answer and the checks would fail instead of the test waiting.
    answer({'x', 'x', 'x'});
    session::show_file_series("INFO");
    EXPECT_NE(sent().find("info zero"), std::string::npos);
    EXPECT_NE(sent().find("info one"), std::string::npos);
    EXPECT_EQ(sent().find("info three"), std::string::npos);
    EXPECT_EQ(count_of(sent(), session::any_key_prompt_plain), 2u);
    EXPECT_EQ(count_of(sent(), "\f"), 2u);

    sim::clear_line_sent();
    session::show_file_series("NOTHING");
    // A series whose first name is missing sends nothing at all, unlike show_file, which still
    // sends its line end.
    EXPECT_EQ(sent(), "");
}

}  // namespace
