// tests/door/verification_test.cpp - whole runs of the door against a BBS
// directory built with the engine, one row per outcome of the
// verification: what the caller saw, the caller-log entries in order, the
// ZINTRA records, the caller's user record (level, phones, its level_index
// key), the exit status and whether the line was dropped at the end. After
// every run the files must pass the tree validator. Last, the real zintra
// executable in a pseudo-terminal against the demo BBS of make-demo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree/delete.h"
#include "btree/insert.h"
#include "door/records.h"
#include "isam/keys.h"
#include "isam/engine.h"
#include "isam/file_set.h"
#include "isam/records.h"
#include "pager/bytes.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "platform/platform.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "tests/door/bbs_fixture.h"
#include "tools/isamcheck/check.h"

namespace {

using door_test::plain;

using door_test::bbs_layout;
using door_test::bbs_user;
using door_test::verify_entry;

constexpr const char* john = "JOHN Q SMITH";
constexpr const char* name32 = "ABCDEFGHIJKLMNOP QRSTUVWXYZABCDE";
static_assert(std::char_traits<char>::length(name32) == 32);
constexpr const char* banner = "Zintra Door v1.2";
constexpr const char* notice = "Please callback for further access.";
constexpr const char* any_key = "To Continue";

// One step of the caller's script: once the door has sent `seen`, the
// caller types `keys`.
using step = std::pair<const char*, const char*>;

// The caller's keys up to the choice of number: past the welcome and INFO
// screens, no change in the review, Enter for the home number.
const std::vector<step> to_choice = {
    {any_key, "x"}, {any_key, "x"}, {"(y/N) ", "\r"}, {"(C/R = 1): ", "\r"}};

// Takes its left side by value, so joining onto a shared script such as to_choice extends a copy
// and leaves the constant as it was for the next row.
std::vector<step> operator+(std::vector<step> a, const std::vector<step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Past the precal screen and the "You will be called" prompt.
const std::vector<step> before_call = {{any_key, "x"}, {any_key, "x"}};
// After the connection: the pstcal screen, then the password.
const std::vector<step> right_password = {{any_key, "x"}, {"Password: ", "SECRET\r"},
                                          {any_key, "x"}};
// Five bad entries give the five 712 entries the row expects. The first step leaves the pstcal
// screen and the last one answers the prompt that follows the failure.
const std::vector<step> wrong_passwords = {
    {any_key, "x"},          {"Password: ", "A\r"}, {"Password: ", "B\r"}, {"Password: ", "C\r"},
    {"Password: ", "D\r"}, {"Password: ", "E\r"}, {any_key, "x"}};

// One queued answer of the simulated modem, handed to sim::modem_answer field by field. A row with
// no replies leaves the dial unanswered.
struct modem_reply {
    int32_t after_ticks;
    bool carrier;
    const char* result;
};

struct outcome_case {
    const char* what;
    // Before the run.
    std::string settings{};
    const char* home = "(813)555-1212";
    const char* business = "(813)555-3434";
    const char* name = john;
    std::vector<verify_entry> zintra_before{};   // with any, the ZINTRA files exist
    std::vector<step> keys{};
    std::vector<modem_reply> modem{};
    void (*prepare)(bbs_layout&) = nullptr;
    // After it.
    std::vector<const char*> seen{};             // in this order on the caller's screen
    std::vector<const char*> not_seen{};
    // After a call-back without a connection: on the sysop's screen only,
    // nothing of it sent to the line.
    std::vector<const char*> local_only{};
    const char* log = "";
    std::vector<verify_entry> zintra_after{};
    int16_t level = 10;
    const char* home_field = "(813)555-1212";
    const char* business_field = "(813)555-3434";
    int32_t status = 0;
    bool hung_up = false;                      // DTR low at the end
    bool zintra_created = true;                // ZINTRA files exist afterwards
    const char* dials = nullptr;               // when given: the modem's dial commands, space-separated
};

// Settings: area code 813, highest 50, verified 40, no-call 15, auto 20,
// ATDT, long distance allowed, connect delay 0, hang_up_at_end, 3
// attempts, zone dialling off.
std::string settings(int long_distance_ok, int hang_up, int zone_ok = 0, int attempts = 3) {
    return "813 50 40 15 20 ATDT " + std::to_string(long_distance_ok) + " 0 " +
           std::to_string(hang_up) + " " + std::to_string(attempts) + " " +
           std::to_string(zone_ok);
}

// At namespace scope because the layout keeps a pointer to it and the lambda that sets that
// pointer cannot capture.
const bbs_user nobody{"NO", "BODY", 10, "", ""};

std::vector<outcome_case> outcome_cases() {
    std::vector<outcome_case> v;
    {
        outcome_case c{.what = "already verified", .settings = settings(1, 1)};
        c.zintra_before = {{john, "(813)555-1212", 1}};
        c.keys = {{any_key, "x"}, {any_key, "x"}};
        c.seen = {"You've Already Been Verified!", banner};
        c.not_seen = {"Do you wish to change", "You will be called", notice};
        c.log = "700 704";
        c.zintra_after = c.zintra_before;
        v.push_back(c);
    }
    for (const char* held : {"(813)555-1212", "(813)555-3434"}) {
        outcome_case c{.what = held[8] == '1' ? "home number held by another caller"
                                              : "business number held by another caller",
                       .settings = settings(1, 0)};
        c.zintra_before = {{"MARY JONES", held, 1}};
        c.keys = {{any_key, "x"}};
        c.seen = {"One of the Phone Numbers you registered with belongs to", "another caller!",
                  "Please leave a [C]omment to the SYSOP explaining why,",
                  "and requesting a manual upgrade.", banner};
        c.not_seen = {"Do you wish to change", notice};
        c.log = "700 708";
        c.zintra_after = c.zintra_before;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "an empty business number is nobody's", .settings = settings(0, 0)};
        c.zintra_before = {{"MARY JONES", "", 0}};
        c.home = "(404)555-1212";
        c.business = "";
        c.home_field = "(404)555-1212";
        c.business_field = "";
        c.keys = to_choice + std::vector<step>{{any_key, "x"}};
        c.seen = {"Do you wish to change", "The NOLONG screen.", banner};
        c.not_seen = {"another caller!"};
        c.log = "700 701";
        c.zintra_after = {{john, "(404)555-1212", 0}, {"MARY JONES", "", 0}};
        c.level = 20;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "no-call list, ZINTRA created", .settings = settings(1, 0)};
        c.prepare = [](bbs_layout& l) { l.nocall_list = "(813)555-1212\r\n"; };
        c.keys = to_choice + std::vector<step>{{any_key, "x"}};
        c.seen = {"Do you wish to change", "The NOCALL screen.", banner};
        c.not_seen = {"You will be called", notice};
        c.log = "700 702";
        c.zintra_after = {{john, "(813)555-1212", 0}};
        c.level = 15;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "long distance not allowed", .settings = settings(0, 1)};
        c.home = "(404)555-1212";
        c.home_field = "(404)555-1212";
        c.keys = to_choice + std::vector<step>{{any_key, "x"}};
        c.seen = {"The NOLONG screen.", banner};
        c.not_seen = {"You will be called", notice};
        c.log = "700 701";
        c.zintra_after = {{john, "(404)555-1212", 0}};
        c.level = 20;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "zone number, zone dialling off", .settings = settings(1, 0)};
        c.home = "(727)555-1212";
        c.home_field = "(727)555-1212";
        c.keys = to_choice + std::vector<step>{{any_key, "x"}};
        c.seen = {"The NOLONG screen.", banner, notice};
        c.not_seen = {"You will be called"};
        c.log = "700 717";
        c.zintra_after = {{john, "(727)555-1212", 0}};
        c.level = 20;
        c.hung_up = true;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "no connection: busy", .settings = settings(1, 0)};
        c.keys = to_choice + before_call;
        c.modem = {{100, true, "BUSY"}};
        c.seen = {"The precal screen.", " You will be called at ", "(813)555-1212"};
        c.local_only = {banner};
        c.not_seen = {notice};
        c.log = "700 706 714";
        c.zintra_created = true;
        c.dials = "ATDT5551212";
        v.push_back(c);
    }
    {
        outcome_case c{.what = "no connection: voice, hang_up_at_end set",
                       .settings = settings(1, 1)};
        c.keys = to_choice + before_call;
        c.modem = {{100, true, "VOICE"}};
        c.seen = {" You will be called at "};
        c.local_only = {banner, notice};
        c.log = "700 706 715";
        c.hung_up = true;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "no connection: no carrier at all",
                       .settings = settings(1, 0, 0, 1)};
        c.keys = to_choice + before_call;
        c.seen = {" You will be called at "};
        c.local_only = {banner};
        c.log = "700 706";
        v.push_back(c);
    }
    {
        outcome_case c{.what = "five wrong passwords", .settings = settings(1, 0)};
        c.keys = to_choice + before_call + wrong_passwords;
        c.modem = {{100, true, "CONNECT 2400"}};
        c.seen = {"The pstcal screen.", " Only 0 tries left.", "Sorry, you have failed verification.",
                  banner};
        c.not_seen = {"The CNGRAT screen.", notice};
        c.log = "700 706 707 712 712 712 712 712";
        c.hung_up = true;  // the door's own call is not left up
        v.push_back(c);
    }
    {
        outcome_case c{.what = "right password, business number changed in the review",
                       .settings = settings(1, 0)};
        c.keys = {{any_key, "x"},
                  {any_key, "x"},
                  {"(y/N) ", "Y\r"},
                  {"(1-2) ", "2\r"},
                  {"business phone: ", "8135557777\r"},
                  {"(y/N) ", "N\r"},
                  {"(C/R = 1): ", "\r"}};
        c.keys = c.keys + before_call + right_password;
        c.modem = {{100, true, "CONNECT 2400"}};
        c.seen = {"(813)555-7777", " You will be called at ", "(813)555-1212", "The pstcal screen.",
                  "The CNGRAT screen.", banner};
        c.not_seen = {notice};
        c.log = "700 711 706 707 703";
        c.zintra_after = {{john, "(813)555-1212", 1}};
        c.level = 40;
        c.business_field = "(813)555-7777";
        v.push_back(c);
    }
    {
        outcome_case c{.what = "retry after verified 0 rewrites the record, business number",
                       .settings = settings(1, 0)};
        c.zintra_before = {{"MARY JONES", "(813)555-8888", 1}, {john, "(404)555-9999", 0}};
        c.keys = std::vector<step>{{any_key, "x"}, {any_key, "x"}, {any_key, "x"},
                                   {"(y/N) ", "\r"}, {"(C/R = 1): ", "2\r"}} +
                 before_call + right_password;
        c.modem = {{100, true, "CONNECT 2400"}};
        c.seen = {"A Prior Verification Failed. Trying Again.", "(813)555-3434",
                  "The CNGRAT screen.", banner};
        c.log = "700 705 706 707 703";
        c.zintra_after = {{john, "(813)555-3434", 1}, {"MARY JONES", "(813)555-8888", 1}};
        c.level = 40;
        v.push_back(c);
    }
    {
        // The looks for damage before the call meet other callers' records
        // (MARY's at the business number, ANN's at the number typed in the
        // review); the rewrite that follows is still of the caller's own,
        // and is refused for ANN's number.
        outcome_case c{.what = "retry at a number another caller holds", .settings = settings(0, 0)};
        c.zintra_before = {{"ANN LEE", "(404)555-6666", 1}, {john, "(404)555-9999", 0},
                           {"MARY JONES", "(404)555-7777", 1}};
        c.home = "(404)555-1212";
        c.business = "(404)555-7777";
        c.keys = {{any_key, "x"},     {any_key, "x"},     {any_key, "x"},
                  {"(y/N) ", "Y\r"},   {"(1-2) ", "1\r"},   {"home phone: ", "4045556666\r"},
                  {"(y/N) ", "\r"},    {"(C/R = 1): ", "\r"}, {any_key, "x"}};
        c.seen = {"A Prior Verification Failed. Trying Again.", "The NOLONG screen.", banner};
        c.log = "700 705 710 701 2:save_verify_record";
        c.zintra_after = c.zintra_before;
        c.level = 20;
        c.home_field = "(404)555-6666";
        c.business_field = "(404)555-7777";
        v.push_back(c);
    }
    {
        outcome_case c{.what = "DUMMYLOK.DAT missing", .settings = settings(1, 1)};
        c.prepare = [](bbs_layout& l) { l.dummylok = false; };
        c.keys = {{any_key, "x"}};
        c.seen = {"Sorry, Problem With Data Files"};
        c.not_seen = {"Do you wish to change", banner, "Could Not Open ISAM Files!"};
        c.log = "700 12:Open_Isam 12:do_callback";
        c.zintra_created = false;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "USERS missing", .settings = settings(1, 1)};
        c.prepare = [](bbs_layout& l) { l.users = false; };
        c.keys = {{any_key, "x"}};
        c.seen = {"Sorry, Problem With Data Files"};
        c.not_seen = {banner};
        c.log = "700 12:Open_Isam 12:do_callback";
        c.zintra_created = false;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "TRUXDOS key naming no user", .settings = settings(0, 0)};
        c.prepare = [](bbs_layout& l) { l.truxdos_user = &nobody; };
        c.home = "(404)555-1212";
        c.keys = to_choice + std::vector<step>{{any_key, "x"}, {any_key, "x"}};
        c.seen = {"The NOLONG screen.", " Unable to save caller information!",
                  " Please notify sysop, for manual upgrade.", banner};
        c.log = "700 701 101:Read_User 713";
        v.push_back(c);
    }
    {
        outcome_case c{.what = "32-character user name found again and rewritten",
                       .settings = settings(0, 0)};
        c.name = name32;
        c.zintra_before = {{name32, "(404)555-0000", 0}};
        c.home = "(404)555-1212";
        c.home_field = "(404)555-1212";
        c.keys = std::vector<step>{{any_key, "x"}, {any_key, "x"}, {any_key, "x"},
                                   {"(y/N) ", "\r"}, {"(C/R = 1): ", "\r"}, {any_key, "x"}};
        c.seen = {"A Prior Verification Failed. Trying Again.", "The NOLONG screen."};
        c.log = "700 705 701";
        c.zintra_after = {{name32, "(404)555-1212", 0}};
        c.level = 20;
        v.push_back(c);
    }
    {
        outcome_case c{.what = "a number another caller holds, typed in the review",
                       .settings = settings(0, 0)};
        c.zintra_before = {{"MARY JONES", "(404)555-7777", 1}};
        c.keys = {{any_key, "x"},
                  {any_key, "x"},
                  {"(y/N) ", "Y\r"},
                  {"(1-2) ", "1\r"},
                  {"home phone: ", "4045557777\r"},
                  {"(y/N) ", "\r"},
                  {"(C/R = 1): ", "\r"},
                  {any_key, "x"}};
        c.seen = {"The NOLONG screen.", banner};
        c.log = "700 710 701 2:save_verify_record";
        // The add is refused by phone_idx: MARY's record is the only one.
        c.zintra_after = c.zintra_before;
        c.level = 20;
        c.home_field = "(404)555-7777";
        v.push_back(c);
    }
    {
        // The BBS holds the caller's record locked: the rewrite is refused
        // at once, the caller is not told they were upgraded, and nothing
        // is stored, so that the next run tries again.
        outcome_case c{.what = "user record held by another process", .settings = settings(0, 0)};
        c.home = "(404)555-1212";
        c.keys = to_choice + std::vector<step>{{any_key, "x"}, {any_key, "x"}};
        c.seen = {"The NOLONG screen.", " Unable to save caller information!", banner};
        c.log = "700 701 42:save_user_record 713";
        v.push_back(c);
    }
    // Numbers the door cannot dial as they stand: neither screened nor
    // dialled, the caller is sent back to the review, corrects the number
    // there and is called on the corrected one.
    for (const char* odd : {"813-555-1212", "(813) 555-1212", "12345678901234567890",
                            "(ABC)DEF-GHIJ", "", "(813)555-12  "}) {
        outcome_case c{.what = odd, .settings = settings(1, 0)};
        c.home = odd;
        c.keys = to_choice + std::vector<step>{{any_key, "x"},
                                               {"(y/N) ", "Y\r"},
                                               {"(1-2) ", "1\r"},
                                               {"home phone: ", "8135551212\r"},
                                               {"(y/N) ", "\r"},
                                               {"(C/R = 1): ", "\r"}};
        c.keys = c.keys + before_call + right_password;
        c.modem = {{100, true, "CONNECT 2400"}};
        c.seen = {" That number must be corrected before it can be called!", "Do you wish to change",
                  " You will be called at ", "(813)555-1212", "The CNGRAT screen."};
        c.log = "700 710 706 707 703";
        c.zintra_after = {{john, "(813)555-1212", 1}};
        c.level = 40;
        c.dials = "ATDT5551212";
        v.push_back(c);
    }
    {
        // Going back to the review, the caller may just choose the other
        // number.
        outcome_case c{.what = "odd business number, then the home number",
                       .settings = settings(1, 0)};
        c.business = "813-555-3434";
        c.keys = std::vector<step>{{any_key, "x"}, {any_key, "x"}, {"(y/N) ", "\r"},
                                   {"(C/R = 1): ", "2\r"}, {any_key, "x"}, {"(y/N) ", "\r"},
                                   {"(C/R = 1): ", "\r"}} +
                 before_call + right_password;
        c.modem = {{100, true, "CONNECT 2400"}};
        c.seen = {" That number must be corrected before it can be called!", "Do you wish to change",
                  " You will be called at ", "(813)555-1212", "The CNGRAT screen."};
        c.log = "700 706 707 703";
        c.zintra_after = {{john, "(813)555-1212", 1}};
        c.level = 40;
        c.business_field = "813-555-3434";
        c.dials = "ATDT5551212";
        v.push_back(c);
    }
    return v;
}

