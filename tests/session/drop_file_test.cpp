// Tests of DOOR.SYS and TRUXDOS.DAT reading and of the start-up sequence.
#include "session/drop_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <vector>

#include "session/door_info.h"
#include "session_fixture.h"

namespace {

using namespace session_test;
using session::door_info;
using session::text;

// A complete 52-line DOOR.SYS; cases change lines of it or cut it short.
std::vector<std::string> base_lines() {
    return {
        "COM2:", "2400", "8", "3", "N", "Y", "N", "Y", "Y", "JOHN Q SMITH",
        "Springfield, IL", "217 555-1212", "217 555-3434", "SECRET", "30", "12", "12/20/26",
        "3600", "60", "GR", "23", "N", "1,2,3", "1", "12/31/27", "5", "Z", "3", "7", "100",
        "500", "01/01/70", "bbs", "gen", "Sam Sysop", "Johnny", "00:30", "Y", "N", "Y",
        "7", "15", "12/01/26", "JOHN", "JOHN", "99", "2", "10", "20", "comment", "4", "8",
    };
}

// One file to read and what must be in door_info afterwards. The defaults describe the complete
// file, so a case need state only what differs.
struct drop_case {
    const char* what;
    // The keys must lie between 1 and 52, because door_sys uses them as an index without a check.
    std::map<int, std::string> lines;      // 1-based line -> text
    size_t keep = 52;                      // lines written
    bool dummylok = true;                  // DUMMYLOK.DAT in main_dir
    uint8_t pcboard = 0;
    // Run after the file was read; it looks at the global door_info.
    std::function<void()> check;
};

// Changes are made first and the file is cut afterwards, so a change to a line beyond keep has no
// effect. The last line written gets its line end too.
std::string door_sys(const drop_case& c, const char* eol) {
    std::vector<std::string> lines = base_lines();
    for (const auto& [n, t] : c.lines) lines[size_t(n - 1)] = t;
    std::string out;
    for (size_t i = 0; i < c.keep && i < lines.size(); ++i) out += lines[i] + eol;
    return out;
}

// clang-format off
const std::vector<drop_case>& drop_cases() {
    // Built on the first call and then shared. The checks capture nothing, so the same table
    // serves all three kinds of line end.
    static const std::vector<drop_case> cases = {
        {"the whole file", {}, 52, true, 0, [] {
             EXPECT_EQ(door_info.local_mode, 0);
             // Ports count from zero: COM2 is index 1.
             EXPECT_EQ(door_info.com_port, 1);
             EXPECT_EQ(door_info.baud, 2400);
             EXPECT_EQ(door_info.data_bits, 8);
             EXPECT_EQ(door_info.node, 3);
             EXPECT_EQ(door_info.port_speed, 2400);      // N copies the baud rate
             EXPECT_EQ(door_info.screen_on, 1);
             EXPECT_EQ(door_info.printer_on, 0);
             EXPECT_EQ(door_info.page_bell, 1);
             EXPECT_EQ(door_info.caller_alarm, 1);
             EXPECT_EQ(text(door_info.user_name), "JOHN Q SMITH");
             EXPECT_EQ(text(door_info.first_name), "John");
             // The last name is the second word of the caller's name, not the final one, so "JOHN
             // Q SMITH" gives "Q". Both parts are put into capital and small letters while
             // user_name stays as written.
             EXPECT_EQ(text(door_info.last_name), "Q");
             EXPECT_EQ(text(door_info.city), "Springfield, IL");
             EXPECT_EQ(text(door_info.home_phone), "217 555-1212");
             EXPECT_EQ(text(door_info.business_phone), "217 555-3434");
             EXPECT_EQ(text(door_info.password), "SECRET");
             EXPECT_EQ(door_info.security_level, 30);
             EXPECT_EQ(door_info.times_on, 12);
             EXPECT_EQ(text(door_info.last_call_date), "12/20/26");
             EXPECT_EQ(door_info.minutes_left, 60);
             EXPECT_EQ(door_info.ansi, 1);
             EXPECT_EQ(door_info.page_length, 23);
             EXPECT_EQ(door_info.expert, 0);
             EXPECT_EQ(text(door_info.expiration_date), "12/31/27");
             EXPECT_EQ(door_info.record_number, 5);
             EXPECT_EQ(door_info.uploads, 3);
             EXPECT_EQ(door_info.downloads, 7);
             EXPECT_EQ(door_info.download_k_today, 100);
             EXPECT_EQ(door_info.download_k_max, 500);
             EXPECT_EQ(text(door_info.birth_date), "01/01/70");
             EXPECT_EQ(text(door_info.main_dir), "bbs");
             EXPECT_EQ(text(door_info.gen_dir), "gen");
             // Only the first word of "Sam Sysop" is kept.
             EXPECT_EQ(text(door_info.sysop_name), "Sam");
             EXPECT_EQ(text(door_info.alias), "Johnny");
             // This text and new_files_date keep a line feed at their end, whichever line end the
             // file uses, while the other texts have theirs removed. Code that prints or compares
             // these two must allow for it.
             EXPECT_EQ(text(door_info.event_time), "00:30\n");
             EXPECT_EQ(door_info.default_color, 7);
             EXPECT_EQ(door_info.time_credit, 15);
             EXPECT_EQ(text(door_info.new_files_date), "12/01/26\n");
             EXPECT_EQ(door_info.files_max, 99);
             EXPECT_EQ(door_info.files_today, 2);
             EXPECT_EQ(door_info.upload_k_total, 10);
             EXPECT_EQ(door_info.download_k_total, 20);
             EXPECT_EQ(door_info.doors_opened, 4);
             EXPECT_EQ(door_info.messages_left, 8);
         }},
        {"COM0: is local mode", {{1, "COM0:"}}, 52, true, 0, [] {
             EXPECT_EQ(door_info.local_mode, 1);
             // Index 0 would also be COM1, so the port alone does not tell a local session;
             // local_mode has to be looked at first.
             EXPECT_EQ(door_info.com_port, 0);
         }},
        {"COM10: is port index 9", {{1, "COM10:"}}, 52, true, 0, [] {
             EXPECT_EQ(door_info.local_mode, 0);
             // The port number may have two digits; reading one digit would give index 0.
             EXPECT_EQ(door_info.com_port, 9);
         }},
        {"line 5 Y locks at 19200", {{5, "Y"}, {2, "38400"}}, 52, true, 0,
         [] { EXPECT_EQ(door_info.port_speed, 19200); }},
        {"line 5 38400", {{5, "38400"}, {2, "1200"}}, 52, true, 0, [] {
             EXPECT_EQ(door_info.port_speed, 38400);
             EXPECT_EQ(door_info.baud, 1200);
         }},
        {"rates above 16 bits", {{2, "115200"}, {5, "230400"}}, 52, true, 0, [] {
             // Cut to 16 bits, 115200 would become 49664 and 230400 would become 33792, so these
             // fields need a wider type.
             EXPECT_EQ(door_info.baud, 115200u);
             EXPECT_EQ(door_info.port_speed, 230400u);
         }},
        {"line 5 N copies 57600", {{2, "57600"}, {5, "N"}}, 52, true, 0,
         [] { EXPECT_EQ(door_info.port_speed, 57600u); }},
        {"line 20 gr", {{20, "gr"}}, 52, true, 0, [] { EXPECT_EQ(door_info.ansi, 0); }},
        {"line 20 GRAPHICS", {{20, "GRAPHICS"}}, 52, true, 0, [] { EXPECT_EQ(door_info.ansi, 0); }},
        {"lower-case y is no", {{6, "y"}, {8, "y"}, {22, "y"}}, 52, true, 0, [] {
             // Only the capital letter switches a field on; anything else counts as no.
             EXPECT_EQ(door_info.screen_on, 0);
             EXPECT_EQ(door_info.page_bell, 0);
             EXPECT_EQ(door_info.expert, 0);
         }},
        {"upper-case Y is yes", {{7, "Y"}, {22, "Y"}}, 52, true, 0, [] {
             EXPECT_EQ(door_info.printer_on, 1);
             EXPECT_EQ(door_info.expert, 1);
         }},
        {"one-word name", {{10, "CHER"}}, 52, true, 0, [] {
             EXPECT_EQ(text(door_info.first_name), "Cher");
             // With a single word there is no last name, and the field is left empty instead of
             // repeating the first.
             EXPECT_EQ(text(door_info.last_name), "");
         }},
        {"mary jones", {{10, "mary jones"}}, 52, true, 0, [] {
             EXPECT_EQ(text(door_info.user_name), "mary jones");
             EXPECT_EQ(text(door_info.first_name), "Mary");
             EXPECT_EQ(text(door_info.last_name), "Jones");
         }},
        {"a name longer than 32 is cut, the next line stays",
         {{10, "ABCDEFGHIJ KLMNOPQRSTUVWXYZ ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}, 52, true, 0, [] {
             EXPECT_EQ(text(door_info.user_name), "ABCDEFGHIJ KLMNOPQRSTUVWXYZ ABCD");
             EXPECT_EQ(text(door_info.city), "Springfield, IL");
         }},
        {"conference list of 97", {{23, std::string(97, '9')}, {24, "1"}, {25, "06/06/28"}}, 52,
         true, 0, [] {
             EXPECT_EQ(text(door_info.expiration_date), "06/06/28");
             EXPECT_EQ(door_info.record_number, 5);
         }},
        {"conference list of 98", {{23, std::string(98, '9')}, {25, "06/06/28"}}, 52, true, 0,
         [] { EXPECT_EQ(text(door_info.expiration_date), "06/06/28"); }},
        {"conference list of 300", {{23, std::string(300, '9')}, {25, "06/06/28"}}, 52, true, 0,
         [] {
             EXPECT_EQ(text(door_info.expiration_date), "06/06/28");
             // The last line of the file still lands in its own field, so the long list put
             // nothing after it out of step.
             EXPECT_EQ(door_info.messages_left, 8);
         }},
        {"35 lines, no DUMMYLOK.DAT: node 0", {}, 35, false, 0, [] {
             EXPECT_EQ(door_info.node, 0);
             EXPECT_EQ(text(door_info.sysop_name), "Sam");
             EXPECT_EQ(text(door_info.alias), "");
             EXPECT_EQ(door_info.default_color, 14);
         }},
        {"35 lines with DUMMYLOK.DAT: node kept", {}, 35, true, 0,
         [] { EXPECT_EQ(door_info.node, 3); }},
        {"35 lines, pcboard: no test", {}, 35, false, 1, [] { EXPECT_EQ(door_info.node, 3); }},
        {"line 40 N: node 0", {{40, "N"}}, 52, true, 0, [] { EXPECT_EQ(door_info.node, 0); }},
        {"line 40 Y without DUMMYLOK.DAT: node kept", {{40, "Y"}}, 52, false, 0,
         [] { EXPECT_EQ(door_info.node, 3); }},
        {"ends after line 41", {}, 41, false, 0, [] {
             EXPECT_EQ(door_info.default_color, 7);
             EXPECT_EQ(door_info.time_credit, 0);
             EXPECT_EQ(door_info.node, 3);          // the tail was present
         }},
        {"ends after line 38: no tail, node test made", {}, 38, false, 0, [] {
             EXPECT_EQ(text(door_info.alias), "Johnny");
             EXPECT_EQ(door_info.node, 0);
         }},
        // Boards that leave the texts they do not keep blank.
        {"blank phones, password and conferences",
         {{12, ""}, {13, ""}, {14, ""}, {23, ""}, {24, ""}, {25, ""}}, 52, true, 0, [] {
             EXPECT_EQ(text(door_info.user_name), "JOHN Q SMITH");
             EXPECT_EQ(text(door_info.home_phone), "");
             EXPECT_EQ(text(door_info.password), "");
             EXPECT_EQ(door_info.security_level, 30);
             EXPECT_EQ(door_info.minutes_left, 60);
             EXPECT_EQ(door_info.ansi, 1);
             EXPECT_EQ(door_info.page_length, 23);
         }},
        // Numbers beyond a field's range are held at its limits.
        {"levels beyond 16 bits", {{15, "99999"}, {19, "-99999"}, {21, "65546"}}, 52, true, 0, [] {
             EXPECT_EQ(door_info.security_level, 32767);
             EXPECT_EQ(door_info.minutes_left, -32768);
             // Wrapping to 16 bits would turn 65546 into 10, a believable page length, so the
             // mistake would go unnoticed. The value is held at the upper limit instead.
             EXPECT_EQ(door_info.page_length, 32767);
         }},
        {"counts beyond 32 bits", {{16, "99999999999"}, {28, "-4294967297"}}, 52, true, 0, [] {
             EXPECT_EQ(door_info.times_on, 2147483647);
             // Wrapped to 32 bits the number would be -1. The limit is written as a subtraction
             // because 2147483648 does not fit an int, so it cannot be written as one negated int
             // literal.
             EXPECT_EQ(door_info.uploads, -2147483647 - 1);
         }},
        {"a word where a number stands shifts the fields behind it",
         {{15, "LEVEL"}}, 52, true, 0, [] {
             EXPECT_EQ(text(door_info.password), "SECRET");
             // A failed number leaves the word unread and the field at 0. The next number field
             // then meets the same word and fails too, until a text field takes it.
             EXPECT_EQ(door_info.security_level, 0);
             EXPECT_EQ(door_info.times_on, 0);      // LEVEL blocks 16, then 17 reads it
             EXPECT_EQ(text(door_info.last_call_date), "LEVEL");
         }},
    };
    return cases;
}
// clang-format on

struct drop_file : session_fixture {
    void run_case(const drop_case& c, const char* eol, const char* form) {
        SCOPED_TRACE(std::string(c.what) + " (" + form + ")");
        // Has to come before the two settings below, which it would wipe out. It also removes what
        // the previous case read, so a field that is not filled shows up as empty.
        session::door_info = {};
        session::door_info.pcboard = c.pcboard;
        session::set_text(session::door_info.drop_dir, "drop");
        // Both directories are built anew, or a DUMMYLOK.DAT from an earlier case would decide the
        // node test of this one.
        fs::remove_all(dir / "drop");
        fs::remove_all(dir / "bbs");
        fs::create_directories(dir / "drop");
        fs::create_directories(dir / "bbs");
        if (c.dummylok) write_file(dir / "bbs" / "DUMMYLOK.DAT", "");
        write_file(dir / "drop" / "DOOR.SYS", door_sys(c, eol));
        // A failure here leaves run_case only; the loop goes on with the next case.
        ASSERT_EQ(session::read_drop_file(), 0);
        c.check();
    }
};

TEST_F(drop_file, table_of_cases_in_every_kind_of_line_end) {
    // Each case is read three times. Lines ended by CR alone must come apart just like the others,
    // and a CR LF must not count as two line ends.
    for (const drop_case& c : drop_cases()) {
        run_case(c, "\r\n", "CR LF");
        run_case(c, "\n", "LF");
        run_case(c, "\r", "CR");
    }
}

TEST_F(drop_file, ctrl_z_ends_the_file_and_a_lowercase_name_is_found) {
    drop_case c{"", {}, 35, true, 0, {}};
    fs::create_directories(dir / "drop");
    fs::create_directories(dir / "bbs");
    write_file(dir / "bbs" / "dummylok.dat", "");
    // The lines behind the Ctrl-Z would be 36 and 37, the alias and the event time. If reading
    // went on past it, the alias would be "Johnny".
    write_file(dir / "drop" / "door.sys", door_sys(c, "\r\n") + "\x1a" + "Johnny\r\n00:30\r\n");
    session::set_text(door_info.drop_dir, "drop");
    ASSERT_EQ(session::read_drop_file(), 0);
    EXPECT_EQ(text(door_info.alias), "");
    // A file of 35 lines keeps its node only if DUMMYLOK.DAT is found, so 3 shows that the
    // lower-case name was matched as well.
    EXPECT_EQ(door_info.node, 3);
}

TEST_F(drop_file, missing_file_returns_1) {
    session::set_text(door_info.drop_dir, "nowhere");
    EXPECT_EQ(session::read_drop_file(), 1);
}

// DOOR.SYS files written by real BBS programs, read in place.
struct sample_case {
    const char* file;
    int16_t local_mode, com_port;
    const char* user, *first, *last;
    int16_t level, minutes, page_length;
    int16_t node;     // -1: not checked (the file's fields slide)
};
// The expected values follow the rules of the table above: port index 3 stands for COM4, and "BEAN
// ZILLA" splits into "Bean" and "Zilla".
constexpr sample_case sample_cases[] = {
    {"cycon-odyssey-1994-DOOR.SYS", 1, 0, "CORPORAL CLEGG", "Corporal", "Clegg", 255, 32756, 23, 2},
    {"mystic-demoscene-DOOR.SYS", 0, 0, "Dexter Cellfish", "Dexter", "Cellfish", 255, 999, 24, -1},
    {"roo-1995-DOOR.SYS", 0, 3, "Frank Boyd", "Frank", "Boyd", 9, 998, 19, 0},
    {"space-ace-DOOR.SYS", 1, 0, "BEAN ZILLA", "Bean", "Zilla", 99, 452, 25, 0},
};

TEST_F(drop_file, real_samples) {
    const fs::path samples = fs::path(ZINTRA_SAMPLES) / "dropfiles";
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no sample drop files at " << samples;
    for (const sample_case& c : sample_cases) {
        SCOPED_TRACE(c.file);
        // Clears the previous sample, so a field this one does not fill cannot pass with an old
        // value.
        door_info = {};
        // The sample's own directory is the drop directory; its name is
        // matched in any case, as DOOR.SYS.
        fs::create_directories(dir / c.file);
        fs::copy_file(samples / c.file, dir / c.file / "door.sys", fs::copy_options::overwrite_existing);
        session::set_text(door_info.drop_dir, c.file);
        ASSERT_EQ(session::read_drop_file(), 0);
        EXPECT_EQ(door_info.local_mode, c.local_mode);
        EXPECT_EQ(door_info.com_port, c.com_port);
        EXPECT_EQ(text(door_info.user_name), c.user);
        EXPECT_EQ(text(door_info.first_name), c.first);
        EXPECT_EQ(text(door_info.last_name), c.last);
        EXPECT_EQ(door_info.security_level, c.level);
        EXPECT_EQ(door_info.minutes_left, c.minutes);
        EXPECT_EQ(door_info.page_length, c.page_length);
        EXPECT_EQ(door_info.ansi, 1);
        if (c.node >= 0) {
            EXPECT_EQ(door_info.node, c.node);
        }
    }
}

TEST_F(drop_file, truxdos_fills_141_bytes_and_leaves_the_rest_of_a_short_file) {
    fs::create_directories(dir / "drop");
    session::set_text(door_info.drop_dir, "drop");
    // No TRUXDOS.DAT has been written yet, and that is reported as 1, the same value
    // read_drop_file gives for a missing file.
    EXPECT_EQ(session::read_truxdos(), 1);
    std::string bytes(200, '\0');
    // Each byte holds its own offset, so a value read back tells where it came from. 200 bytes
    // stay below 256, so no value occurs twice.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i);
    write_file(dir / "drop" / "TRUXDOS.DAT", bytes);
    ASSERT_EQ(session::read_truxdos(), 0);
    EXPECT_EQ(session::door_info.truxdos_record[140], 140);
    // The user key is 32 bytes inside the record, from offset 48 to offset 79.
    EXPECT_EQ(session::truxdos_user_key()[0], 48);
    EXPECT_EQ(session::truxdos_user_key()[31], 79);
    // Two bytes overwrite the start of the record left by the first read; the record is not
    // cleared before reading, and a short file is no error.
    write_file(dir / "drop" / "TRUXDOS.DAT", "AB");
    ASSERT_EQ(session::read_truxdos(), 0);
    EXPECT_EQ(session::door_info.truxdos_record[0], 'A');
    EXPECT_EQ(session::door_info.truxdos_record[2], 2);     // the earlier bytes stay
}

TEST_F(drop_file, open_session_without_door_sys_names_the_file_the_board_knows) {
    for (uint8_t pcboard : {uint8_t(0), uint8_t(1)}) {
        // Fresh for each pass, so the text compared below is that of this pass alone.
        sim::install();
        door_info = {};
        door_info.pcboard = pcboard;
        session::set_text(door_info.drop_dir, "nowhere");
        // open_session does not return when the drop file cannot be read: it prints the reason and
        // ends the run, and the helper hands back the exit status.
        EXPECT_EQ(exit_status_of([] { session::open_session(); }), 1);
        EXPECT_EQ(sim::stdout_text(),
                  pcboard ? "\n\nCould Not Read PCBOARD.SYS\n" : "\n\nCould Not Read DOOR.SYS\n");
        EXPECT_EQ(sim::line_sent(), "");
    }
}

// A drop file that names no caller or no main directory is refused before
// anything is taken over, saying which line is missing.
TEST_F(drop_file, open_session_refuses_a_file_without_a_name_or_main_directory) {
    const std::string no_name = "\n\nDOOR.SYS Has No Caller Name (Line 10)\n";
    const std::string no_dir = "\n\nDOOR.SYS Has No Main Directory (Line 33)\n";
    struct refusal_case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    drop_case whole{"", {}, 52, true, 0, {}}, short_file{"", {}, 31, true, 0, {}},
        blank_name{"", {{10, "   "}}, 52, true, 0, {}};
    // When both lines are missing both messages come out, name first, so the check must not stop
    // at the first fault. An empty message marks a file that has to be accepted.
    const refusal_case cases[] = {
        {"empty", "", no_name + no_dir},
        {"only a Ctrl-Z", "\x1a", no_name + no_dir},
        {"garbage without line ends", "\x01\x7f garbage \xff\xfe", no_name + no_dir},
        {"ends after line 31", door_sys(short_file, "\r\n"), no_dir},
        {"a name of blanks", door_sys(blank_name, "\r\n"), no_name},
        {"CR line ends read as lines", door_sys(whole, "\r"), ""},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::install();
        sim::install_serial_line();
        sim::set_line_port(1);
        // The drop directory is given as a relative name, so the current directory has to be set
        // again after sim::install.
        fs::current_path(dir);
        session::state = {};
        door_info = {};
        session::set_text(door_info.drop_dir, "drop");
        fs::create_directories(dir / "drop");
        write_file(dir / "drop" / "DOOR.SYS", c.bytes);
        if (c.message.empty()) {
            EXPECT_EQ(session::open_session(), 0);
            EXPECT_EQ(sim::stdout_text(), "");
            EXPECT_EQ(text(door_info.main_dir), "bbs");
            session::com_close();
            continue;
        }
        EXPECT_EQ(exit_status_of([] { session::open_session(); }), 1);
        EXPECT_EQ(sim::stdout_text(), c.message);
        // The line must still be closed, which shows that the file is checked before the port is
        // opened.
        EXPECT_FALSE(sim::line_open());
        EXPECT_EQ(sim::line_sent(), "");
    }
}

TEST_F(drop_file, open_session_remote_clears_both_screens_and_draws_the_status_line) {
    drop_case c{"", {}, 52, true, 0, {}};
    fs::create_directories(dir / "drop");
    fs::create_directories(dir / "bbs");
    write_file(dir / "drop" / "DOOR.SYS", door_sys(c, "\r\n"));
    session::set_text(door_info.drop_dir, "drop");
    sim::set_line_port(1);
    // Something has to stand on the screen first, or the empty row 0 below would prove nothing.
    platform::console->write("junk on the screen");
    EXPECT_EQ(session::open_session(), 0);
    EXPECT_TRUE(sim::line_open());
    EXPECT_EQ(sim::line_speed(), 2400);
    // The clear sequence is all the caller gets; the status line is drawn on the local screen
    // only.
    EXPECT_EQ(sent(), "\x1b[2J");
    EXPECT_EQ(trimmed_row(0), "");
    EXPECT_NE(row(23).find("JOHN Q SMITH"), std::string::npos);
    EXPECT_NE(row(24).find("[End]=Keys"), std::string::npos);
    EXPECT_EQ(text(door_info.start_time_text), "22:13");   // the simulated clock's start, UTC
}

TEST_F(drop_file, open_session_port_failure_ends_with_status_1) {
    drop_case c{"", {{1, "COM2:"}, {20, "NG"}}, 52, true, 0, {}};
    fs::create_directories(dir / "drop");
    write_file(dir / "drop" / "DOOR.SYS", door_sys(c, "\r\n"));
    session::set_text(door_info.drop_dir, "drop");
    // The file asks for index 1 while the simulated line sits at index 0, so opening the port must
    // fail.
    sim::set_line_port(0);     // nothing on COM2
    EXPECT_EQ(exit_status_of([] { session::open_session(); }), 1);
    // No line is open at this point, so the message can only be looked for on the local screen.
    EXPECT_NE(sim::local_output().find("Cannot Open Communications Port!\r\n"), std::string::npos);
    EXPECT_NE(sim::local_output().find("Returning to Test BBS."), std::string::npos);
}

TEST_F(drop_file, termination_signals_end_the_run) {
    drop_case c{"", {{1, "COM0:"}}, 52, true, 0, {}};
    fs::create_directories(dir / "drop");
    write_file(dir / "drop" / "DOOR.SYS", door_sys(c, "\n"));
    // Each signal ends its run, so the simulation, the session state and door_info are all set up
    // again before the next one.
    for (int sig : {SIGTERM, SIGHUP}) {
        sim::install();
        fs::current_path(dir);      // install goes back to the first directory
        session::state = {};
        door_info = {};
        session::set_text(door_info.drop_dir, "drop");
        EXPECT_EQ(session::open_session(), 0);
        // The two signals must stay distinguishable by their exit status, 157 for SIGHUP and 1 for
        // SIGTERM. The signal is sent only after open_session has succeeded.
        EXPECT_EQ(exit_status_of([&] { sim::send_signal(sig); }), sig == SIGHUP ? 157 : 1);
    }
}

TEST_F(drop_file, open_session_local_sends_nothing) {
    drop_case c{"", {{1, "COM0:"}}, 52, true, 0, {}};
    fs::create_directories(dir / "drop");
    write_file(dir / "drop" / "DOOR.SYS", door_sys(c, "\n"));
    session::set_text(door_info.drop_dir, "drop");
    EXPECT_EQ(session::open_session(), 0);
    EXPECT_FALSE(sim::line_open());
    // Not even the clear sequence that a remote caller gets may go out in local mode.
    EXPECT_EQ(sent(), "");
    EXPECT_NE(row(23).find("(Local)"), std::string::npos);
}

}  // namespace
