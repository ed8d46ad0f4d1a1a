// tests/door/config_test.cpp - reading ZINTRA.CNF: the three session lines,
// the eleven settings with formatted-input rules, and the unreadable file.
#include "door/config.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "session/drop_file.h"
#include "tests/door/door_fixture.h"

namespace {

// Writes configuration files into a test directory, reads them with the door and compares the
// session lines and the settings with what each file should give. The table of cases runs through
// one test that rewrites every file with three kinds of line end; the other tests take cut lines,
// the file name's case and a file that cannot be read. Results land in the globals door::config
// and session::door_info, so the table test clears both before each reading, and read_config comes
// before read_settings.
class config_file : public door_test::door_fixture {};

// The settings as one line, to compare a whole configuration at once.
std::string settings_text() {
    // Each value carries its label, so one string comparison covers all settings and a failure
    // shows which of them moved.
    const door::door_config& c = door::config;
    return "area=" + c.local_area_code + " highest=" + std::to_string(c.highest_level) +
           " verified=" + std::to_string(c.verified_level) +
           " nocall=" + std::to_string(c.nocall_level) + " auto=" + std::to_string(c.auto_level) +
           " prefix=" + c.dial_prefix + " ld=" + std::to_string(c.long_distance_ok) +
           " delay=" + std::to_string(c.connect_delay) +
           " hangup=" + std::to_string(c.hang_up_at_end) +
           " attempts=" + std::to_string(c.dial_attempts) +
           " zone=" + std::to_string(c.zone_dial_ok);
}

// The items behind the three session lines, in the order the settings are read; usual_settings is
// the same list as settings_text prints it.
constexpr const char* usual_items = "813\n50\n40\n10\n20\nATDT\n1\n5\n1\n3\n0\n";
constexpr const char* usual_settings =
    "area=813 highest=50 verified=40 nocall=10 auto=20 prefix=ATDT ld=1 delay=5 hangup=1 "
    "attempts=3 zone=0";
constexpr const char* empty_settings =
    "area= highest=0 verified=0 nocall=0 auto=0 prefix= ld=0 delay=0 hangup=0 attempts=0 zone=0";

// file is written with plain newlines, which the test replaces, and settings is in the form of
// settings_text. pcboard is the expected flag, not the number in the file: a third line of "7 and
// more" gives 1.
struct config_case {
    const char* what;
    std::string file;
    const char* drop_dir;
    const char* bbs_name;
    uint8_t pcboard;
    const char* settings;
};

const config_case config_cases[] = {
    {"one item per line", std::string("/bbs/drop\nThe Board\n0\n") + usual_items, "/bbs/drop",
     "The Board", 0, usual_settings},
    {"the name keeps its trailing blanks, line 1 and 3 drop their rest",
     std::string("/bbs/drop  rest of line\n  The Board  \n7 and more\n") + usual_items,
     "/bbs/drop", "  The Board  ", 1, usual_settings},
    {"only three lines", "/bbs/drop\nThe Board\n1\n", "/bbs/drop", "The Board", 1,
     empty_settings},
    {"all items on one line", "d\nB\n0\n813 50 40 10 20 ATDT 1 5 1 3 0", "d", "B", 0,
     usual_settings},
    {"signs and blank lines between items", "d\nB\n0\n\n  813\n\n+50\t-40\n10 20 ATDT 1 5 1 3 0",
     "d", "B", 0,
     "area=813 highest=50 verified=-40 nocall=10 auto=20 prefix=ATDT ld=1 delay=5 hangup=1 "
     "attempts=3 zone=0"},
    // "lots" stops highest_level and the three levels behind it; the dial
    // prefix takes it, and every number after moves up one setting.
    {"a word where a number belongs shifts the rest", "d\nB\n0\n813\nlots\n50\n40\n10\nATDT\n1\n5\n",
     "d", "B", 0,
     "area=813 highest=0 verified=0 nocall=0 auto=0 prefix=lots ld=50 delay=40 hangup=10 "
     "attempts=0 zone=0"},
    {"a short file leaves the rest at 0", "d\nB\n0\n813 50", "d", "B", 0,
     "area=813 highest=50 verified=0 nocall=0 auto=0 prefix= ld=0 delay=0 hangup=0 attempts=0 "
     "zone=0"},
    {"a long dial prefix is cut to 12", "d\nB\n0\n813 1 2 3 4 ATDT9W12345678 1 5 1 3 0", "d", "B",
     0,
     "area=813 highest=1 verified=2 nocall=3 auto=4 prefix=ATDT9W123456 ld=1 delay=5 hangup=1 "
     "attempts=3 zone=0"},
    {"a line 1 rest beyond 98 characters is read as line 2",
     "d " + std::string(97, 'x') + "NAME\nB\n813\n", "d", "NAME", 0,
     "area=813 highest=0 verified=0 nocall=0 auto=0 prefix= ld=0 delay=0 hangup=0 attempts=0 "
     "zone=0"},
};

TEST_F(config_file, reads_lines_and_settings) {
    for (const config_case& c : config_cases) {
        // As written on Linux, by DOS (with its Ctrl-Z), and with CR alone.
        for (const char* end : {"\n", "\r\n", "\r"}) {
            // Cleared for every file, since a short file would otherwise show values left by the
            // one before.
            door::config = {};
            session::door_info = {};
            std::string file;
            for (char ch : c.file) file += ch == '\n' ? std::string(end) : std::string(1, ch);
            // Only "\r\n" has a newline at index 1; for the other two that index is the
            // terminating zero. The Ctrl-Z may directly follow the last digit and must not change
            // any setting.
            if (end[1] == '\n') file += "\x1a";
            door_test::write_file(dir / "ZINTRA.CNF", file);
            door::read_config("ZINTRA.CNF");
            door::read_settings();
            const std::string form = end[0] == '\n' ? " (LF)" : end[1] == '\n' ? " (CR LF)" : " (CR)";
            EXPECT_EQ(session::text(session::door_info.drop_dir), c.drop_dir) << c.what << form;
            EXPECT_EQ(session::text(session::door_info.bbs_name), c.bbs_name) << c.what << form;
            EXPECT_EQ(session::door_info.pcboard, c.pcboard) << c.what << form;
            EXPECT_EQ(settings_text(), c.settings) << c.what << form;
        }
    }
}

TEST_F(config_file, long_bbs_name_keeps_59_characters) {
    door_test::write_file(dir / "ZINTRA.CNF", "d\n" + std::string(70, 'N') + "\n1\n813\n");
    door::read_config("ZINTRA.CNF");
    door::read_settings();
    EXPECT_EQ(session::text(session::door_info.bbs_name), std::string(59, 'N'));
    EXPECT_EQ(session::door_info.pcboard, 1);
    EXPECT_EQ(door::config.local_area_code, "813");
}

// A drop-file directory longer than the door keeps is cut, and DOOR.SYS
// not found there says so.
TEST_F(config_file, a_drop_file_directory_too_long_says_why_door_sys_was_not_read) {
    // "drop/" and 55 letters make 60 characters, of which the door keeps 49: "drop/" and 44
    // letters.
    const std::string deep = "drop/" + std::string(55, 'd');
    std::filesystem::create_directories(dir / deep);
    // DOOR.SYS does exist under the full path, so only the cut directory name can keep it from
    // being found.
    door_test::write_file(dir / deep / "DOOR.SYS", "COM1:\n");
    door_test::write_file(dir / "ZINTRA.CNF", deep + "\nThe Board\n0\n813\n");
    door::read_config("ZINTRA.CNF");
    // Starts at -1 so that a call that returns without exiting fails the check for status 1.
    int32_t status = -1;
    try {
        session::open_session();
    } catch (const sim::exit_called& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sim::stdout_text(),
              "\n\nCould Not Read DOOR.SYS\nThe drop-file directory in the configuration has 60 "
              "characters; only the first 49 are used: " +
                  deep.substr(0, 49) + "\n");
}

TEST_F(config_file, found_in_any_case) {
    door_test::write_file(dir / "zintra.cnf", "d\nThe Board\n0\n813\n");
    door::read_config("ZINTRA.CNF");
    EXPECT_EQ(session::text(session::door_info.bbs_name), "The Board");
    // The file must have been opened under its own name, not joined by a new one in capitals.
    EXPECT_FALSE(std::filesystem::exists(dir / "ZINTRA.CNF"));
}

TEST_F(config_file, unreadable_file_ends_with_status_1_before_anything_else) {
    int32_t status = -1;
    try {
        door::read_config("missing/ZINTRA.CNF");
    } catch (const sim::exit_called& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sim::stdout_text(), "\n\nCould Not Read missing/ZINTRA.CNF\n");
    // The message goes to standard output alone; nothing has reached the door's local screen at
    // this point.
    EXPECT_EQ(sim::local_output(), "");
}

}  // namespace
