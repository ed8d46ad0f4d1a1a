// tests/tools/admin_test.cpp - zintra-admin over BBS directories made by the
// door's fixtures: every command's report and refusals from one table; the
// changes against whole runs of the door before and after them (list shows
// what the door stored, reset makes the next run a first run, verify makes
// it find the caller verified, release frees the number for another
// caller); a record held by another process; every write of every change
// failing in turn, the sets as before afterwards and sound; two processes
// changing records at once; the real executable and its progress line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "door/caller_log.h"
#include "door/records.h"
#include "isam/records.h"
#include "pager/bytes.h"
#include "pager/header.h"
#include "platform/files.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "tests/door/bbs_fixture.h"
#include "tools/admin/admin.h"
#include "tools/isamcheck/check.h"
#include "tools/progress.h"

namespace {

using door_test::bbs_layout;
using door_test::bbs_user;
using door_test::verify_entry;

constexpr const char* john = "JOHN Q SMITH";
constexpr const char* any_key = "To Continue";
using step = std::pair<const char*, const char*>;

// The caller's keys of a whole passed verification at the home number, and
// of a run that ends at once (already verified, another caller's number).
const std::vector<step> passed_run = {
    {any_key, "x"}, {any_key, "x"}, {"(y/N) ", "\r"},           {"(C/R = 1): ", "\r"}, {any_key, "x"},
    {any_key, "x"}, {any_key, "x"}, {"Password: ", "SECRET\r"}, {any_key, "x"}};
const std::vector<step> short_run = {{any_key, "x"}, {any_key, "x"}};
// Long distance allowed, no hang-up at the end; verified level 40.
constexpr const char* settings = "813 50 40 15 20 ATDT 1 0 0 3 0";

struct ran {
    int status = -1;
    std::string out, err;
};

class admin_test : public door_test::bbs_fixture {
protected:
    void SetUp() override {
        bbs_fixture::SetUp();
        layout.caller.port = "COM1:";
        layout.settings = settings;
        layout.sample_users = 40;
    }
    // The tool in-process, its streams caught; answer is what the sysop
    // types when asked (a question is asked only then).
    ran admin(std::vector<std::string> args, const char* answer = nullptr) {
        std::vector<const char*> argv{"zintra-admin"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        char *ob = nullptr, *eb = nullptr;
        size_t on = 0, en = 0;
        FILE* out = open_memstream(&ob, &on);
        FILE* err = open_memstream(&eb, &en);
        std::string typed = answer ? answer : "";
        FILE* in = answer ? fmemopen(typed.data(), typed.size(), "r") : nullptr;
        admin::admin_io io{out, err, in, false, answer != nullptr};
        ran r;
        r.status = admin::run_admin(int(argv.size()), argv.data(), io);
        std::fclose(out);
        std::fclose(err);
        if (in) std::fclose(in);
        r.out.assign(ob, on);
        r.err.assign(eb, en);
        std::free(ob);
        std::free(eb);
        return r;
    }
    // A whole run of the door on the directory as it stands, with a fresh
    // caller log: its log entries.
    std::string door_run(const std::vector<step>& keys, bool call) {
        fresh_run(true);
        std::filesystem::remove(dir / "CALLER1");
        if (call) sim::modem_answer(100, true, "CONNECT 9600");
        for (const step& s : keys) sim::caller_types_after(s.first, s.second);
        EXPECT_EQ(run_door(), 0);
        EXPECT_EQ(sim::caller_steps_left(), 0u);
        return log_entries();
    }
    // The directory of the fault and kill sweeps: JOHN's unverified record
    // and ALICE's verified one, in a ZINTRA set when zintra.
    void build_sweep_bbs(bool zintra) {
        fresh_run();
        layout.zintra = zintra;
        layout.zintra_records = {{john, "(813)555-1212", 0}, {"ALICE ADAMS", "(212)100-0000", 1}};
        build_bbs(layout);
    }
    // What the sweeps compare: the ZINTRA records and the user records of
    // JOHN and of BOB ADAMS.
    using sets_state = std::tuple<std::vector<verify_entry>, door::user_record, door::user_record>;
    sets_state sweep_state() {
        const door_test::bbs_contents c1 = read_bbs(layout.caller_user);
        const door_test::bbs_contents c2 = read_bbs(door_test::sample_users(2)[1]);
        return sets_state{c1.zintra, c1.caller_record, c2.caller_record};
    }
    // A fresh directory holding JOHN's one record, then spoilt.
    void build_spoilt(uint8_t verified, void (*spoil)(const std::filesystem::path&)) {
        fresh_run();
        layout.zintra = true;
        layout.zintra_records = {{john, "(813)555-1212", verified}};
        build_bbs(layout);
        ASSERT_FALSE(HasFatalFailure());
        spoil(dir);
    }
    door_test::bbs_contents contents() {
        door_test::bbs_contents c = read_bbs(layout.caller_user);
        for (const std::string& p : c.problems) ADD_FAILURE() << p;
        return c;
    }
    bbs_layout layout;
};

// The sample users' names as the door would hold them.
std::string sample_name(int i) {
    const bbs_user u = door_test::sample_users(i + 1)[size_t(i)];
    return u.first + " " + u.surname;
}

using files_image = std::vector<std::pair<std::filesystem::path, std::string>>;

files_image snapshot(const std::filesystem::path& dir) {
    files_image out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out.emplace_back(e.path(), door_test::read_file(e.path()));
    return out;
}

void restore(const std::filesystem::path& dir, const files_image& image) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e);
    for (const auto& [path, bytes] : image) door_test::write_file(path, bytes);
}

// A 32-bit field of a file on disk, read and written in place.
int32_t disk_i32(const std::filesystem::path& file, size_t at) {
    const std::string bytes = door_test::read_file(file);
    return isam::get_i32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}
void patch_i32(const std::filesystem::path& file, size_t at, int32_t v) {
    std::string bytes = door_test::read_file(file);
    isam::put_i32(reinterpret_cast<uint8_t*>(bytes.data()) + at, v);
    door_test::write_file(file, bytes);
}

// --- every command against one directory ------------------------------------

struct command_case {
    std::vector<std::string> args;
    int status;
    std::vector<const char*> out;  // each in the report, in this order
    const char* err = "";          // in the one line of the error stream
};