// The dial commands the modem took, space-separated.
std::string dial_commands() {
    std::string out;
    for (const std::string& c : sim::modem_commands())
        if (c.size() > 3 && c.compare(0, 3, "ATD") == 0) out += (out.empty() ? "" : " ") + c;
    return out;
}

class verification : public door_test::bbs_fixture {};

// Locks the byte of DUMMYLOK.DAT that stands for the caller's record (the
// first record of USERS, file number 1) on a handle of its own, as another
// node would; -1 when it cannot.
int32_t hold_caller_record(const std::filesystem::path& dir) {
    // The handle returned carries the lock. The test must keep it open while the door runs and
    // close it afterwards.
    const std::string lock = (dir / "DUMMYLOK.DAT").string();
    int32_t h = platform::files->open(lock.c_str(), platform::file_access::read_write,
                                      platform::file_share::compat);
    if (h < 0) return -1;
    const int64_t first_record = door::user_record_size;   // the header region is one record
    // The record number sits in the low bits and the file number from bit 23 up. Here that is 1 |
    // 8388608, so byte 8388609 is locked. It must match the byte the door itself locks for this
    // record, or the two would not collide.
    const int64_t byte = (first_record / int64_t(door::user_record_size)) | (int64_t(1) << 23);
    if (platform::files->lock(h, byte, 1) != 0) return -1;
    return h;
}

