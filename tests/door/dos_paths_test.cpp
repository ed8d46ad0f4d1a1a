// tests/door/dos_paths_test.cpp - whole runs of the door beside a BBS whose
// files are spelt in any case (as a DOS emulator creates them, lower case)
// and whose main directory DOOR.SYS gives as a path of this system or as a
// DOS path on a drive: every file is found by its whole name, none is made
// a second time in another spelling, and the files pass the validator
// afterwards. A drive without a mapping, or a main directory that does not
// exist, ends the run before anything is written, naming what to set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "door/records.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "tests/door/bbs_fixture.h"

namespace {

namespace fs = std::filesystem;
using door_test::bbs_layout;
using door_test::verify_entry;

constexpr const char* any_key = "To Continue";
using step = std::pair<const char*, const char*>;

// Past welcome, INFO and its continuation INFO1, no change in the review,
// the home number, the precal screen and the call notice; after the
// connection the pstcal screen and the password.
const std::vector<step> verified_run = {
    {any_key, "x"},         {any_key, "x"},         {any_key, "x"},          {"(y/N) ", "\r"},
    {"(C/R = 1): ", "\r"},  {any_key, "x"},         {any_key, "x"},          {any_key, "x"},
    {"Password: ", "SECRET\r"}, {any_key, "x"}};
const std::vector<step> already_verified_run = {{any_key, "x"}, {any_key, "x"}};

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
// A case chosen by the name, so that the files of one set differ (USERS.DAT
// upper, users.idx lower; zintra.dat lower, Zintra.idx capitalised):
// lower, upper or capitalised.
std::string mixed(std::string s) {
    size_t pick = 0;
    for (size_t i = 0; i < s.size(); ++i) pick += (i + 1) * size_t(std::toupper(static_cast<unsigned char>(s[i])));
    switch (pick % 3) {
        case 0: return lower(s);
        case 1: return upper(s);
        default: s = lower(s); s[0] = char(std::toupper(static_cast<unsigned char>(s[0]))); return s;
    }
}

struct spelling {
    const char* what;
    std::function<std::string(std::string)> respell;
};
const spelling spellings[] = {{"upper case", upper}, {"lower case", lower}, {"mixed per file", mixed}};

// Where the BBS's files lie, and how DOOR.SYS and ZINTRA.CNF name it.
struct directory_case {
    const char* what;
    const char* main_dir;          // DOOR.SYS line 33
    const char* drop_dir;          // ZINTRA.CNF line 1; DOOR.SYS and TRUXDOS.DAT lie there
    bool drive_c_mapped;           // ZINTRA_DRIVE_C names the scratch directory
    const char* refusal;           // nullptr: the run verifies the caller
    const char* variable = nullptr;
    const char* named = nullptr;   // the path the refusal names
};
const directory_case directories[] = {
    {"path of this system", "Bbs", ".", false, nullptr},
    {"mapped DOS path", "C:\\BBS\\", "C:\\BBS", true, nullptr},
    {"unmapped drive", "D:\\BBS\\", ".", true, "has no mapping", "ZINTRA_DRIVE_D", "D:\\BBS\\"},
    {"main directory missing", "C:\\NOPE\\", ".", true, "does not exist", "ZINTRA_DRIVE_C", "C:\\NOPE\\"},
    {"drop files on an unmapped drive", "C:\\BBS\\", "E:\\NODE1", true, "has no mapping", "ZINTRA_DRIVE_E",
     "E:\\NODE1"},
};

class dos_paths : public door_test::bbs_fixture {
protected:
    fs::path bbs() { return dir / "Bbs"; }

    // Builds the BBS, moves the main directory's files into Bbs, the drop
    // files into the drop directory, and names them as the row says.
    void lay_out(const directory_case& d, const spelling& s) {
        bbs_layout layout;
        layout.caller.port = "COM1:";
        layout.settings = "813 50 40 15 20 ATDT 1 0 0 3 0";
        build_bbs(layout);
        ASSERT_FALSE(HasFatalFailure());
        door_test::write_file(dir / "INFO1", "The INFO1 screen.\r\n");
        std::string door_sys = door_test::read_file(dir / "DOOR.SYS");
        size_t line = 0, at = 0;
        while (++line < 33) at = door_sys.find('\n', at) + 1;
        door_sys.replace(at, door_sys.find('\r', at) - at, d.main_dir);
        door_test::write_file(dir / "DOOR.SYS", door_sys);
        door_test::write_file(dir / "ZINTRA.CNF",
                              std::string(d.drop_dir) + "\r\nTest BBS\r\n0\r\n" + layout.settings + "\r\n");
        fs::create_directory(bbs());
        const bool drop_in_bbs = std::string(d.drop_dir) != ".";
        for (const char* f : {"DUMMYLOK.DAT", "USERS.DAT", "USERS.IDX", "DOOR.SYS", "TRUXDOS.DAT"}) {
            const bool in_bbs = drop_in_bbs || !(std::string(f) == "DOOR.SYS" || std::string(f) == "TRUXDOS.DAT");
            fs::rename(dir / f, (in_bbs ? bbs() : dir) / s.respell(f));
        }
        for (const char* f : {"NOCALL.DAT", "LOCAL.DAT", "ZONE.DAT", "welcome", "INFO", "INFO1", "NOLONG",
                              "NOCALL", "precal", "pstcal", "CNGRAT"})
            fs::rename(dir / f, dir / s.respell(f));
        if (d.drive_c_mapped) sim::set_env("ZINTRA_DRIVE_C", dir.c_str());
        bbs_dir = bbs();
    }