const std::vector<command_case> command_cases = {
    {{"list"},
     0,
     {"NAME", "ALICE ADAMS   (212)100-0000  not verified  level 5",
      "GHOST CALLER  (555)555-5555  verified      not in USERS",
      "JOHN Q SMITH  (813)555-1212  verified      level 10", "3 records, 2 verified"}},
    {{"list", "--unverified", "--json"},
     0,
     {"{\"name\":\"ALICE ADAMS\",\"number\":\"(212)100-0000\",\"verified\":false,\"in_users\":true,"
      "\"level\":5}\n"}},
    {{"--json", "list", "--verified"},
     0,
     {"{\"name\":\"GHOST CALLER\",\"number\":\"(555)555-5555\",\"verified\":true,\"in_users\":false}\n"
      "{\"name\":\"JOHN Q SMITH\""}},
    {{"show", "john", "q", "smith"},
     0,
     {"name            JOHN Q SMITH\n", "number          (813)555-1212\n", "state           verified\n",
      "user            SMITH, JOHN\n", "level           10\n", "home phone      (813)555-1212\n",
      "business phone  (813)555-3434\n"}},
    {{"show", "Bob Adams"}, 0, {"record          none", "level           12"}},
    {{"show", "--json", "ghost caller"},
     0,
     {"{\"name\":\"GHOST CALLER\",\"record\":true,\"number\":\"(555)555-5555\",\"verified\":true,"
      "\"in_users\":false}"}},
    {{"show", "NOBODY HERE"}, 1, {}, "USERS.DAT: no caller named NOBODY HERE"},
    {{"find", "(212)100-0000"}, 0, {"name            ALICE ADAMS", "state           not verified"}},
    {{"find", "(999)999-0000"}, 1, {}, "ZINTRA.DAT: no verification record holds (999)999-0000"},
    {{"find", "813-555-1212"}, 1, {}, "813-555-1212: not a number of the shape (999)999-9999"},
    {{"release", "(813)555-12120"}, 1, {}, "not a number of the shape"},
    {{"reset", "nobody"}, 1, {}, "ZINTRA.DAT: no verification record for NOBODY"},
    {{"reset", "--dry-run", "john q smith"},
     0,
     {"would delete the record of JOHN Q SMITH at (813)555-1212 (verified)\n"}},
    {{"--json", "--dry-run", "release", "(212)100-0000"},
     0,
     {"{\"action\":\"release\",\"name\":\"ALICE ADAMS\",\"number\":\"(212)100-0000\",\"verified\":false,"
      "\"dry_run\":true}\n"}},
    {{"verify", "alice", "adams", "(813)555-1212"},
     1,
     {},
     "(813)555-1212 is held by the record of JOHN Q SMITH; --force replaces it"},
    {{"verify", "alice adams", "(813)555-1212", "--force", "--dry-run"},
     0,
     {"would store a verified record for ALICE ADAMS at (813)555-1212 in place of their record at "
      "(212)100-0000 (not verified), replacing the record of JOHN Q SMITH that held the number, and set "
      "the level in USERS from 5 to 40\n"}},
    {{"verify", "ghost caller", "(555)555-5555"}, 1, {}, "USERS.DAT: no caller named GHOST CALLER"},
    {{"verify", "BOB ADAMS", "(212)101-0001", "--level", "60", "--dry-run"}, 0, {"from 12 to 60"}},
    {{"verify", "BOB ADAMS", "(212)101-0001"}, 1, {}, "nothing was changed"},  // asked, answered n
    {{"log"}, 1, {}, "CALLER1: no caller log for node 1"},
    {{"--dir", "no-such-directory", "list"}, 1, {}, "no-such-directory: not a directory"},
    // Each command's help in one column, beside its synopsis or below a long one.
    {{"--help"},
     0,
     {"usage: zintra-admin",
      "\n  list [--verified | --unverified]   every verification record, with the\n"
      "                                     caller's level in USERS\n"
      "  show NAME                          the caller's record",
      "\n  verify NAME NUMBER [--level N] [--force]\n                                     store",
      "                                     of the number\n"
      "  log [--node N] [--last K]          the caller log of node N (default 1)\n\n  --dir DIR"}},
    // Wrong usage.
    {{}, 2, {}, "no command given"},
    {{"bogus"}, 2, {}, "unknown command bogus"},
    {{"list", "extra"}, 2, {}, "list takes no extra"},
    {{"list", "--verified", "--unverified"}, 2, {}, "not both"},
    {{"show"}, 2, {}, "show needs a NAME"},
    {{"verify", "JOHN Q SMITH"}, 2, {}, "verify needs a NAME and a NUMBER"},
    {{"verify", "JOHN Q SMITH", "(813)555-1212", "--level", "high"}, 2, {}, "--level needs"},
    {{"list", "--force"}, 2, {}, "--level and --force belong to verify"},
    {{"show", "--dry-run", "JOHN"}, 2, {}, "--dry-run and --yes belong to the changes"},
    {{"log", "--node"}, 2, {}, "--node needs"},
    {{"--colour", "list"}, 2, {}, "unknown option --colour"},
};

TEST_F(admin_test, commands_report_and_refuse_with_one_line) {
    layout.zintra = true;
    layout.zintra_records = {{john, "(813)555-1212", 1},
                             {"ALICE ADAMS", "(212)100-0000", 0},
                             {"GHOST CALLER", "(555)555-5555", 1}};
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    const door_test::bbs_contents before = contents();
    for (const command_case& c : command_cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        fresh_run(true);
        // The one case that is asked is answered no.
        const bool asked = c.args.size() == 3 && c.args[0] == "verify" && c.args[1] == "BOB ADAMS";
        const ran r = admin(c.args, asked ? "n\n" : nullptr);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        size_t at = 0;
        for (const char* want : c.out) {
            const size_t found = r.out.find(want, at);
            EXPECT_NE(found, std::string::npos) << "not in the report (in order): " << want << "\n"
                                                << r.out;
            if (found != std::string::npos) at = found;
        }
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            // One line, or the line and the usage.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << r.err;
        }
    }
    // None of it changed a record.
    const door_test::bbs_contents after = contents();
    EXPECT_EQ(after.zintra, before.zintra) << door_test::describe(after.zintra);
    EXPECT_TRUE(after.caller_record == before.caller_record);
}

