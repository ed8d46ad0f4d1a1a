// tests/door/serial_faults_test.cpp - whole runs of the door against a BBS
// directory built with the engine while the line misbehaves: the caller
// hangs up at each stage of a run, CTS is held low, the caller floods the
// line. Every run must
//   - end as the door's rules say: a loss the door did not expect shows
//     "Lost Carrier!" on the local screen only and ends with status 157; a
//     loss during the dial-back, where the door drops the line itself, is
//     ignored and the run goes on;
//   - leave the BBS's files sound (tree validator, every index against the
//     records, the checking tool's header and chain checks) with the
//     caller's records either untouched or exactly as the store step writes
//     them, never half of it;
//   - end soon after the fault, in simulated time, and never hang.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "door/records.h"
#include "platform/platform.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/serial.h"
#include "tests/door/bbs_fixture.h"
#include "tools/isamcheck/check.h"

namespace {

using door_test::bbs_layout;
using door_test::bbs_user;
using door_test::verify_entry;

constexpr const char* john = "JOHN Q SMITH";
constexpr const char* any_key = "To Continue";
// What lost_carrier writes to the local screen.
constexpr const char* lost_text = "\x1b[0;1;33m\r\n\r\nLost Carrier!\r\n";
// What press_any_key sends once the key is taken: the prompt's eraser and
// the normal colour. The wait before the dial-back follows it.
constexpr const char* key_taken = "\x1b[28D\x1b[K\x1b[0;1;33m";
constexpr int32_t lost_status = 157;
// A carrier lost while the door only waits for a key is noticed when a
// byte is next taken or sent: at the latest when the inactivity limit
// (240 seconds, counted in whole seconds) sends its notice.
constexpr int64_t idle_min_ms = 240'000, idle_max_ms = 242'000;

// One step of the caller's script: once the door has sent `seen` (counted
// from the step before), the caller types `keys`, or `action` runs.
struct step {
    std::string seen;
    std::string keys{};
    void (*action)() = nullptr;
};

std::vector<step> operator+(std::vector<step> a, const std::vector<step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- what the faults do, and when they happened ----------------------------

// Simulated milliseconds since install: when the fault came, and the marks
// of the flood rows. -1 until then.
int64_t fault_ms = -1;
int64_t flood_ms = -1;
int64_t answered_ms = -1;
// A run still going after this much simulated time counts as hung.
constexpr int64_t hang_limit_ms = 30 * 60 * 1000;
struct run_hung { int64_t at_ms; };
// Drop the carrier at the door's next wait (for a key, or a pause).
bool drop_when_idle = false;
// Drop the call-back's carrier half a second after it connects (the door
// has seen it by then).
bool drop_on_connect = false;
int64_t connected_ms = -1;
// Drop the carrier after this many file writes (0: never), counting writes
// since the wrapper went in.
int32_t drop_at_write = 0;

void hang_up() {
    fault_ms = sim::elapsed_ms();
    sim::modem_drop_carrier();
}
void cts_low() {
    fault_ms = sim::elapsed_ms();
    sim::modem_hold_cts(true);
}
// CTS low for two seconds: flow control that lets go again in time.
int64_t cts_release_ms = -1;
void cts_low_briefly() {
    cts_low();
    cts_release_ms = fault_ms + 2000;
}
void hang_up_when_idle() { drop_when_idle = true; }
void flood_starts() { flood_ms = sim::elapsed_ms(); }
void door_answers() { answered_ms = sim::elapsed_ms(); }

void watch_time(int64_t now) {
    if (now > hang_limit_ms) throw run_hung{now};
    if (cts_release_ms >= 0 && now >= cts_release_ms) {
        cts_release_ms = -1;
        sim::modem_hold_cts(false);
    }
    if (drop_when_idle) {
        drop_when_idle = false;
        hang_up();
    }
    if (drop_on_connect && sim::modem_connects() > 0) {
        if (connected_ms < 0) connected_ms = now;
        if (now - connected_ms >= 500) {
            drop_on_connect = false;
            hang_up();
        }
    }
}

// The files layer with a counter on writes: the carrier drops right after
// the chosen write, and every write's file is remembered.
const platform::file_ops* real_files = nullptr;
platform::file_ops counted_files{};
std::vector<std::string> handle_paths;
std::vector<std::string> written;        // the file of each write, in order

void remember(int32_t h, const char* path) {
    if (h < 0) return;
    if (handle_paths.size() <= size_t(h)) handle_paths.resize(size_t(h) + 1);
    handle_paths[size_t(h)] = std::filesystem::path(path).filename().string();
}
int32_t counted_open(const char* path, platform::file_access a, platform::file_share s) {
    int32_t h = real_files->open(path, a, s);
    remember(h, path);
    return h;
}
int32_t counted_create(const char* path, platform::file_share s) {
    int32_t h = real_files->create(path, s);
    remember(h, path);
    return h;
}
int32_t counted_open_or_create(const char* path, platform::file_share s) {
    int32_t h = real_files->open_or_create(path, s);
    remember(h, path);
    return h;
}
int32_t counted_write(int32_t h, int64_t pos, const uint8_t* buf, int32_t len) {
    int32_t n = real_files->write_at(h, pos, buf, len);
    written.push_back(size_t(h) < handle_paths.size() ? handle_paths[size_t(h)] : "?");
    if (int32_t(written.size()) == drop_at_write) hang_up();
    return n;
}

void count_writes(int32_t drop_at) {
    real_files = platform::files;
    counted_files = *platform::files;
    counted_files.open = counted_open;
    counted_files.create = counted_create;
    counted_files.open_or_create = counted_open_or_create;
    counted_files.write_at = counted_write;
    platform::files = &counted_files;
    handle_paths.clear();
    written.clear();
    drop_at_write = drop_at;
}

// --- the runs ------------------------------------------------------------------

struct modem_reply {
    int32_t after_ticks;
    bool carrier;
    const char* result;
};

// The caller's records after the run.
enum class records_after : uint8_t {
    untouched_no_zintra,   // the run ended before the door opened its files
    untouched,             // ZINTRA created and empty, the user record as before
    stored,                // verified: level 40 and the verify_record
};

struct fault_case {
    const char* what;
    std::vector<step> steps;
    // Before the run.
    std::string settings = "813 50 40 15 20 ATDT 1 0 0 3 0";
    std::vector<modem_reply> modem{{100, true, "CONNECT 2400"}};
    void (*prepare)(bbs_layout&) = nullptr;
    bool long_info = false;                     // an INFO screen of twelve lines
    bool drop_on_connect = false;
    // After it.
    int32_t status = lost_status;
    records_after records = records_after::untouched;
    const char* log = "";
    // From the fault to the end of the run, in simulated ms; max < 0: any.
    int64_t end_min_ms = 0;
    int64_t end_max_ms = 1000;
    std::vector<const char*> not_sent{};
    int32_t connects = -1;                      // calls the modem connected, -1: any
    int32_t dials = -1;                         // dial commands it took, -1: any
    bool hung_up = false;                       // DTR low at the end
    bool all_steps = true;                      // the caller's whole script ran
};

// The caller's way through a run that passes: welcome, INFO, no change in
// the review, the home number; precal and the call notice; pstcal, the
// password, the congratulations.
const std::vector<step> to_review = {{any_key, "x"}, {any_key, "x"}};
const std::vector<step> to_choice = to_review + std::vector<step>{{"(y/N) ", "\r"}};
const std::vector<step> to_call = to_choice + std::vector<step>{{"(C/R = 1): ", "\r"}};
const std::vector<step> to_dial = to_call + std::vector<step>{{any_key, "x"}, {any_key, "x"}};
const std::vector<step> to_password = to_dial + std::vector<step>{{any_key, "x"}};
const std::vector<step> to_end =
    to_password + std::vector<step>{{"Password: ", "SECRET\r"}, {any_key, "x"}};

std::string long_info_screen() {
    std::string s;
    for (int i = 1; i <= 12; ++i) s += "INFO line " + std::string(i < 10 ? "0" : "") +
                                       std::to_string(i) + " of the screen.\r\n";
    return s;
}

// The steps of to_end after those of done, one of its beginnings.
std::vector<step> rest_after(const std::vector<step>& done) {
    return std::vector<step>(to_end.begin() + long(done.size()), to_end.end());
}

std::vector<fault_case> hang_up_cases() {
    std::vector<fault_case> v;
    v.push_back({.what = "no carrier as the door starts",
                 .steps = {{"", {}, hang_up}},
                 .records = records_after::untouched_no_zintra,
                 .log = ""});
    v.push_back({.what = "welcome key prompt, before the files are opened",
                 .steps = {{any_key, {}, hang_up}},
                 .records = records_after::untouched_no_zintra,
                 .log = "700",
                 .end_min_ms = idle_min_ms,
                 .end_max_ms = idle_max_ms});
    v.push_back({.what = "in the middle of the INFO screen",
                 .steps = {{any_key, "x"}, {"INFO line 05", {}, hang_up}},
                 .long_info = true,
                 .log = "700",
                 .not_sent = {"INFO line 06"}});
    v.push_back({.what = "review prompt",
                 .steps = to_review + std::vector<step>{{"(y/N) ", {}, hang_up_when_idle}},
                 .log = "700",
                 .end_min_ms = idle_min_ms,
                 .end_max_ms = idle_max_ms});
    v.push_back({.what = "review prompt, the answer typed as the line goes",
                 .steps = to_review + std::vector<step>{{"(y/N) ", "Y"}, {"", {}, hang_up}},
                 .log = "700",
                 .not_sent = {"(1-2) "}});
    v.push_back({.what = "editing a phone number in the review",
                 .steps = to_review + std::vector<step>{{"(y/N) ", "Y\r"},
                                                        {"(1-2) ", "1\r"},
                                                        {"home phone: ", {}, hang_up_when_idle}},
                 .log = "700",
                 .end_min_ms = idle_min_ms,
                 .end_max_ms = idle_max_ms});
    v.push_back({.what = "choice of number",
                 .steps = to_choice + std::vector<step>{{"(C/R = 1): ", {}, hang_up_when_idle}},
                 .log = "700",
                 .end_min_ms = idle_min_ms,
                 .end_max_ms = idle_max_ms});
    v.push_back({.what = "NOCALL screen, before the store step",
                 .steps = to_call + std::vector<step>{{"The NOCALL", {}, hang_up}},
                 .prepare = [](bbs_layout& l) { l.nocall_list = "(813)555-1212\r\n"; },
                 .log = "700 702",
                 .dials = 0});
    v.push_back({.what = "precal screen: nobody is called",
                 .steps = to_call + std::vector<step>{{"The precal", {}, hang_up}},
                 .log = "700",
                 .dials = 0});
    v.push_back({.what = "call notice, before the door drops the line",
                 .steps = to_call + std::vector<step>{{any_key, "x"},
                                                      {" You will be called at ", {}, hang_up}},
                 .log = "700",
                 .dials = 0});
    // In the pause before the door drops DTR: nothing is sent or taken
    // until the door expects the loss, so it goes unnoticed.
    v.push_back({.what = "dial-back: the caller's line goes as the door starts the call",
                 .steps = to_dial + std::vector<step>{{key_taken, {}, hang_up}} + rest_after(to_dial),
                 .status = 0,
                 .records = records_after::stored,
                 .log = "700 706 707 703",
                 .end_max_ms = -1,
                 .connects = 1,
                 .dials = 1});
    v.push_back({.what = "dial-back: the call-back's carrier goes as it comes, so the door "
                         "dials again",
                 .steps = to_dial + std::vector<step>{{"ATH1", {}, hang_up}} + rest_after(to_dial),
                 .modem = {{100, true, "CONNECT 2400"}, {100, true, "CONNECT 2400"}},
                 .status = 0,
                 .records = records_after::stored,
                 .log = "700 706 707 703",
                 .end_max_ms = -1,
                 .connects = 2,
                 .dials = 2});
    // Ignored while the door waits for the modem's answer; the challenge's
    // first send finds it.
    v.push_back({.what = "dial-back: the call-back's carrier goes in the connect delay",
                 .steps = to_dial,
                 .settings = "813 50 40 15 20 ATDT 1 2 0 3 0",
                 .drop_on_connect = true,
                 .log = "700 706 707",
                 .end_max_ms = 4000,
                 .not_sent = {"Password: "},
                 .connects = 1,
                 .dials = 1});
    v.push_back({.what = "challenge: pstcal screen",
                 .steps = to_dial + std::vector<step>{{"The pstcal", {}, hang_up}},
                 .log = "700 706 707"});
    v.push_back({.what = "challenge: password prompt",
                 .steps = to_password + std::vector<step>{{"Password: ", {}, hang_up_when_idle}},
                 .log = "700 706 707",
                 .end_min_ms = idle_min_ms,
                 .end_max_ms = idle_max_ms});
    v.push_back({.what = "challenge: the password typed as the line goes",
                 .steps = to_password + std::vector<step>{{"Password: ", "SECRET\r"},
                                                          {"", {}, hang_up}},
                 .log = "700 706 707"});
    v.push_back({.what = "challenge: second try",
                 .steps = to_password + std::vector<step>{{"Password: ", "WRONG\r"},
                                                          {"Password: ", {}, hang_up_when_idle}},
                 .log = "700 706 707 712",
                 .end_min_ms = idle_min_ms,
                 .end_max_ms = idle_max_ms});
    v.push_back({.what = "CNGRAT screen, after the store step",
                 .steps = std::vector<step>(to_end.begin(), to_end.end() - 1) +
                          std::vector<step>{{"The CNGRAT", {}, hang_up}},
                 .records = records_after::stored,
                 .log = "700 706 707 703"});
    v.push_back({.what = "closing banner's pause",
                 .steps = to_end + std::vector<step>{{"Compile Date - 08/19/90\r\n", {}, hang_up}},
                 .records = records_after::stored,
                 .log = "700 706 707 703",
                 // Found by the first send after the 54-tick pause.
                 .end_min_ms = 2900,
                 .end_max_ms = 4000});
    v.push_back({.what = "farewell",
                 .steps = to_end + std::vector<step>{{"Returning to", {}, hang_up}},
                 .records = records_after::stored,
                 .log = "700 706 707 703"});
    // The door is about to hang up itself: a caller who goes first
    // changes nothing.
    v.push_back({.what = "callback notice with hang_up_at_end, where the door hangs up itself",
                 .steps = to_end + std::vector<step>{{"Please callback for further access.\r\n",
                                                      {},
                                                      hang_up}},
                 .settings = "813 50 40 15 20 ATDT 1 0 1 3 0",
                 .status = 0,
                 .records = records_after::stored,
                 .log = "700 706 707 703",
                 .end_max_ms = -1,
                 .hung_up = true});
    return v;
}

std::vector<fault_case> cts_cases() {
    std::vector<fault_case> v;
    v.push_back({.what = "CTS low as the door starts",
                 .steps = {{"", {}, cts_low}},
                 .records = records_after::untouched_no_zintra,
                 .log = "",
                 .end_min_ms = session::send_timeout_ms,
                 .end_max_ms = session::send_timeout_ms + 500});
    v.push_back({.what = "CTS low at the review prompt",
                 .steps = to_review + std::vector<step>{{"(y/N) ", {}, cts_low}, {"", "\r"}},
                 .log = "700",
                 .end_min_ms = session::send_timeout_ms,
                 .end_max_ms = session::send_timeout_ms + 500});
    v.push_back({.what = "CTS low for two seconds at the review prompt: the door waits",
                 .steps = to_review +
                          std::vector<step>{{"(y/N) ", {}, cts_low_briefly}, {"", "\r"}} +
                          rest_after(to_choice),
                 .status = 0,
                 .records = records_after::stored,
                 .log = "700 706 707 703",
                 .end_max_ms = -1});
    v.push_back({.what = "CTS low at the password prompt",
                 .steps = to_password + std::vector<step>{{"Password: ", {}, cts_low}, {"", "S"}},
                 .log = "700 706 707",
                 .end_min_ms = session::send_timeout_ms,
                 .end_max_ms = session::send_timeout_ms + 500});
    // While the door expects the line to go, a send that cannot get
    // through is given up and the run goes on: the modem never hears a
    // dial, and the run ends after its attempts as a call that did not
    // connect.
    v.push_back({.what = "CTS low from the start of the dial-back",
                 .steps = to_dial + std::vector<step>{{key_taken, {}, cts_low}},
                 .status = 0,
                 .log = "700 706",
                 .end_max_ms = 10 * 60 * 1000,
                 .connects = 0,
                 .dials = 0});
    return v;
}

class serial_faults : public door_test::bbs_fixture {
protected:
    // A fresh BBS directory for the case, the script and the modem set up.
    void prepare(const fault_case& c) {
        fresh_run();
        fault_ms = flood_ms = answered_ms = -1;
        drop_on_connect = c.drop_on_connect;
        drop_when_idle = false;
        connected_ms = -1;
        cts_release_ms = -1;
        drop_at_write = 0;
        sim::on_time(watch_time);
        bbs_layout layout;
        layout.caller.port = "COM1:";
        layout.settings = c.settings;
        if (c.prepare) c.prepare(layout);
        build_bbs(layout);
        caller = layout.caller_user;
        if (c.long_info) door_test::write_file(dir / "INFO", long_info_screen());
        for (const modem_reply& m : c.modem) sim::modem_answer(m.after_ticks, m.carrier, m.result);
        for (const step& s : c.steps) {
            if (s.action) sim::caller_acts_after(s.seen, s.action);
            else sim::caller_types_after(s.seen, s.keys);
        }
    }

    // The run to its end: the exit status, or -1 when it hung.
    int32_t run() {
        try {
            return run_door();
        } catch (const run_hung& h) {
            ADD_FAILURE() << "the run was still going after " << h.at_ms << " ms";
            return -1;
        }
    }

    // How the run ended, and what the files hold.
    void check(const fault_case& c, int32_t status) {
        const int64_t end_ms = sim::elapsed_ms();
        EXPECT_EQ(status, c.status);
        EXPECT_GE(fault_ms, 0) << "the fault never came";
        if (c.all_steps) {
            EXPECT_EQ(sim::caller_steps_left(), 0u) << "the door stopped asking early";
        }
        EXPECT_EQ(log_entries(), c.log);

        const std::string& local = sim::local_output();
        const size_t lost = local.find(lost_text);
        if (c.status == lost_status) {
            EXPECT_NE(lost, std::string::npos) << "no Lost Carrier! on the local screen";
            if (lost != std::string::npos) {
                EXPECT_EQ(local.find("Returning to", lost), std::string::npos)
                    << "a farewell after the lost carrier";
            }
        } else {
            EXPECT_EQ(lost, std::string::npos) << "Lost Carrier! shown for an expected loss";
        }
        EXPECT_EQ(sim::line_sent().find("Lost Carrier!"), std::string::npos) << "sent to the caller";
        for (const char* text : c.not_sent)
            EXPECT_EQ(sim::line_sent().find(text), std::string::npos) << "sent: " << text;
        if (fault_ms >= 0 && c.end_max_ms >= 0) {
            EXPECT_GE(end_ms - fault_ms, c.end_min_ms) << "ended too soon after the fault";
            EXPECT_LE(end_ms - fault_ms, c.end_max_ms) << "ended too long after the fault";
        }
        EXPECT_FALSE(sim::line_open()) << "the port was not given back";
        EXPECT_EQ(!sim::line_dtr(), c.hung_up);
        if (c.connects >= 0) {
            EXPECT_EQ(sim::modem_connects(), c.connects);
        }
        if (c.dials >= 0) {
            int32_t dials = 0;
            for (const std::string& cmd : sim::modem_commands())
                if (cmd.rfind("ATDT", 0) == 0) ++dials;
            EXPECT_EQ(dials, c.dials);
        }
        check_files(c.records);
    }

    void check_files(records_after want) {
        door_test::bbs_contents after = read_bbs(caller);
        for (const std::string& p : after.problems) ADD_FAILURE() << p;
        isamcheck::check_report report;
        isamcheck::check_directory(dir.string(), report);
        EXPECT_TRUE(report.sound()) << report.text();
        const bool stored = want == records_after::stored;
        EXPECT_EQ(after.zintra_exists, want != records_after::untouched_no_zintra);
        const std::vector<verify_entry> zintra =
            stored ? std::vector<verify_entry>{{john, "(813)555-1212", 1}}
                   : std::vector<verify_entry>{};
        EXPECT_EQ(after.zintra, zintra) << door_test::describe(after.zintra);
        EXPECT_EQ(after.user_count, 301);
        ASSERT_TRUE(after.caller_found);
        // The whole record: the door's fields as stored, every other byte
        // as the BBS wrote it.
        std::array<uint8_t, door::user_record_size> expected = door_test::user_record_of(caller);
        if (stored) door::set_level(expected, 40);
        EXPECT_TRUE(expected == after.caller_record)
            << "the user record is neither untouched nor as stored; level "
            << door::get_level(after.caller_record);
        ASSERT_EQ(after.caller_level_keys.size(), 1u);
        EXPECT_EQ(after.caller_level_keys[0], after.expected_level_key);
    }

    void run_cases(const std::vector<fault_case>& cases) {
        for (const fault_case& c : cases) {
            SCOPED_TRACE(c.what);
            prepare(c);
            if (HasFatalFailure()) return;
            check(c, run());
        }
    }

    bbs_user caller;
};

TEST_F(serial_faults, caller_hangs_up_at_every_stage) { run_cases(hang_up_cases()); }

TEST_F(serial_faults, cts_held_low) { run_cases(cts_cases()); }

// The carrier goes at each file write from the dial-back on: in the middle
// of the store step's ZINTRA add and user record rewrite as well. Nothing
// in the store step talks to the line, so a loss found there leaves the
// store whole; the run ends as a lost call at the next send.
TEST_F(serial_faults, carrier_lost_at_every_write_of_the_store_step) {
    const fault_case pass{.what = "a run that passes", .steps = to_end, .status = 0};
    // A first run without a fault finds the writes.
    prepare(pass);
    ASSERT_FALSE(HasFatalFailure());
    count_writes(0);
    ASSERT_EQ(run(), 0);
    const std::vector<std::string> writes = written;
    std::vector<size_t> log_writes;          // 1-based write numbers of CALLER1
    for (size_t i = 0; i < writes.size(); ++i)
        if (writes[i] == "CALLER1") log_writes.push_back(i + 1);
    ASSERT_EQ(log_writes.size(), 4u) << "700 706 707 703";
    const size_t at_706 = log_writes[1], at_707 = log_writes[2], at_703 = log_writes[3];
    size_t store_writes = 0;
    for (size_t n = at_707 + 1; n < at_703; ++n) {
        ++store_writes;
        EXPECT_TRUE(writes[n - 1].rfind("USERS", 0) == 0 || writes[n - 1].rfind("ZINTRA", 0) == 0)
            << writes[n - 1];
    }
    EXPECT_GE(store_writes, 4u) << "the store step writes both sets";

    for (size_t n = at_706; n <= writes.size(); ++n) {
        fault_case c = pass;
        const std::string what = "write " + std::to_string(n) + " (" + writes[n - 1] + ")";
        c.what = what.c_str();
        SCOPED_TRACE(c.what);
        if (n == at_706) {
            // The door has dropped the line itself: nothing to lose.
            c.status = 0;
            c.records = records_after::stored;
            c.log = "700 706 707 703";
            c.end_max_ms = -1;
        } else if (n == at_707) {
            c.status = lost_status;
            c.records = records_after::untouched;
            c.log = "700 706 707";
        } else {
            c.status = lost_status;
            c.records = records_after::stored;
            c.log = "700 706 707 703";
        }
        prepare(c);
        ASSERT_FALSE(HasFatalFailure());
        count_writes(int32_t(n));
        // After a lost call the rest of the caller's script never runs.
        c.all_steps = c.status == 0;
        check(c, run());
    }
}

// A flood of 100,000 bytes from the caller at a prompt: the ring keeps the
// newest 1199, which the door takes as typed ahead; everything older is
// gone. The door works through them without waiting and goes on.
TEST_F(serial_faults, flood_of_100000_bytes_at_a_prompt) {
    constexpr size_t flood_size = 100000, kept = size_t(session::rx_ring_size) - 1;
    const uint32_t seed = 20261222;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Older bytes that would change the run if any were kept, then the
    // newest: random bytes without CR and without the letter that answers
    // yes, ending with CR.
    auto flood = [&](std::string_view older, std::string_view avoid) {
        std::string f;
        while (f.size() < flood_size - kept) f += older;
        f.resize(flood_size - kept);
        while (f.size() < flood_size - 1) {
            char b = char(rng() & 0xff);
            if (b != '\r' && avoid.find(b) == std::string_view::npos) f += b;
        }
        return f + "\r";
    };

    // The driver alone first: the ring holds the newest 1199 bytes.
    {
        go_remote();
        const std::string f = flood("x", "");
        sim::line_receives(f);
        ASSERT_EQ(session::com_empty(), 0);
        std::string got;
        for (int16_t b = session::com_getc(); b >= 0; b = session::com_getc()) got += char(b);
        EXPECT_EQ(got.size(), kept);
        EXPECT_TRUE(got == f.substr(flood_size - kept)) << "not the newest bytes";
        EXPECT_EQ(sim::line_pending(), 0u);
    }

    const std::string at_review = flood("Y\r", "Yy\x08\x7f");
    const std::string at_password = flood("SECRET\r", "");
    std::vector<fault_case> cases;
    cases.push_back(
        {.what = "flood at the review prompt",
         .steps = to_review +
                  std::vector<step>{{"(y/N) ", {}, flood_starts},
                                    {"", at_review},
                                    {"(C/R = 1): ", {}, door_answers},
                                    {"", "\r"}} +
                  std::vector<step>(to_end.begin() + long(to_call.size()), to_end.end()),
         .status = 0,
         .records = records_after::stored,
         .log = "700 706 707 703",
         .not_sent = {"(1-2) "}});
    cases.push_back(
        {.what = "flood at the password prompt",
         .steps = to_password +
                  std::vector<step>{{"Password: ", {}, flood_starts},
                                    {"", at_password},
                                    {"Password: ", {}, door_answers},
                                    {"", "SECRET\r"},
                                    {any_key, "x"}},
         .status = 0,
         .records = records_after::stored,
         // The newest bytes are one wrong try; the older right ones are gone.
         .log = "700 706 707 712 703"});
    // What the caller left in the ring is not the modem's answer to the
    // dial: the call-back still connects.
    const std::string at_notice = flood("x", "");
    cases.push_back(
        {.what = "flood at the call notice, before the dial-back",
         .steps = to_call +
                  std::vector<step>{{any_key, "x"}, {any_key, {}, flood_starts}, {"", at_notice}} +
                  rest_after(to_dial),
         .status = 0,
         .records = records_after::stored,
         .log = "700 706 707 703"});
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(c);
        ASSERT_FALSE(HasFatalFailure());
        const int32_t status = run();
        fault_ms = flood_ms;
        fault_case no_bound = c;
        no_bound.end_max_ms = -1;
        check(no_bound, status);
        bool timed = false;
        for (const step& s : c.steps) timed = timed || s.action == door_answers;
        if (!timed) continue;
        ASSERT_GE(answered_ms, 0) << "the door never asked again";
        EXPECT_LT(answered_ms - flood_ms, 1000) << "the door was slow to work through the flood";
    }
}

}  // namespace
