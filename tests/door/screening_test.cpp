// tests/door/screening_test.cpp - the three number lists: entry kinds by
// length, missing lists created, and the answers when a list fails.
#include "door/screening.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "door/callback.h"
#include "platform/sim/sim.h"
#include "platform/text_file.h"
#include "tests/door/door_fixture.h"

namespace {

// The answers come from the door's own check functions, run against list files that each test
// writes into the fixture's directory. The chosen number is shared state: choose_number sets it,
// and the checks take no arguments.
class screening : public door_test::door_fixture {
protected:
    // The log records written so far, as "number text" lines.
    std::string log_entries() {
        std::string log = door_test::read_file(dir / "CALLER0"), out;
        // Records are 73 bytes with no separator, so the loop steps by size; a shorter tail is
        // left out.
        for (size_t at = 0; at + 73 <= log.size(); at += 73) {
            std::string r = log.substr(at, 73);
            // The number starts at byte 22 and the text at byte 39, each ended by a NUL. Without a
            // NUL the length is huge and substr stops at the record's end.
            out += r.substr(22, r.find('\0', 22) - 22) + " " +
                   r.substr(39, r.find('\0', 39) - 39) + "\n";
        }
        return out;
    }
};

enum class list : uint8_t { nocall, local, zone };

int16_t check(list l) {
    switch (l) {
    case list::nocall: return door::check_nocall();
    case list::local: return door::check_ld();
    case list::zone: return door::check_zone();
    }
    // No table expects -1, so a value outside the enum fails the comparison.
    return -1;
}

// The upper-case names are the ones the door creates for itself, so the tests can look for them
// afterwards.
const char* file_of(list l) {
    return l == list::nocall ? "NOCALL.DAT" : l == list::local ? "LOCAL.DAT" : "ZONE.DAT";
}

// One list content and one number to screen against it; want is 1 for a match and 0 for none.
struct list_case {
    const char* what;
    list which;
    std::string content;
    const char* number;
    int16_t want;
};

// An exchange entry made longer than an entry may be (40 characters).
const std::string long_word = "(000)976" + std::string(32, 'x');

// More than a megabyte of other entries before the one that matters.
std::string behind_many(const std::string& entry) {
    // Each line is 7 bytes, so 200000 of them put 1,400,000 bytes before the entry.
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "(212)\r\n";
    return text + entry + "\r\n";
}

// The same text can count in one list and not in another: "(813)555" matches as a local entry but
// bars nothing in the no-call list. Characters 1-3 are the area code, so "x813y" matches area 813.
// The placeholder "9999" also has 999 there, yet must not match area 999, while "(999)" must. Area
// 000 stands for every area code and compares only the exchange: "(000)976-1234" bars
// (305)976-9999, although the last four digits differ.
const list_case list_cases[] = {
    {"empty list", list::nocall, "", "(813)555-1212", 0},
    {"placeholder", list::nocall, "9999\r\n", "(813)555-1212", 0},
    {"placeholder in the local list", list::local, "9999\r\n", "(813)555-1212", 0},
    {"placeholder, a number of area 999", list::nocall, "9999\r\n", "(999)555-1212", 0},
    {"placeholder in the local list, area 999", list::local, "9999\r\n", "(999)555-1212", 0},
    {"area 999 written as an area code", list::nocall, "(999)\r\n", "(999)555-1212", 1},
    {"exchange in every area code", list::nocall, "(000)976\r\n", "(813)976-1234", 1},
    {"exchange, other area code", list::nocall, "(000)976\r\n", "(212)976-0000", 1},
    {"exchange, other exchange", list::nocall, "(000)976\r\n", "(813)555-9761", 0},
    {"exchange written as a number", list::nocall, "(000)976-1234", "(305)976-9999", 1},
    {"whole number", list::nocall, "(813)555-1212\n", "(813)555-1212", 1},
    {"whole number, another line", list::nocall, "(813)555-1212\n", "(813)555-1213", 0},
    {"area and exchange bars nothing", list::nocall, "(813)555\n", "(813)555-1212", 0},
    {"area code in the no-call list", list::nocall, "(900)\n", "(900)555-1212", 1},
    {"area code is local", list::local, "(813)\r\n", "(813)123-4567", 1},
    {"area and exchange is local", list::local, "(813)555\r\n", "(813)555-1212", 1},
    {"area and exchange, other exchange", list::local, "(813)555\r\n", "(813)556-1212", 0},
    {"dash form matches nothing", list::local, "813-555\r\n", "(813)555-1212", 0},
    {"only characters 1-3 count", list::local, "x813y\r\n", "(813)555-1212", 1},
    {"letters compare exactly", list::local, "(81a)\r\n", "(813)555-1212", 0},
    {"any entry of several", list::zone, "(212)\n\n  (727)555 (305)\t(941)\n", "(727)555-0101", 1},
    {"none of several", list::zone, "(212) (727)555 (305)\n", "(727)556-0101", 0},
    {"a word over 39 characters matches nothing", list::nocall, long_word + "\n", "(813)976-1234", 0},
    {"and the scan goes on behind it", list::nocall, long_word + " (813)\n", "(813)555-1212", 1},
    {"Ctrl-Z ends the list", list::nocall, "(900)\n\x1a(813)\n", "(813)555-1212", 0},
    {"lines ended by CR alone", list::local, "(212)\r(813)555\r", "(813)555-1212", 1},
    {"an entry behind a megabyte of others", list::nocall, behind_many("(813)555-1212"), "(813)555-1212",
     1},
};

TEST_F(screening, entries_by_kind) {
    for (const list_case& c : list_cases) {
        // Each case replaces the list before its check, so every answer depends on a fresh read of
        // the file.
        door_test::write_file(dir / file_of(c.which), c.content);
        door::choose_number(c.number);
        EXPECT_EQ(check(c.which), c.want) << c.what;
    }
    // Checked once after the loop: no content, however odd, may leave a log record.
    EXPECT_EQ(log_entries(), "");
}

TEST_F(screening, missing_lists_are_created_and_match_nothing) {
    door::choose_number("(813)555-1212");
    // The first round finds no files, so these calls create them; the second round below reads
    // what they wrote.
    EXPECT_EQ(door::check_nocall(), 0);
    EXPECT_EQ(door::check_ld(), 0);
    EXPECT_EQ(door::check_zone(), 0);
    for (const char* f : {"NOCALL.DAT", "LOCAL.DAT", "ZONE.DAT"})
        EXPECT_EQ(door_test::read_file(dir / f), "9999\r\n") << f;
    // Read back, the placeholder matches nothing either.
    EXPECT_EQ(door::check_nocall(), 0);
    EXPECT_EQ(door::check_ld(), 0);
    EXPECT_EQ(door::check_zone(), 0);
    EXPECT_EQ(log_entries(), "");
}

TEST_F(screening, list_named_in_another_case_is_read) {
    door_test::write_file(dir / "nocall.dat", "(813)\n");
    door::choose_number("(813)555-1212");
    // A 1 can only come from the lower-case file, since a newly created list holds just the
    // placeholder.
    EXPECT_EQ(door::check_nocall(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "NOCALL.DAT"));
}

// One injected error and its outcome. The logged number is 200 plus the error code: EACCES is 13,
// giving 213, and EMFILE is 24, giving 224.
struct failure_case {
    list which;
    bool exists;       // the list is there (open fails) or missing (create fails)
    int32_t err;
    int16_t want;
    const char* entry;
};

// The answer depends on the list and on the step that fails. The no-call list gives 1 when it
// cannot be created but 0 when it cannot be opened; the local list gives 1 and the zone list 0
// either way.
const failure_case failure_cases[] = {
    {list::nocall, false, EACCES, 1, "213 check_nocall\n"},
    {list::local, false, EACCES, 1, "213 check_ld\n"},
    {list::zone, false, ENOENT, 0, "202 check_zone\n"},
    {list::nocall, true, EMFILE, 0, "224 check_nocall\n"},
    {list::local, true, EACCES, 1, "213 check_ld\n"},
    {list::zone, true, EACCES, 0, "213 check_zone\n"},
};

TEST_F(screening, failed_lists_give_the_failure_answers) {
    door::choose_number("(813)555-1212");
    for (const failure_case& c : failure_cases) {
        std::string what = std::string(file_of(c.which)) + (c.exists ? " open" : " create");
        // Without this the records of earlier cases would still be in the log, and the comparison
        // expects exactly one.
        std::filesystem::remove(dir / "CALLER0");
        std::filesystem::remove(dir / file_of(c.which));
        // A list that would match: a failed open must not read it.
        if (c.exists) door_test::write_file(dir / file_of(c.which), "(813)\n");
        // Faults are cleared before the next is armed, so that nothing left from the previous case
        // can fire in this one.
        sim::clear_faults();
        sim::fail_nth(c.exists ? sim::file_op::open : sim::file_op::create, 1, c.err);
        EXPECT_EQ(check(c.which), c.want) << what;
        // For the local list a match and a failure both answer 1, so there the log entry is what
        // shows that the open failed.
        EXPECT_EQ(log_entries(), c.entry) << what;
        if (!c.exists) {
            // A failed create must not leave an empty or partial list behind.
            EXPECT_FALSE(std::filesystem::exists(dir / file_of(c.which))) << what;
        }
    }
}

// A list longer than a text file may be is not scanned in part: it is
// logged as too large (EFBIG) and answered as a list that cannot be opened.
TEST_F(screening, a_list_over_the_text_limit_is_refused_and_logged) {
    // Area 212 is not in the list written below, so the local list's 1 can only be the failure
    // answer.
    door::choose_number("(212)555-1212");
    // The padding alone is as long as the limit; the six bytes of "(813)\n" in front take the file
    // over it.
    const std::string padding(size_t(platform::text_file_max_bytes), ' ');
    // The no-call list would answer 0 for this number anyway, so its log entry carries the proof;
    // EFBIG is 27, hence 227.
    for (auto [which, want, entry] : {std::tuple{list::nocall, 0, "227 check_nocall\n"},
                                      std::tuple{list::local, 1, "227 check_ld\n"}}) {
        std::filesystem::remove(dir / "CALLER0");
        door_test::write_file(dir / file_of(which), "(813)\n" + padding);
        EXPECT_EQ(check(which), want) << file_of(which);
        EXPECT_EQ(log_entries(), entry);
        std::filesystem::remove(dir / file_of(which));
    }
}

}  // namespace