TEST_F(verification, outcomes) {
    for (const outcome_case& c : outcome_cases()) {
        SCOPED_TRACE(c.what);
        fresh_run();
        bbs_layout layout;
        layout.caller.port = "COM1:";
        layout.caller.name = c.name;
        layout.caller.home_phone = c.home;
        layout.caller.business_phone = c.business;
        layout.settings = c.settings;
        layout.zintra = !c.zintra_before.empty();
        layout.zintra_records = c.zintra_before;
        if (c.prepare) c.prepare(layout);
        build_bbs(layout);
        if (HasFatalFailure()) return;
        int32_t held = -1;
        if (std::string(c.what) == "user record held by another process") {
            held = hold_caller_record(dir);
            ASSERT_GE(held, 0);
        }
        for (const modem_reply& m : c.modem) sim::modem_answer(m.after_ticks, m.carrier, m.result);
        for (const step& s : c.keys) sim::caller_types_after(s.first, s.second);

        EXPECT_EQ(run_door(), c.status);
        if (held >= 0) (void)platform::files->close(held);

        const std::string& sent = sim::line_sent();
        size_t at = 0;
        for (const char* text : c.seen) {
            size_t found = sent.find(text, at);
            EXPECT_NE(found, std::string::npos) << "not seen (in order): " << text;
            if (found != std::string::npos) at = found;
        }
        for (const char* text : c.not_seen)
            EXPECT_EQ(sent.find(text), std::string::npos) << "seen: " << text;
        for (const char* text : c.local_only) {
            EXPECT_EQ(sent.find(text), std::string::npos) << "sent to the line: " << text;
            EXPECT_NE(sim::local_output().find(text), std::string::npos) << "not shown: " << text;
        }
        EXPECT_EQ(sim::caller_steps_left(), 0u) << "the door stopped asking early";
        EXPECT_EQ(log_entries(), c.log);
        EXPECT_EQ(!sim::line_dtr(), c.hung_up);
        if (c.dials) {
            EXPECT_EQ(dial_commands(), c.dials);
        }

        door_test::bbs_contents after = read_bbs(layout.caller_user);
        for (const std::string& p : after.problems) ADD_FAILURE() << p;
        EXPECT_EQ(after.zintra_exists, c.zintra_created || layout.zintra);
        EXPECT_EQ(after.zintra, c.zintra_after) << door_test::describe(after.zintra);
        if (!layout.users) continue;
        EXPECT_EQ(after.user_count, layout.sample_users + 1);
        ASSERT_EQ(after.users_levels.size(), 2u);
        EXPECT_GE(after.users_levels[0], 3) << "user_index";
        EXPECT_GE(after.users_levels[1], 3) << "level_index";
        ASSERT_TRUE(after.caller_found);
        EXPECT_EQ(door::get_level(after.caller_record), c.level);
        EXPECT_EQ(door::get_field(after.caller_record, door::user_field::home_phone),
                  c.home_field);
        EXPECT_EQ(door::get_field(after.caller_record, door::user_field::business_phone),
                  c.business_field);
        // Exactly one level_index key for the record, the one its level gives.
        ASSERT_EQ(after.caller_level_keys.size(), 1u);
        EXPECT_EQ(after.caller_level_keys[0], after.expected_level_key);
        // The bytes the door does not own are as the BBS wrote them.
        door::user_record before = door_test::user_record_of(
            {"JOHN", "SMITH", 10, c.home_field, c.business_field});
        door::set_level(before, c.level);
        EXPECT_TRUE(before == after.caller_record) << "bytes beside the door's fields changed";
    }
}