    int32_t run(const std::vector<step>& keys, bool connects) {
        if (connects) sim::modem_answer(100, true, "CONNECT 9600");
        for (const step& k : keys) sim::caller_types_after(k.first, k.second);
        return run_door();
    }

    // Each name in the door's directory and in Bbs appears in one spelling.
    void expect_one_spelling_each() {
        for (const fs::path& p : {dir, bbs()}) {
            std::map<std::string, std::vector<std::string>> seen;
            for (const auto& e : fs::directory_iterator(p))
                seen[lower(e.path().filename())].push_back(e.path().filename());
            for (const auto& [name, spelt] : seen)
                EXPECT_EQ(spelt.size(), 1u) << name << " in " << p << " in " << spelt.size() << " spellings";
        }
    }

    void expect_sound(const std::vector<verify_entry>& zintra, int16_t level) {
        door_test::bbs_contents after = read_bbs(bbs_layout{}.caller_user);
        for (const std::string& p : after.problems) ADD_FAILURE() << p;
        EXPECT_EQ(after.zintra, zintra) << door_test::describe(after.zintra);
        ASSERT_TRUE(after.caller_found);
        EXPECT_EQ(door::get_level(after.caller_record), level);
    }
};

TEST_F(dos_paths, every_file_is_found_in_any_case_wherever_the_main_directory_is) {
    const std::vector<verify_entry> verified = {{"JOHN Q SMITH", "(813)555-1212", 1}};
    for (const directory_case& d : directories) {
        if (d.refusal) continue;
        for (const spelling& s : spellings) {
            SCOPED_TRACE(std::string(d.what) + ", " + s.what);
            fresh_run();
            lay_out(d, s);
            if (HasFatalFailure()) return;

            // The first run creates ZINTRA, as spelt.
            EXPECT_EQ(run(verified_run, true), 0);
            EXPECT_NE(sim::line_sent().find("The INFO1 screen."), std::string::npos);
            EXPECT_EQ(sim::caller_steps_left(), 0u);
            EXPECT_EQ(log_entries(), "700 706 707 703");
            EXPECT_TRUE(fs::exists(bbs() / "ZINTRA.DAT") && fs::exists(bbs() / "ZINTRA.IDX"));
            expect_sound(verified, 40);

            // The BBS's side renames nothing, but files it rewrote come
            // back in its case: the next run uses them and adds nothing.
            for (const char* f : {"ZINTRA.DAT", "ZINTRA.IDX", "CALLER1"})
                fs::rename(bbs() / f, bbs() / s.respell(f));
            fresh_run(true);
            if (d.drive_c_mapped) sim::set_env("ZINTRA_DRIVE_C", dir.c_str());
            EXPECT_EQ(run(already_verified_run, false), 0);
            EXPECT_NE(sim::line_sent().find("You've Already Been Verified!"), std::string::npos);
            EXPECT_EQ(log_entries(), "700 706 707 703 700 704");
            expect_one_spelling_each();
            expect_sound(verified, 40);
        }
    }
}

TEST_F(dos_paths, a_main_directory_not_found_ends_the_run_naming_what_to_set) {
    for (const directory_case& d : directories) {
        if (!d.refusal) continue;
        SCOPED_TRACE(d.what);
        fresh_run();
        lay_out(d, spellings[0]);
        if (HasFatalFailure()) return;
        EXPECT_EQ(run({}, false), 1);
        // Before the session is up the message goes to standard output.
        const std::string screen = sim::stdout_text() + sim::local_output();
        for (const char* named : {d.named, d.refusal, d.variable})
            EXPECT_NE(screen.find(named), std::string::npos) << "not on the local screen: " << named;
        EXPECT_EQ(sim::line_sent().find("Sorry, Problem With Data Files"), std::string::npos);
        // Nothing written anywhere: no caller log, no ZINTRA set.
        for (const fs::path& p : {dir, bbs()})
            for (const auto& e : fs::directory_iterator(p)) {
                const std::string name = lower(e.path().filename());
                EXPECT_FALSE(name.rfind("caller", 0) == 0 || (name.rfind("zintra.", 0) == 0 && name != "zintra.cnf"))
                    << e.path();
            }
        expect_sound({}, 10);
    }
}

}  // namespace