TEST_F(admin_test, a_missing_zintra_set_lists_empty_and_verify_creates_it) {
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    ran r = admin({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("0 records, 0 verified (ZINTRA does not exist yet)"), std::string::npos)
        << r.out;
    r = admin({"reset", "JOHN Q SMITH"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(ZINTRA does not exist yet)"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "ZINTRA.DAT")) << "a look made the set";
    // A dry run creates nothing either.
    EXPECT_EQ(admin({"verify", "--dry-run", "JOHN Q SMITH", "(813)555-1212"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "ZINTRA.DAT"));
    r = admin({"verify", "JOHN Q SMITH", "(813)555-1212", "--level", "33"});
    EXPECT_EQ(r.status, 0) << r.err;
    const door_test::bbs_contents c = contents();
    EXPECT_TRUE(c.zintra_exists);
    EXPECT_EQ(c.zintra, (std::vector<verify_entry>{{john, "(813)555-1212", 1}}));
    EXPECT_EQ(door::get_level(c.caller_record), 33);
}

TEST_F(admin_test, missing_and_odd_files_are_named) {
    struct file_case {
        const char* what;
        void (*spoil)(const std::filesystem::path&);
        const char* err;
    };
    const file_case cases[] = {
        {"no lock file",
         [](const std::filesystem::path& d) { std::filesystem::remove(d / "DUMMYLOK.DAT"); },
         "DUMMYLOK.DAT: missing"},
        {"no user index",
         [](const std::filesystem::path& d) { std::filesystem::remove(d / "USERS.IDX"); },
         "USERS.IDX: missing"},
        {"a directory for USERS.DAT",
         [](const std::filesystem::path& d) {
             std::filesystem::remove(d / "USERS.DAT");
             std::filesystem::create_directory(d / "USERS.DAT");
         },
         "USERS.DAT is a directory, not a file"},
        {"ZINTRA.DAT that is not a set",
         [](const std::filesystem::path& d) {
             door_test::write_file(d / "ZINTRA.DAT", std::string(200, 'x'));
         },
         "ZINTRA.DAT: cannot be opened (error 13); run isamcheck"},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.what);
        build_spoilt(1, c.spoil);
        ASSERT_FALSE(HasFatalFailure());
        const ran r = admin({"list"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(admin_test, a_damaged_zintra_set_is_not_changed_and_points_to_isamcheck) {
    layout.zintra = true;
    layout.zintra_records = {{john, "(813)555-1212", 1}, {"ALICE ADAMS", "(212)100-0000", 0}};
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    // The second record's name spoilt on disk: user_idx no longer leads to
    // what the record holds.
    const std::string dat = (dir / "ZINTRA.DAT").string();
    std::string bytes = door_test::read_file(dat);
    const size_t second = size_t(isam::data_header_region(door::verify_record_size)) +
                          door::verify_record_size;
    ASSERT_GT(bytes.size(), second + 4);
    ASSERT_EQ(bytes.compare(second, 5, "ALICE"), 0);
    bytes[second] = 'Z';
    door_test::write_file(dat, bytes);
    const ran r = admin({"reset", "JOHN Q SMITH"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ZINTRA.DAT: damaged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run isamcheck --repair"), std::string::npos) << r.err;
    EXPECT_TRUE(door_test::read_file(dat) == bytes) << "the damaged set was written";
}

// The level is written into USERS only when USERS is sound as isamcheck
// checks it; a damaged set is named and left as it was.
TEST_F(admin_test, a_damaged_users_set_is_not_written) {
    struct users_damage {
        const char* what;
        void (*spoil)(const std::filesystem::path&);
    };
    const users_damage cases[] = {
        {"the data file cut to half",
         [](const std::filesystem::path& d) {
             std::filesystem::resize_file(d / "USERS.DAT",
                                          std::filesystem::file_size(d / "USERS.DAT") / 2);
         }},
        {"a logical end of 2,147,483,632",
         [](const std::filesystem::path& d) { patch_i32(d / "USERS.DAT", 28, 2'147'483'632); }},
        {"a root whose first child is itself",
         [](const std::filesystem::path& d) {
             const int32_t root = disk_i32(d / "USERS.IDX", 40);
             ASSERT_EQ(door_test::read_file(d / "USERS.IDX")[size_t(root) + 12], 0) << "a leaf root";
             patch_i32(d / "USERS.IDX", size_t(root) + 14, root);
         }},
    };
    layout.sample_users = 300;  // a user index of two levels
    for (const users_damage& c : cases) {
        SCOPED_TRACE(c.what);
        build_spoilt(0, c.spoil);
        ASSERT_FALSE(HasFatalFailure());
        const std::string dat = door_test::read_file(dir / "USERS.DAT");
        const std::string idx = door_test::read_file(dir / "USERS.IDX");
        fresh_run(true);
        const ran r = admin({"verify", "JOHN Q SMITH", "(813)555-1212"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("USERS.DAT: damaged ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run isamcheck --repair"), std::string::npos) << r.err;
        EXPECT_TRUE(door_test::read_file(dir / "USERS.DAT") == dat) << "the damaged set was written";
        EXPECT_TRUE(door_test::read_file(dir / "USERS.IDX") == idx) << "the damaged set was written";
    }
}

TEST_F(admin_test, without_dir_the_bbs_directory_is_where_zintra_cnf_leads) {
    layout.zintra = true;
    layout.zintra_records = {{john, "(813)555-1212", 1}};
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    // The door's own directory: its ZINTRA.CNF names the drop-file
    // directory, whose DOOR.SYS names the BBS main directory.
    const std::filesystem::path door_dir = dir / "door";
    std::filesystem::create_directories(door_dir / "drop");
    door_test::write_file(door_dir / "ZINTRA.CNF",
                          "drop\r\nTest BBS\r\n0\r\n" + std::string(settings) + "\r\n");
    struct dir_case {
        const char* main_dir;  // line 33 of DOOR.SYS
        const char* drive_c;   // ZINTRA_DRIVE_C, nullptr: none
        int status;
        const char* said;
    };
    const std::string bbs = dir.string();
    const dir_case cases[] = {
        {"..", nullptr, 0, "JOHN Q SMITH  (813)555-1212  verified"},
        {"C:\\", bbs.c_str(), 0, "JOHN Q SMITH  (813)555-1212  verified"},
        {"D:\\BBS", nullptr, 1, "lies on a drive without a mapping (set ZINTRA_DRIVE_D)"},
    };
    for (const dir_case& c : cases) {
        SCOPED_TRACE(c.main_dir);
        fresh_run(true);
        std::string sys = door_test::door_sys(layout.caller);
        const size_t line33 = [&] {
            size_t at = 0;
            for (int i = 0; i < 32; ++i) at = sys.find("\r\n", at) + 2;
            return at;
        }();
        sys.replace(line33, sys.find("\r\n", line33) - line33, c.main_dir);
        door_test::write_file(door_dir / "drop" / "DOOR.SYS", sys);
        sim::set_env("ZINTRA_DRIVE_C", c.drive_c);
        std::filesystem::current_path(door_dir);
        const ran r = admin({"list"});
        std::filesystem::current_path(dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
}

// A door directory as a sysop with several nodes keeps it: a configuration
// for each node, each with its drop-file directory whose DOOR.SYS names the
// BBS directory (main_dir, line 33).
TEST_F(admin_test, node_configurations_and_config_lead_to_the_bbs_directory) {
    layout.zintra = true;
    layout.zintra_records = {{john, "(813)555-1212", 0}};
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    const std::filesystem::path door_dir = dir / "door";
    const std::filesystem::path other = dir / "other";
    std::filesystem::create_directories(other);
    std::string sys = door_test::door_sys(layout.caller);
    size_t line33 = 0;
    for (int i = 0; i < 32; ++i) line33 = sys.find("\r\n", line33) + 2;
    auto node = [&](const std::string& cnf, const std::string& drop, const std::string& main,
                    const std::string& levels) {
        std::filesystem::create_directories(door_dir / drop);
        std::string s = sys;
        s.replace(line33, s.find("\r\n", line33) - line33, main);
        door_test::write_file(door_dir / drop / "DOOR.SYS", s);
        door_test::write_file(door_dir / cnf, drop + "\r\nTest BBS\r\n0\r\n" + levels + "\r\n");
    };
    struct config_case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> nodes;  // file, main directory
        std::vector<std::string> args;
        int status;
        const char* said;
    };
    const std::string cnf1 = (door_dir / "ZINTRA1.CNF").string();
    const std::string cnf2 = (door_dir / "ZINTRA2.CNF").string();
    const config_case cases[] = {
        {"two nodes, one board",
         {{"ZINTRA1.CNF", ".."}, {"zintra2.cnf", ".."}},
         {"list"},
         0,
         "JOHN Q SMITH  (813)555-1212  not verified"},
        {"one node's verified level",
         {{"ZINTRA1.CNF", ".."}},
         {"verify", "--dry-run", john, "(813)555-1212"},
         0,
         "from 10 to 40"},
        {"nodes of different verified levels",
         {{"ZINTRA1.CNF", ".."}, {"ZINTRA2.CNF", ".."}},
         {"verify", "--dry-run", john, "(813)555-1212"},
         1,
         "give different verified levels"},
        {"--config names the node",
         {{"ZINTRA1.CNF", ".."}, {"ZINTRA2.CNF", ".."}},
         {"--config", cnf2, "verify", "--dry-run", john, "(813)555-1212"},
         0,
         "from 10 to 45"},
        {"nodes of two boards",
         {{"ZINTRA1.CNF", ".."}, {"ZINTRA2.CNF", "../other"}},
         {"list"},
         1,
         "lead to different BBS directories; choose one with --config or --dir"},
        {"--config picks one",
         {{"ZINTRA1.CNF", ".."}, {"ZINTRA2.CNF", "../other"}},
         {"--config", cnf1, "list"},
         0,
         "JOHN Q SMITH  (813)555-1212  not verified"},
        {"--config that is not there",
         {},
         {"--config", "nowhere.cnf", "list"},
         1,
         "nowhere.cnf: the configuration cannot be read"},
    };
    for (const config_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run(true);
        std::filesystem::remove_all(door_dir);
        std::filesystem::create_directories(door_dir);
        int n = 0;
        for (const auto& [file, main] : c.nodes) {
            ++n;  // the second node upgrades to level 45
            node(file, "drop" + std::to_string(n), main,
                 n == 2 ? "813 50 45 15 20 ATDT 1 0 0 3 0" : settings);
        }
        std::filesystem::current_path(door_dir);
        const ran r = admin(c.args);
        std::filesystem::current_path(dir);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
}

// --- the changes against real runs of the door --------------------------------

TEST_F(admin_test, list_shows_what_the_door_stored) {
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(door_run(passed_run, true), "700 706 707 703");
    fresh_run(true);
    const ran r = admin({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"name\":\"JOHN Q SMITH\",\"number\":\"(813)555-1212\",\"verified\":true,"
              "\"in_users\":true,\"level\":40}\n");
}

// The records come from the engine a run at a time: a set of several
// runs is listed whole, in name order, and a record deleted among them is
// passed over.
TEST_F(admin_test, list_shows_a_set_of_several_runs_and_passes_over_a_deleted_record) {
    layout.zintra = true;
    std::vector<std::string> names;
    for (int i = 39; i >= 0; --i) {
        char name[16], number[16];
        std::snprintf(name, sizeof name, "CALLER %02d", i);
        std::snprintf(number, sizeof number, "(212)100-%04d", i);
        layout.zintra_records.push_back({name, number, uint8_t(i % 2)});
        names.insert(names.begin(), name);
    }
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    auto listed = [&] {
        fresh_run(true);
        const ran r = admin({"list", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        for (size_t at = 0; (at = r.out.find("{\"name\":\"", at)) != std::string::npos;) {
            at += 9;
            out.push_back(r.out.substr(at, r.out.find('"', at) - at));
        }
        return out;
    };
    EXPECT_EQ(listed(), names);
    fresh_run(true);
    ASSERT_EQ(admin({"--yes", "reset", "CALLER 17"}).status, 0);
    names.erase(names.begin() + 17);
    EXPECT_EQ(listed(), names);
}

TEST_F(admin_test, log_decodes_the_door_records_and_keeps_the_bbs_lines) {
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(door_run(passed_run, true), "700 706 707 703");
    // A line of the BBS's own, then an engine error that names its file.
    std::string log = door_test::read_file(dir / "CALLER1");
    door_test::write_file(dir / "CALLER1", log + "  BBS: caller logged off\r\n");
    session::door_info.node = 1;
    session::set_text(session::door_info.main_dir, ".");
    isam::isam_error_file = 4;
    door::log_event(41, "Read_User");
    fresh_run(true);
    ran r = admin({"log"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    for (const char* want : {"  DR  700  Entered Zintra Door\n", "  DR  706  Drop Carrier to Callback\n",
                             "  DR  703  Caller Successfully Verified\n", "\n  BBS: caller logged off\n",
                             "  ER  41  file 4  Read_User\n"}) {
        const size_t found = r.out.find(want, at);
        EXPECT_NE(found, std::string::npos) << want << "\n" << r.out;
        if (found != std::string::npos) at = found;
    }
    r = admin({"log", "--last", "2", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_EQ(r.out.rfind("{\"line\":\"  BBS: caller logged off\"}\n{\"time\":\"", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"kind\":\"ER\",\"number\":41,\"file\":\"4\",\"text\":\"Read_User\"}\n"),
              std::string::npos)
        << r.out;
}

// A directory on a read-only mount: every open for writing and every
// creation is refused.
const platform::file_ops* writable_files = nullptr;
platform::file_ops read_only_files{};
int32_t read_only_open(const char* path, platform::file_access a, platform::file_share s) {
    if (a == platform::file_access::read_write) return -EROFS;
    return writable_files->open(path, a, s);
}
int32_t refused_create(const char*, platform::file_share) { return -EROFS; }

// Names and log lines are CP437 bytes: shown as the door's local screen
// shows them, in tables and in JSON, a control byte as a visible escape and
// never as itself; a log number as large as its field holds.
TEST_F(admin_test, the_bbs_texts_are_shown_as_the_door_shows_them) {
    layout.zintra = true;
    layout.zintra_records = {{"\x90MILE Z\xD6", "(212)100-0000", 1},
                             {"EVIL\x1b[2J", "(212)100-0001", 0}};
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    session::door_info.node = 1;
    session::set_text(session::door_info.main_dir, ".");
    isam::isam_error_file = 0;
    door::log_event(213, "check_ld");
    std::string log = door_test::read_file(dir / "CALLER1");
    ASSERT_EQ(log.size(), 73u);
    log.replace(22, 5, "99999");
    door_test::write_file(dir / "CALLER1", log + "\x1b[31mred line\r\n");
    struct shown_case {
        const char* lang;  // nullptr: no locale
        std::vector<std::string> args;
        std::vector<const char*> out;
    };
    const shown_case cases[] = {
        {"en_US.UTF-8", {"list"}, {"EVIL\\x1B[2J  ", "\u00c9MILE Z\u2553     (212)100-0000  verified"}},
        {nullptr, {"list"}, {"EVIL\\x1B[2J  ", "?MILE Z+     (212)100-0000  verified"}},
        {nullptr,
         {"list", "--json"},
         {"{\"name\":\"EVIL\\u001b[2J\"", "{\"name\":\"\u00c9MILE Z\u2553\""}},
        {nullptr, {"log"}, {"ER  99999  check_ld\n", "\\x1B[31mred line\n"}},
        {nullptr, {"log", "--json"}, {"\"number\":99999", "{\"line\":\"\\u001b[31mred line\"}"}},
    };
    for (const shown_case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + (c.lang ? " UTF-8" : ""));
        fresh_run(true);
        sim::set_env("LANG", c.lang);
        const ran r = admin(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* want : c.out)
            EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a live ESC: " << r.out;
    }
}

TEST_F(admin_test, a_read_only_directory_is_named) {
    layout.zintra = true;
    layout.zintra_records = {{john, "(813)555-1212", 1}};
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    const std::string before = door_test::read_file(dir / "ZINTRA.DAT");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"reset", "JOHN Q SMITH"}, {"verify", "JOHN Q SMITH", "(813)555-3434"}}) {
        SCOPED_TRACE(args[0]);
        fresh_run(true);
        writable_files = platform::files;
        read_only_files = *platform::files;
        read_only_files.open = read_only_open;
        read_only_files.create = refused_create;
        read_only_files.open_or_create = refused_create;
        read_only_files.create_new = refused_create;
        platform::files = &read_only_files;
        const ran r = admin(args);
        platform::files = writable_files;
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("DUMMYLOK.DAT: read-only; nothing can be locked or changed there"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(door_test::read_file(dir / "ZINTRA.DAT") == before);
}

struct change_case {
    const char* what;
    std::vector<verify_entry> before;
    bool verified_first;  // a passed run of the door before the change
    std::vector<std::string> change;
    const char* said;              // in the tool's report
    std::vector<step> keys_after;  // the door's next run
    bool call_after;
    const char* log_after;
    std::vector<verify_entry> zintra_after;
    int16_t level_after;
};

const std::vector<change_case> change_cases = {
    {"reset makes the next run a first run",
     {},
     true,
     {"reset", "john q smith"},
     "deleted the record of JOHN Q SMITH at (813)555-1212 (verified); the caller's next run of the door "
     "is a "
     "first run",
     passed_run,
     true,
     "700 706 707 703",
     {{john, "(813)555-1212", 1}},
     40},
    {"verify makes the next run find the caller verified",
     {},
     false,
     {"verify", "John Q Smith", "(813)555-1212"},
     "verified JOHN Q SMITH at (813)555-1212, level 10 -> 40",
     short_run,
     false,
     "700 704",
     {{john, "(813)555-1212", 1}},
     40},
    {"verify replaces the caller's failed record",
     {{john, "(813)555-3434", 0}},
     false,
     {"verify", "JOHN Q SMITH", "(813)555-1212", "--level", "45"},
     "level 10 -> 45",
     short_run,
     false,
     "700 704",
     {{john, "(813)555-1212", 1}},
     45},
    {"release lets another caller use the number",
     {{"MARY JONES", "(813)555-1212", 1}},
     false,
     {"release", "(813)555-1212"},
     "deleted the record of MARY JONES at (813)555-1212 (verified); the number is free for another "
     "caller",
     passed_run,
     true,
     "700 706 707 703",
     {{john, "(813)555-1212", 1}},
     40},
    {"verify --force takes the number over",
     {{"MARY JONES", "(813)555-1212", 1}},
     false,
     {"verify", "JOHN Q SMITH", "(813)555-1212", "--force"},
     "replaced the record of MARY JONES",
     short_run,
     false,
     "700 704",
     {{john, "(813)555-1212", 1}},
     40},
};

TEST_F(admin_test, changes_take_effect_in_the_next_run_of_the_door) {
    for (const change_case& c : change_cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        layout.zintra = !c.before.empty();
        layout.zintra_records = c.before;
        build_bbs(layout);
        ASSERT_FALSE(HasFatalFailure());
        if (c.verified_first) {
            EXPECT_EQ(door_run(passed_run, true), "700 706 707 703");
        } else if (!c.before.empty() && c.before[0].name != john) {
            // Before the change the door refuses the number.
            EXPECT_EQ(door_run({{any_key, "x"}}, false), "700 708");
        }
        fresh_run(true);
        // Asked and answered yes, as on a terminal.
        const ran r = admin(c.change, "y\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("? [y/N] "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_EQ(door_run(c.keys_after, c.call_after), c.log_after);
        if (std::string(c.log_after) == "700 704") {
            EXPECT_NE(sim::line_sent().find("You've Already Been Verified!"), std::string::npos);
        }
        const door_test::bbs_contents after = contents();
        EXPECT_EQ(after.zintra, c.zintra_after) << door_test::describe(after.zintra);
        EXPECT_EQ(door::get_level(after.caller_record), c.level_after);
        ASSERT_EQ(after.caller_level_keys.size(), 1u);
        EXPECT_EQ(after.caller_level_keys[0], after.expected_level_key);
    }
}

// --- records held by another process -------------------------------------------

// Locks, on a handle of its own as another node would, the lock bytes of
// DUMMYLOK.DAT that stand for every record of the data file numbered file
// (USERS 1, ZINTRA 4, as the door and the tool number them) but its header.
int32_t hold_records(const std::filesystem::path& dir, int64_t file) {
    const std::string lock = (dir / "DUMMYLOK.DAT").string();
    const int32_t h = platform::files->open(lock.c_str(), platform::file_access::read_write,
                                            platform::file_share::compat);
    if (h < 0) return -1;
    if (platform::files->lock(h, (file << 23) + 1, (int64_t(1) << 23) - 1) != 0) return -1;
    return h;
}

TEST_F(admin_test, a_held_record_is_retried_then_named) {
    layout.zintra = true;
    layout.zintra_records = {{john, "(813)555-1212", 0}};
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    struct held_case {
        int64_t file;
        std::vector<std::string> change;
        const char* err;
    };
    const held_case cases[] = {
        {4,
         {"reset", "JOHN Q SMITH"},
         "ZINTRA.DAT: the record of JOHN Q SMITH at (813)555-1212 (not verified) is locked"},
        {1,
         {"verify", "JOHN Q SMITH", "(813)555-1212"},
         "a record of JOHN Q SMITH is locked by another node"},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.change[0]);
        fresh_run(true);
        const int32_t held = hold_records(dir, c.file);
        ASSERT_GE(held, 0);
        const int64_t start = sim::elapsed_ms();
        const ran r = admin(c.change);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Tried for some seconds before giving up.
        EXPECT_GE(sim::elapsed_ms() - start, 3000);
        (void)platform::files->close(held);
        const door_test::bbs_contents after = contents();
        EXPECT_EQ(after.zintra, layout.zintra_records) << door_test::describe(after.zintra);
        EXPECT_EQ(door::get_level(after.caller_record), 10);
    }
    // Released, the same change goes through.
    fresh_run(true);
    EXPECT_EQ(admin({"verify", "JOHN Q SMITH", "(813)555-1212"}).status, 0);
}

// --- faults at every write ---------------------------------------------------------

struct fault_case {
    const char* what;
    bool zintra;
    std::vector<std::string> change;
    // The upgrade first deletes the caller's own record (at another number)
    // to free their name for the record that holds the number: killed in
    // between, the level is written, their record gone, the number still
    // the other caller's.
    const char* own_deleted_first = nullptr;
};

const std::vector<fault_case> fault_cases = {
    {"reset", true, {"reset", "JOHN Q SMITH"}},
    {"release", true, {"release", "(212)100-0000"}},
    {"verify a caller without a record", true, {"verify", "BOB ADAMS", "(212)101-0001"}},
    {"verify over the caller's own record", true, {"verify", "JOHN Q SMITH", "(813)555-3434"}},
    {"verify --force over another caller's number",
     true,
     {"verify", "BOB ADAMS", "(212)100-0000", "--force"}},
    {"verify --force, the caller's own record elsewhere",
     true,
     {"verify", "JOHN Q SMITH", "(212)100-0000", "--force"},
     john},
    {"verify creating ZINTRA", false, {"verify", "JOHN Q SMITH", "(813)555-1212"}},
};

TEST_F(admin_test, a_write_failing_at_any_point_leaves_the_sets_as_before) {
    for (const fault_case& c : fault_cases) {
        SCOPED_TRACE(c.what);
        build_sweep_bbs(c.zintra);
        ASSERT_FALSE(HasFatalFailure());
        const files_image image = snapshot(dir);
        auto state = [&]() { return sweep_state(); };
        const auto before = state();
        // The writes and the syncs that make them durable, each failing in turn.
        for (const sim::file_op op : {sim::file_op::write, sim::file_op::sync}) {
            const char* op_name = op == sim::file_op::write ? "write " : "sync ";
            // The change without a fault, and how many of them it makes.
            fresh_run(true);
            restore(dir, image);
            const int32_t calls_before = sim::calls(op);
            ASSERT_EQ(admin(c.change).status, 0);
            const int32_t calls = sim::calls(op) - calls_before;
            ASSERT_GT(calls, 0);
            const auto done = state();
            int refused = 0;
            for (int32_t n = 1; n <= calls; ++n) {
                SCOPED_TRACE(op_name + std::to_string(n) + " of " + std::to_string(calls) + " fails");
                fresh_run(true);
                restore(dir, image);
                sim::fail_nth(op, n, EIO);
                const ran r = admin(c.change);
                sim::clear_faults();
                isamcheck::check_report report;
                isamcheck::check_directory(dir.string(), report);
                EXPECT_TRUE(report.sound()) << report.text();
                if (r.status == 0) {
                    EXPECT_TRUE(state() == done) << "finished past the fault, but not as without it";
                    continue;
                }
                ++refused;
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                EXPECT_TRUE(state() == before) << r.err;
                if (!c.zintra) {
                    // A set whose creation failed is not left half made.
                    fresh_run(true);
                    EXPECT_EQ(admin({"list"}).status, 0);
                }
            }
            // A write sweep that no fault stopped would show nothing.
            if (op == sim::file_op::write) {
                EXPECT_GT(refused, calls / 2) << calls << " writes";
            }
        }
    }
}

// --- a kill before any write --------------------------------------------------------

// The change killed before each of its writes in turn, in a child: what is
// left is the state before, the state after, the level written without the
// record (the door's own order: the next run verifies the caller again),
// or damage that isamcheck names and a repair turns into one of those.
// Never a record that says "verified" over a level that never changed, and
// never a number left unprotected.
TEST_F(admin_test, a_change_killed_before_any_write_leaves_nothing_false) {
    auto state = [&]() { return sweep_state(); };
    for (const fault_case& c : fault_cases) {
        SCOPED_TRACE(c.what);
        build_sweep_bbs(c.zintra);
        ASSERT_FALSE(HasFatalFailure());
        const files_image image = snapshot(dir);
        const sets_state before = state();
        // Counted from the files as each killed run finds them (a look
        // rewrites the mode bytes of the headers).
        fresh_run(true);
        restore(dir, image);
        const int32_t writes_before = sim::calls(sim::file_op::write);
        ASSERT_EQ(admin(c.change).status, 0);
        const int32_t writes = sim::calls(sim::file_op::write) - writes_before;
        ASSERT_GT(writes, 0);
        const sets_state done = state();
        const sets_state level_only{std::get<0>(before), std::get<1>(done), std::get<2>(done)};
        sets_state own_gone = level_only;
        std::erase_if(std::get<0>(own_gone), [&](const verify_entry& e) {
            return c.own_deleted_first && e.name == c.own_deleted_first;
        });
        auto allowed = [&](const sets_state& now) {
            return now == before || now == done || now == level_only ||
                   (c.own_deleted_first && now == own_gone);
        };
        int repaired = 0;
        for (int32_t n = 1; n <= writes; ++n) {
            SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(writes));
            fresh_run(true);
            restore(dir, image);
            const pid_t pid = fork();
            if (pid == 0) {
                sim::kill_at_nth(sim::file_op::write, n);
                const ran r = admin(c.change);
                _exit(r.status);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), sim::killed_status) << "the kill was not reached";
            fresh_run(true);
            isamcheck::check_report report;
            isamcheck::check_directory(dir.string(), report);
            if (!report.sound()) {
                ++repaired;
                isamcheck::repair_report fixed;
                isamcheck::repair_directory(dir.string(), fixed);
                ASSERT_TRUE(fixed.sound()) << report.text() << fixed.text();
            }
            const sets_state left = state();
            EXPECT_TRUE(allowed(left)) << report.text();
            if (left == done) continue;
            // Made again, the change finishes what the killed one began.
            fresh_run(true);
            const ran again = admin(c.change);
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_TRUE(state() == done);
        }
        // Most kill points need no repair at all.
        EXPECT_LT(repaired, writes);
    }
}

// --- two processes at once -----------------------------------------------------

// In a child process: becomes the real executable on the BBS directory dir.
[[noreturn]] void exec_tool(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("zintra-admin"), const_cast<char*>("--dir"),
                            const_cast<char*>(dir.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZINTRA_ADMIN, argv.data());
    _exit(127);
}

// Runs the real tool with args in dir in a child; its exit status. With
// err, what it wrote on its error stream; with max_files, no more open
// files than that allowed.
int run_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
             std::string* err = nullptr, int max_files = 0) {
    int pipe_fds[2] = {-1, -1};
    if (err && pipe(pipe_fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (err) dup2(pipe_fds[1], 2);
        for (int fd = 3; fd < 64; ++fd) close(fd);
        if (max_files > 0) {
            const rlimit lim{rlim_t(max_files), rlim_t(max_files)};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        exec_tool(dir, args);
    }
    if (err) {
        close(pipe_fds[1]);
        char buf[512];
        for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) err->append(buf, size_t(n));
        close(pipe_fds[0]);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The real executable's exit status and what it wrote on each stream.
ran run_tool_streams(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const std::filesystem::path out = dir / "tool.out", err = dir / "tool.err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        exec_tool(dir, args);
    }
    ran r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = door_test::read_file(out.string());
    r.err = door_test::read_file(err.string());
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

// isamcheck on dir: its exit status, and what it wrote on both streams.
int run_isamcheck(const std::filesystem::path& dir, std::string& out) {
    FILE* p = popen(
        ("exec 2>&1; '" + std::string(ZINTRA_ISAMCHECK) + "' '" + dir.string() + "'").c_str(), "r");
    if (p == nullptr) return -1;
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Damage in USERS.IDX that a look-up meets at the root of user_index (a
// key count its bytes do not hold, a compressed entry whose lead byte
// overruns its key, a key type no comparison knows): zintra-admin names
// the file, the node and the check in its one line on the error stream,
// with --json too, and ends with its status for a failure; isamcheck
// reports the set damaged. Nothing of the door's fatal stop (its banner,
// the bells) reaches either.
TEST_F(admin_test, a_damaged_users_index_is_named_never_a_fatal_stop) {
    for (const door_test::root_damage_case& c : door_test::root_damage_cases()) {
        SCOPED_TRACE(c.what);
        for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e);
        layout.zintra = true;
        layout.zintra_records = {{john, "(813)555-1212", 1}};
        layout.user_index_key_type = c.user_index_key_type;
        build_bbs(layout);
        ASSERT_FALSE(HasFatalFailure());
        const door_test::laid_damage laid = door_test::damage_user_index(dir / "USERS.IDX", c.kind);
        ASSERT_NE(laid.check, 0);
        const std::string named = "USERS.IDX: damaged index node at byte " + std::to_string(laid.node) +
                                  " (check " + std::to_string(laid.check) + ")";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--json", "show", "JOHN Q SMITH"}, {"show", "JOHN Q SMITH"}}) {
            const ran r = run_tool_streams(dir, args);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_EQ(r.err.find("fatal error"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("run isamcheck --repair"), std::string::npos) << r.err;
        }
        std::string report;
        EXPECT_EQ(run_isamcheck(dir, report), 1) << report;
        EXPECT_NE(report.find("USERS: "), std::string::npos) << report;
        EXPECT_NE(report.find("index file: member 0"), std::string::npos) << report;
        EXPECT_EQ(report.find("fatal error"), std::string::npos) << report;
        EXPECT_EQ(report.find("broken invariant"), std::string::npos) << report;
        EXPECT_EQ(report.find('\a'), std::string::npos) << report;
    }
}

TEST_F(admin_test, two_processes_changing_records_at_once) {
    // Callers 0-19 with unverified records; one process verifies 20-29
    // and resets 0-9, the other verifies 30-39 and releases the numbers of
    // 10-19, all into the same indexes at the same time.
    layout.zintra = true;
    for (int i = 0; i < 20; ++i) {
        char phone[16];
        std::snprintf(phone, sizeof phone, "(300)555-%04d", i);
        layout.zintra_records.push_back({sample_name(i), phone, 0});
    }
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    auto number = [](int i) {
        char phone[16];
        std::snprintf(phone, sizeof phone, "(400)555-%04d", i);
        return std::string(phone);
    };
    const pid_t a = fork();
    if (a == 0) {
        int bad = 0;
        for (int i = 0; i < 10; ++i) {
            bad += run_tool(dir, {"verify", sample_name(20 + i), number(20 + i), "--level", "77"}) != 0;
            bad += run_tool(dir, {"reset", sample_name(i)}) != 0;
        }
        _exit(bad);
    }
    int bad_b = 0;
    for (int i = 0; i < 10; ++i) {
        char phone[16];
        std::snprintf(phone, sizeof phone, "(300)555-%04d", 10 + i);
        bad_b += run_tool(dir, {"verify", sample_name(30 + i), number(30 + i), "--level", "77"}) != 0;
        bad_b += run_tool(dir, {"release", phone}) != 0;
    }
    int status = 0;
    ASSERT_EQ(waitpid(a, &status, 0), a);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed changes in the first process";
    EXPECT_EQ(bad_b, 0) << "failed changes in the second process";

    isamcheck::check_report report;
    isamcheck::check_directory(dir.string(), report);
    EXPECT_TRUE(report.sound()) << report.text();
    std::vector<verify_entry> want;
    for (int i = 20; i < 40; ++i) want.push_back({sample_name(i), number(i), 1});
    std::sort(want.begin(), want.end(),
              [](const verify_entry& x, const verify_entry& y) { return x.name < y.name; });
    const door_test::bbs_contents after = contents();
    EXPECT_EQ(after.zintra, want) << door_test::describe(after.zintra);
    for (int i : {20, 29, 30, 39}) {
        const door_test::bbs_contents u = read_bbs(door_test::sample_users(i + 1)[size_t(i)]);
        ASSERT_TRUE(u.caller_found) << i;
        EXPECT_EQ(door::get_level(u.caller_record), 77) << i;
    }
}

// --- a change made while the caller is in the door ------------------------------

// What the sysop's tool does while the door waits to call the caller back.
std::vector<std::vector<std::string>> changes_during_run;
std::filesystem::path run_dir;
void change_before_the_call(int64_t) {
    if (changes_during_run.empty() ||
        sim::line_sent().find("You will be called at") == std::string::npos)
        return;
    for (const std::vector<std::string>& c : changes_during_run) EXPECT_EQ(run_tool(run_dir, c), 0);
    changes_during_run.clear();
}

// A retry run whose record the sysop resets meanwhile stores it again; one
// whose number another caller was given meanwhile cannot store it, and the
// sysop is told on the local screen and in the caller log. The level is
// written either way.
TEST_F(admin_test, a_record_gone_during_a_retry_run_is_stored_again_or_the_failure_shown) {
    struct during_case {
        const char* what;
        std::vector<std::vector<std::string>> changes;
        const char* log;
        std::vector<verify_entry> after;
        const char* shown;  // on the local screen, nullptr: nothing of the store
    };
    const std::vector<during_case> cases = {
        {"reset",
         {{"reset", "--yes", john}},
         "700 705 706 707 703",
         {{john, "(813)555-1212", 1}},
         nullptr},
        {"reset, and the number given to another caller",
         {{"reset", "--yes", john}, {"verify", "--yes", "ALICE ADAMS", "(813)555-1212", "--level", "5"}},
         "700 705 706 707 2:save_verify_record 703",
         {{"ALICE ADAMS", "(813)555-1212", 1}},
         "ZINTRA: the record of JOHN Q SMITH at (813)555-1212 was not stored (error 2: another "
         "caller's record holds the number)"},
    };
    std::vector<step> retry_run = passed_run;
    retry_run.insert(retry_run.begin(), {any_key, "x"});
    for (const during_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        layout.zintra = true;
        layout.zintra_records = {{john, "(813)555-1212", 0}};
        build_bbs(layout);
        ASSERT_FALSE(HasFatalFailure());
        changes_during_run = c.changes;
        run_dir = dir;
        fresh_run(true);
        std::filesystem::remove(dir / "CALLER1");
        sim::on_time(change_before_the_call);
        sim::modem_answer(100, true, "CONNECT 9600");
        for (const step& st : retry_run) sim::caller_types_after(st.first, st.second);
        EXPECT_EQ(run_door(), 0);
        sim::on_time(nullptr);
        EXPECT_TRUE(changes_during_run.empty()) << "no call was made";
        EXPECT_EQ(log_entries(), c.log);
        const bool shown = sim::local_output().find("was not stored") != std::string::npos;
        EXPECT_EQ(shown, c.shown != nullptr) << sim::local_output();
        if (c.shown) {
            EXPECT_NE(sim::local_output().find(c.shown), std::string::npos) << sim::local_output();
        }
        const door_test::bbs_contents after = contents();
        EXPECT_EQ(after.zintra, c.after) << door_test::describe(after.zintra);
        EXPECT_EQ(door::get_level(after.caller_record), 40);
    }
}

// --- the executable and the progress line ---------------------------------------

TEST_F(admin_test, the_executable_reports_and_refuses_with_its_statuses) {
    layout.zintra = true;
    layout.zintra_records = {{john, "(813)555-1212", 1}};
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    struct exe_case {
        std::vector<std::string> args;
        int status;
    };
    const exe_case cases[] = {
        {{"list"}, 0},
        {{"verify", "ALICE ADAMS", "(813)555-1212"}, 1},
        {{"list", "--bogus"}, 2},
        {{"reset", "JOHN Q SMITH"}, 0},  // no question off a terminal
    };
    for (const exe_case& c : cases) EXPECT_EQ(run_tool(dir, c.args), c.status) << c.args[0];
    EXPECT_TRUE(contents().zintra.empty());
    // Too few open files allowed: the reason is the system's, not another
    // program holding the set.
    std::string err;
    EXPECT_EQ(run_tool(dir, {"verify", john, "(813)555-1212", "--level", "30"}, &err, 5), 1);
    EXPECT_NE(err.find("cannot be opened: Too many open files"), std::string::npos) << err;
    EXPECT_EQ(err.find("held"), std::string::npos) << err;
}

TEST(progress_line, shows_on_a_terminal_only) {
    // Not a terminal: nothing.
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    tools::progress quiet = tools::terminal_progress(file);
    EXPECT_EQ(quiet.out, nullptr);
    std::fclose(file);

    // The line as a terminal gets it: written over after each hundredth.
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    tools::progress p;
    p.out = out;
    tools::begin_progress(p, "ZINTRA: reading", 5000);
    for (int64_t i = 0; i < 5000; ++i) tools::advance_progress(p, i);
    tools::end_progress(p);
    std::fclose(out);
    const std::string text(buf, len);
    std::free(buf);
    EXPECT_EQ(text.rfind("\rZINTRA: reading 0 of 5000 records\x1b[K", 0), 0u) << text;
    EXPECT_NE(text.find("\rZINTRA: reading 2500 of 5000 records\x1b[K"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 101) << "100 updates and the erase";
    EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K");
    // A small piece of work shows nothing.
    tools::progress small;
    small.out = stdout;
    tools::begin_progress(small, "x", 10);
    EXPECT_FALSE(small.shown);
}

// The real tool and the real checker on a set of 3,000 records, in a
// pseudo-terminal and into a pipe.
std::string run_in_terminal(const char* program, const std::vector<std::string>& args) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    std::string out;
    char b[4096];
    for (;;) {
        const ssize_t n = read(master, b, sizeof b);
        if (n <= 0) break;
        out.append(b, size_t(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return out;
}

std::string run_into_pipe(const char* program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const std::string& a : args) line += " '" + a + "'";
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
    pclose(p);
    return out;
}

TEST_F(admin_test, long_work_shows_its_progress_on_a_terminal_only) {
    layout.zintra = true;
    layout.sample_users = 10;
    for (int i = 0; i < 3000; ++i) {
        char name[33], phone[16];
        std::snprintf(name, sizeof name, "CALLER %04d", i);
        std::snprintf(phone, sizeof phone, "(500)55%d-%04d", i / 1000, i % 1000);
        layout.zintra_records.push_back({name, phone, uint8_t(i % 2)});
    }
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    const std::string d = dir.string();
    struct run_case {
        const char* program;
        std::vector<std::string> args;
        const char* line;
    };
    const run_case cases[] = {
        {ZINTRA_ADMIN, {"--dir", d, "list"}, "ZINTRA: reading 1500 of 3000 records"},
        {ZINTRA_ISAMCHECK, {d}, "ZINTRA: checking 1500 of 3000 records"},
        {ZINTRA_ISAMCHECK, {"--repair", d}, "ZINTRA: indexing 1500 of 3000 records"},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const std::string shown = run_in_terminal(c.program, c.args);
        EXPECT_NE(shown.find(c.line), std::string::npos) << shown.substr(0, 400);
        const std::string piped = run_into_pipe(c.program, c.args);
        EXPECT_FALSE(piped.empty());
        EXPECT_EQ(piped.find(" of 3000 records"), std::string::npos) << piped.substr(0, 400);
        EXPECT_EQ(piped.find('\x1b'), std::string::npos);
    }
}

}  // namespace