// A busy line must not count as a failed verification. The second run therefore has to follow the
// first-time path, without the prior-failure screen and without 705.
TEST_F(verification, a_failed_dial_back_leaves_the_next_run_a_first_run) {
    bbs_layout layout;
    layout.caller.port = "COM1:";
    layout.settings = settings(1, 0);
    build_bbs(layout);
    ASSERT_FALSE(HasFatalFailure());
    sim::modem_answer(100, true, "BUSY");
    for (const step& s : to_choice + before_call) sim::caller_types_after(s.first, s.second);
    EXPECT_EQ(run_door(), 0);

    // The same caller again, on the same files.
    fresh_run(true);
    sim::modem_answer(100, true, "CONNECT 9600");
    for (const step& s : to_choice + before_call + right_password)
        sim::caller_types_after(s.first, s.second);
    EXPECT_EQ(run_door(), 0);
    EXPECT_EQ(sim::line_sent().find("A Prior Verification Failed"), std::string::npos);
    EXPECT_EQ(sim::caller_steps_left(), 0u);
    // The log is kept between the two runs, so it holds both: 700 706 714 from the first, then 700
    // 706 707 703 from the second.
    EXPECT_EQ(log_entries(), "700 706 714 700 706 707 703");
    door_test::bbs_contents after = read_bbs(layout.caller_user);
    for (const std::string& p : after.problems) ADD_FAILURE() << p;
    EXPECT_EQ(after.zintra, (std::vector<verify_entry>{{john, "(813)555-1212", 1}}));
    EXPECT_EQ(door::get_level(after.caller_record), 40);
}

// What the header of an index file on disk gives: its node size and its
// logical end.
struct index_extent {
    int32_t node_size = 0;
    int32_t logical_end = 0;
};
index_extent extent_of(const std::filesystem::path& idx) {
    const std::string b = door_test::read_file(idx);
    if (b.size() < 64) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    return {isam::get_u16(p + 2), isam::get_i32(p + 28)};
}

// Entries in the rightmost leaf of a unique index after count keys were
// added in ascending order, with inner_keys keys per inner node: a leaf
// holds one key fewer, and the key that overfills it splits it, the
// upper half moving to a new rightmost leaf.
int rightmost_leaf_after(int count, int inner_keys) {
    int entries = 0;
    for (int i = 0; i < count; ++i)
        if (++entries == inner_keys) entries = inner_keys - inner_keys / 2;
    return entries;
}

// A whole verification on USERS and ZINTRA sets of each node size a BBS
// may choose, under the door's engine of 512-byte nodes. ZINTRA holds
// other callers whose names sort before the caller's, as many as leave the
// rightmost leaf of user_idx full, so that storing the caller splits it;
// the caller's level change moves its level_index key among 300 users.
// Every node the door writes must be of the set's own size: afterwards the
// validator and the checking tool find every file sound, and the indexes'
// logical ends lie on their node grids.
TEST_F(verification, a_verification_on_sets_of_every_node_size_leaves_them_sound) {
    for (const int16_t sectors : {int16_t(1), int16_t(2), int16_t(3), int16_t(4)}) {
        const int32_t node_size = sectors * 128;
        SCOPED_TRACE(std::to_string(node_size) + "-byte nodes");
        fresh_run();
        bbs_layout layout;
        layout.caller.port = "COM1:";
        layout.settings = settings(1, 0);
        layout.node_sectors = sectors;
        layout.zintra = true;
        isam::index_capacity name_key;
        ASSERT_TRUE(isam::compute_capacity(uint16_t(node_size), 32, 0, false, name_key));
        int others = 20;
        while (rightmost_leaf_after(others, name_key.inner_max_keys) != name_key.inner_max_keys - 1)
            ++others;
        for (int i = 0; i < others; ++i) {
            char name[33], phone[14];
            std::snprintf(name, sizeof name, "CALLER %03u", unsigned(i) % 1000u);
            std::snprintf(phone, sizeof phone, "(111)555-%04u", unsigned(i) % 10000u);
            layout.zintra_records.push_back({name, phone, 1});
        }
        build_bbs(layout);
        if (HasFatalFailure()) return;
        const index_extent users_before = extent_of(dir / "USERS.IDX");
        const index_extent zintra_before = extent_of(dir / "ZINTRA.IDX");
        ASSERT_EQ(users_before.node_size, node_size);
        ASSERT_EQ(zintra_before.node_size, node_size);

        sim::modem_answer(100, true, "CONNECT 9600");
        for (const step& st : to_choice + before_call + right_password)
            sim::caller_types_after(st.first, st.second);
        EXPECT_EQ(run_door(), 0);
        EXPECT_EQ(sim::caller_steps_left(), 0u);
        EXPECT_EQ(log_entries(), "700 706 707 703");

        door_test::bbs_contents after = read_bbs(layout.caller_user);
        for (const std::string& p : after.problems) ADD_FAILURE() << p;
        ASSERT_EQ(after.zintra.size(), size_t(others) + 1) << door_test::describe(after.zintra);
        EXPECT_EQ(after.zintra.back(), (verify_entry{john, "(813)555-1212", 1}));
        EXPECT_EQ(after.user_count, layout.sample_users + 1);
        ASSERT_TRUE(after.caller_found);
        EXPECT_EQ(door::get_level(after.caller_record), 40);
        ASSERT_EQ(after.caller_level_keys.size(), 1u);
        EXPECT_EQ(after.caller_level_keys[0], after.expected_level_key);
        isamcheck::check_report report;
        isamcheck::check_directory(dir.string(), report);
        EXPECT_TRUE(report.sound()) << report.text();
        for (const char* idx : {"USERS.IDX", "ZINTRA.IDX"}) {
            const index_extent e = extent_of(dir / idx);
            EXPECT_EQ(e.node_size, node_size) << idx;
            EXPECT_EQ((e.logical_end + 1) % node_size, 0) << idx << " logical end " << e.logical_end;
        }
        // Storing the caller split a leaf of ZINTRA: the door allocated.
        EXPECT_GT(extent_of(dir / "ZINTRA.IDX").logical_end, zintra_before.logical_end);
        EXPECT_GE(extent_of(dir / "USERS.IDX").logical_end, users_before.logical_end);
    }
}

// ZINTRA as a crash during a save leaves it, made with the engine on a
// built directory: keys taken from a record, a key leading to a record
// that lacks it, a record's bytes changed beneath its keys.
class zintra_surgery {
public:
    explicit zintra_surgery(const std::filesystem::path& dir) : stem_((dir / "ZINTRA").string()) {
        def_.file_name = stem_.c_str();
        ok_ = isam::init_isam(6, 7, 4) == 0 && isam::open_file_set(def_) == 0;
        EXPECT_TRUE(ok_) << "ZINTRA does not open, error " << isam::isam_error;
    }
    ~zintra_surgery() {
        if (ok_) {
            EXPECT_EQ(isam::close_file_set(def_), 0);
        }
        (void)isam::stop_isam();
    }
    // The position of the record holding name, scanned for: 0 when none.
    int32_t position_of(const std::string& name) {
        door::verify_record r{};
        for (int16_t rc = isam::first_record(data(), r.data()); ok_ && rc == 0;
             rc = isam::next_record(data(), r.data()))
            if (door::get_field(r, door::verify_field::useridx) == name)
                return isam::record_layer.data[size_t(data())].current_position;
        ADD_FAILURE() << "no record of " << name;
        return 0;
    }
    // The record of name loses its key in user_idx (index 1) or phone_idx (2).
    void drop_key(const std::string& name, int16_t index) {
        const int32_t at = position_of(name);
        door::verify_record r{};
        ASSERT_EQ(isam::first_record(data(), r.data()), 0);
        for (; isam::record_layer.data[size_t(data())].current_position != at;)
            ASSERT_EQ(isam::next_record(data(), r.data()), 0);
        uint8_t key[64];
        ASSERT_GT(isam::build_key(int16_t(data() + index), r.data(), key, at).value, 0);
        ASSERT_EQ(btree::delete_key(int16_t(data() + index), key, at), 0);
    }
    // A key for text in the index that leads to the record of name.
    void mislead(const std::string& text, int16_t index, const std::string& name) {
        const int32_t at = position_of(name);
        std::array<uint8_t, 64> key{};
        std::copy(text.begin(), text.end(), key.begin());
        ASSERT_EQ(btree::add_key(int16_t(data() + index), key.data(), at, 0), 0);
    }
    // The name field of the record of name, rewritten beneath its keys.
    void rename(const std::string& name, const std::string& to) {
        const int32_t at = position_of(name);
        door::verify_record r{};
        door::put_field(r, door::verify_field::useridx, to);
        int32_t h = platform::files->open((stem_ + ".DAT").c_str(), platform::file_access::read_write,
                                          platform::file_share::compat);
        ASSERT_GE(h, 0);
        EXPECT_EQ(platform::files->write_at(h, at, r.data(), int32_t(door::verify_field::useridx.size)),
                  int32_t(door::verify_field::useridx.size));
        EXPECT_EQ(platform::files->close(h), 0);
    }

private:
    int16_t data() const { return def_.file_number_out; }
    std::string stem_;
    isam::isam_file_def def_ = door::zintra_definition();
    bool ok_ = false;
};

constexpr const char* mary = "MARY JONES";
constexpr const char* damage_ending = "700 160:ZINTRA: run isamcheck --repair 160:do_callback";

struct damage_case {
    const char* what;
    std::vector<verify_entry> zintra;
    void (*damage)(zintra_surgery&);
    const char* home = "(813)555-1212";
    std::vector<step> keys = {{any_key, "x"}};   // the welcome screen, then the ending
    const char* log = damage_ending;
    std::vector<const char*> seen = {"Sorry, Problem With Data Files"};
    std::vector<const char*> not_seen = {"Do you wish to change", banner};
    int16_t level = 10;
    bool damage_met = true;
};

std::vector<damage_case> damage_cases() {
    const step review_done = {"(y/N) ", "\r"}, choice = {"(C/R = 1): ", "\r"};
    return {
        {.what = "the caller's verified record lost its keys",
         .zintra = {{mary, "(813)555-8888", 1}, {john, "(727)555-0101", 1}},
         .damage = [](zintra_surgery& z) { z.drop_key(john, 1), z.drop_key(john, 2); }},
        {.what = "the caller's record lost its name key, found by the number",
         .zintra = {{john, "(813)555-1212", 0}},
         .damage = [](zintra_surgery& z) { z.drop_key(john, 1); }},
        {.what = "the caller's business number held by a record without its key",
         .zintra = {{mary, "(813)555-3434", 1}},
         .damage = [](zintra_surgery& z) { z.drop_key(mary, 2); }},
        {.what = "the home number's key leads to a record without it",
         .zintra = {{mary, "(404)555-7777", 1}},
         .damage = [](zintra_surgery& z) { z.mislead("(813)555-1212", 2, mary); }},
        {.what = "the caller's name key leads to a record without it",
         .zintra = {{mary, "(404)555-7777", 1}},
         .damage = [](zintra_surgery& z) { z.mislead(john, 1, mary); }},
        {.what = "a retry beside a second record of the caller without keys",
         .zintra = {{john, "(404)555-9999", 0}, {"JOHN Q SMITX", "(404)555-0000", 1}},
         .damage =
             [](zintra_surgery& z) {
                 z.drop_key("JOHN Q SMITX", 1), z.drop_key("JOHN Q SMITX", 2);
                 z.rename("JOHN Q SMITX", john);
             }},
        {.what = "a retry at a home number held by a record without its key",
         .zintra = {{john, "(404)555-9999", 0}, {mary, "(813)555-1212", 1}},
         .damage = [](zintra_surgery& z) { z.drop_key(mary, 2); }},
        {.what = "a number typed in the review, held by a record without its key",
         .zintra = {{mary, "(404)555-7777", 1}},
         .damage = [](zintra_surgery& z) { z.drop_key(mary, 2); },
         .keys = {{any_key, "x"}, {any_key, "x"}, {"(y/N) ", "Y\r"}, {"(1-2) ", "1\r"},
                  {"home phone: ", "4045557777\r"}, review_done, choice},
         .log = "700 710 160:ZINTRA: run isamcheck --repair 160:do_callback",
         .seen = {"Do you wish to change", "(404)555-7777", "Sorry, Problem With Data Files"},
         .not_seen = {"The NOLONG screen.", banner}},
        // Damage elsewhere in ZINTRA is no concern of this caller's run.
        {.what = "another caller's record without keys, at another number",
         .zintra = {{mary, "(813)555-8888", 1}},
         .damage = [](zintra_surgery& z) { z.drop_key(mary, 1), z.drop_key(mary, 2); },
         .home = "(404)555-1212",
         .keys = {{any_key, "x"}, {any_key, "x"}, review_done, choice, {any_key, "x"}},
         .log = "700 701",
         .seen = {"The NOLONG screen.", banner},
         .not_seen = {"Sorry, Problem With Data Files"},
         .level = 20,
         .damage_met = false},
    };
}

// The caller is neither called nor upgraded where ZINTRA lost what would
// have found their record or guarded their number; the sysop is told what
// the set needs, and neither file set is changed.
TEST_F(verification, zintra_damage_is_met_before_the_call) {
    for (const damage_case& c : damage_cases()) {
        SCOPED_TRACE(c.what);
        fresh_run();
        bbs_layout layout;
        layout.caller.port = "COM1:";
        layout.caller.home_phone = c.home;
        layout.settings = settings(0, 0);
        layout.zintra = true;
        layout.zintra_records = c.zintra;
        build_bbs(layout);
        if (HasFatalFailure()) return;
        {
            zintra_surgery z(dir);
            c.damage(z);
            if (HasFatalFailure()) return;
        }
        // Past their headers, which an open may rewrite with its mode.
        const std::string data_before = door_test::read_file(dir / "ZINTRA.DAT").substr(64);
        const std::string index_before = door_test::read_file(dir / "ZINTRA.IDX").substr(64);
        sim::modem_answer(100, true, "CONNECT 2400");
        for (const step& s : c.keys) sim::caller_types_after(s.first, s.second);

        EXPECT_EQ(run_door(), 0);
        const std::string& sent = sim::line_sent();
        size_t at = 0;
        for (const char* text : c.seen) {
            const size_t found = sent.find(text, at);
            EXPECT_NE(found, std::string::npos) << "not seen (in order): " << text;
            if (found != std::string::npos) at = found;
        }
        for (const char* text : c.not_seen) EXPECT_EQ(sent.find(text), std::string::npos) << "seen: " << text;
        EXPECT_EQ(sim::caller_steps_left(), 0u);
        EXPECT_EQ(log_entries(), c.log);
        EXPECT_EQ(dial_commands(), "");
        EXPECT_EQ(sim::local_output().find("ZINTRA is damaged (error 160): run isamcheck --repair") !=
                      std::string::npos,
                  c.damage_met)
            << sim::local_output();
        if (c.damage_met) {
            EXPECT_EQ(door_test::read_file(dir / "ZINTRA.DAT").substr(64), data_before);
            EXPECT_EQ(door_test::read_file(dir / "ZINTRA.IDX").substr(64), index_before);
        }

        door_test::bbs_contents after = read_bbs(layout.caller_user);
        for (const std::string& p : after.problems)
            if (p.rfind("USERS", 0) == 0) ADD_FAILURE() << p;
        ASSERT_TRUE(after.caller_found);
        EXPECT_EQ(door::get_level(after.caller_record), c.level);
        ASSERT_EQ(after.caller_level_keys.size(), 1u);
        EXPECT_EQ(after.caller_level_keys[0], after.expected_level_key);
    }
}

// --- the real executable -----------------------------------------------------

// The door in an 80x25 pseudo-terminal, read up to marks in its output.
struct terminal_run {
    // Here and in pid, -1 means not started; TearDown relies on it to know what there is to clean
    // up.
    int master = -1;
    pid_t pid = -1;
    std::string output;
    size_t mark = 0;   // plain-text position up to which the output was used
    int status = 0;

    // Reads until needle appears behind the mark (moving the mark past it),
    // the terminal closes, or 20 seconds pass. An empty needle reads to the end.
    bool read_past(const std::string& needle) {
        // The limit applies to each call, so a long script may take more than 20 seconds in total.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (!needle.empty()) {
                // The plain text is made anew from all the output, since a read can end in the
                // middle of an escape sequence. The mark is an offset in this text, not in the raw
                // output.
                size_t at = plain(output).find(needle, mark);
                if (at != std::string::npos) {
                    mark = at + needle.size();
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return false;
            pollfd p{master, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the top, where the time left
            // decides whether to give up.
            if (poll(&p, 1, int(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            // On Linux, reading the master side fails once the other side is closed, so an error
            // counts as the end of output just as 0 does. That is success just when reading to the
            // end was asked for.
            if (n <= 0) return needle.empty();   // the door has closed the terminal
            output.append(buf, size_t(n));
        }
    }
    // Waiting for the prompt first keeps the keys from being taken by an earlier question. With
    // empty keys it just waits, since writing 0 bytes returns 0 and matches.
    bool answer(const std::string& prompt, const std::string& keys) {
        if (!read_past(prompt)) return false;
        return write(master, keys.data(), keys.size()) == ssize_t(keys.size());
    }
};

// Runs a program to its end; its exit status, -1 when it did not run.
int run_program(const char* program, const char* argument) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execl(program, program, argument, static_cast<char*>(nullptr));
        // Reached when execl fails. _exit ends the child at once, without running the test
        // program's exit handlers a second time.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class verification_terminal : public door_test::bbs_fixture {
protected:
    void TearDown() override {
        // A result of 0 means the door is still running, as after a failed ASSERT. If the test has
        // already collected it, waitpid returns -1 and no signal is sent to a process number that
        // may have been reused.
        if (run.pid > 0 && waitpid(run.pid, nullptr, WNOHANG) == 0) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, nullptr, 0);
        }
        if (run.master >= 0) close(run.master);
        // The base class comes last, when the door is gone and its terminal closed.
        bbs_fixture::TearDown();
    }
    terminal_run run;
};

TEST_F(verification_terminal, demo_caller_is_verified_at_a_local_number) {
#ifndef ZINTRA_MAKE_DEMO
    GTEST_SKIP() << "make-demo is not built";
#else
    ASSERT_EQ(run_program(ZINTRA_MAKE_DEMO, dir.c_str()), 0);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    // The child gets the new terminal as its standard input, output and error; the test keeps the
    // master side.
    run.pid = forkpty(&run.master, nullptr, nullptr, &ws);
    if (run.pid == 0) {
        // Different exit codes tell a failed chdir (120) from a failed execl (121). The directory
        // must be changed first, because ZINTRA.CNF is given as a relative path.
        if (chdir(dir.c_str()) != 0) _exit(120);
        setenv("TERM", "xterm", 1);
        execl(ZINTRA_BINARY, "zintra", "ZINTRA.CNF", static_cast<char*>(nullptr));
        _exit(121);
    }
    ASSERT_GT(run.pid, 0);
    // Welcome and INFO; the review, with a new business number; the home
    // number, which is local; the precal screen and the notice; pstcal; the
    // password; the congratulations.
    ASSERT_TRUE(run.answer("To Continue", "x")) << plain(run.output);
    ASSERT_TRUE(run.answer("To Continue", "x")) << plain(run.output);
    ASSERT_TRUE(run.answer("(y/N) ", "y\r")) << plain(run.output);
    ASSERT_TRUE(run.answer("(1-2) ", "2\r")) << plain(run.output);
    ASSERT_TRUE(run.answer("business phone: ", "8135559999\r")) << plain(run.output);
    // Types nothing: it moves the mark past the redrawn number, so the next "(y/N) " matched is
    // the one asked after the change.
    ASSERT_TRUE(run.answer("(813)555-9999", "")) << plain(run.output);
    ASSERT_TRUE(run.answer("(y/N) ", "\r")) << plain(run.output);
    ASSERT_TRUE(run.answer("(C/R = 1): ", "\r")) << plain(run.output);
    ASSERT_TRUE(run.answer("To Continue", "x")) << plain(run.output);
    ASSERT_TRUE(run.read_past(" You will be called at (813)555-1212")) << plain(run.output);
    ASSERT_TRUE(run.answer("To Continue", "x")) << plain(run.output);
    ASSERT_TRUE(run.answer("To Continue", "x")) << plain(run.output);
    ASSERT_TRUE(run.answer("Please enter Password: ", "SECRET\r")) << plain(run.output);
    ASSERT_TRUE(run.read_past("Congratulations: you are verified.")) << plain(run.output);
    ASSERT_TRUE(run.answer("To Continue", "x")) << plain(run.output);
    ASSERT_TRUE(run.read_past("Zintra Door v1.2")) << plain(run.output);
    ASSERT_TRUE(run.read_past("Returning to Demo BBS.")) << plain(run.output);
    // Collects the rest until the door closes the terminal, so the two checks below that a text is
    // absent look at the complete output.
    run.read_past("");
    ASSERT_EQ(waitpid(run.pid, &run.status, 0), run.pid);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(plain(run.output).find("Please callback"), std::string::npos);
    EXPECT_EQ(plain(run.output).find("SECRET"), std::string::npos) << "the password is not echoed";

    // Local mode dials nobody: no 706 and 707.
    EXPECT_EQ(log_entries(), "700 711 703");
    door_test::bbs_contents after = read_bbs({"JOHN", "SMITH", 10, "", ""});
    for (const std::string& p : after.problems) ADD_FAILURE() << p;
    ASSERT_TRUE(after.caller_found);
    // The level starts at 10 and reaches 40 although no call was made: in local mode the right
    // password is enough.
    EXPECT_EQ(door::get_level(after.caller_record), 40) << "the demo's verified_level";
    EXPECT_EQ(door::get_field(after.caller_record, door::user_field::business_phone),
              "(813)555-9999");
    ASSERT_EQ(after.caller_level_keys.size(), 1u);
    EXPECT_EQ(after.caller_level_keys[0], after.expected_level_key);
    EXPECT_EQ(after.zintra, (std::vector<verify_entry>{{"JOHN Q SMITH", "(813)555-1212", 1}}));
#endif
}

}  // namespace
