// tests/door/modem_proof_test.cpp - the call-back against modems as sysops
// leave them: whole runs on both kinds of line with modems that echo,
// answer in numbers, ignore the escape or DTR, keep carrier detect on,
// answer late or not at all, and with a caller who stays on line and types
// the modem's answers. Only a call-back the modem really made verifies.
// Also the result lines as modems give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "door/modem_dialogue.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "tests/door/bbs_fixture.h"

namespace {

using door::modem_result;
using door_test::bbs_layout;
using door_test::verify_entry;

TEST(modem_results, words_numbers_and_other_lines) {
    struct {
        const char* line;
        modem_result want;
    } cases[] = {
        {"OK", modem_result::ok},
        {"ok", modem_result::ok},
        {"0", modem_result::ok},
        {"CONNECT", modem_result::connect},
        {"CONNECT 33600/ARQ/V34/LAPM/V42BIS", modem_result::connect},
        {"connect 14400", modem_result::connect},
        {"1", modem_result::connect},
        {"12", modem_result::connect},
        {"RING", modem_result::ring},
        {"2", modem_result::ring},
        {"NO CARRIER", modem_result::no_carrier},
        {"3", modem_result::no_carrier},
        {"ERROR", modem_result::error},
        {"4", modem_result::error},
        {"NO DIALTONE", modem_result::no_dialtone},
        {"6", modem_result::no_dialtone},
        {"BUSY", modem_result::busy},
        {"7", modem_result::busy},
        {"NO ANSWER", modem_result::no_answer},
        {"8", modem_result::no_answer},
        {"VOICE", modem_result::voice},
        // Not results: echoes, progress and connection reports, text.
        {"ATDT5551212", modem_result::none},
        {"AT", modem_result::none},
        {"RINGING", modem_result::none},
        {"CARRIER 33600", modem_result::none},
        {"PROTOCOL: LAPM", modem_result::none},
        {"COMPRESSION: V42BIS", modem_result::none},
        {"CONNECTED TO THE BOARD", modem_result::none},
        {"OKAY", modem_result::none},
        {"40", modem_result::none},
        {"", modem_result::none},
    };
    for (const auto& c : cases) EXPECT_EQ(door::classify_line(c.line), c.want) << c.line;
}

constexpr const char* any_key = "To Continue";
struct step {
    const char* seen;
    const char* keys;
    int64_t delay_ms = 0;
};

const std::vector<step> to_the_call = {{any_key, "x"},        {any_key, "x"}, {"(y/N) ", "\r"},
                                       {"(C/R = 1): ", "\r"}, {any_key, "x"}, {any_key, "x"}};
const std::vector<step> after_connect = {{any_key, "x"}, {"Password: ", "SECRET\r"}, {any_key, "x"}};

// A person who stays on line after the door lets go, reads each modem
// command the door sends and types what a modem would answer, two seconds
// later, then the password.
const std::vector<step> answering_person = {
    {"+++", "OK\r", 2000},
    {"ATH0", "OK\r", 2000},
    {"ATV1", "OK\r", 2000},
    {"AT\r", "OK\r", 2000},
    {"ATDT5551212", "CONNECT 57600\r", 2000},
    {any_key, "x"},
    {"Password: ", "SECRET\r"},
};

struct proof_case {
    const char* what;
    sim::modem_settings modem{};
    bool says_ok = true;
    bool verifies = true;
    const std::vector<step>* caller_after_call = &after_connect;
};

std::vector<proof_case> proof_cases() {
    std::vector<proof_case> v;
    v.push_back({"a modem as it comes"});
    v.push_back({"echo on", {.echo = true}});
    v.push_back({"numeric results", {.numeric = true}});
    v.push_back({"echo on and numeric results", {.echo = true, .numeric = true}});
    v.push_back({"carrier detect always on, the escape taken", {.carrier_always_on = true}});
    v.push_back({"never answers OK", {}, false, false, &answering_person});
    v.push_back({"answers OK late", {.answer_delay_ms = 2500}, true, false, &answering_person});
    v.push_back({"ignores DTR and the escape, a person answers in its place",
                 {.escape = false, .obeys_dtr = false},
                 true,
                 false,
                 &answering_person});
    return v;
}

struct modem_proof : door_test::bbs_fixture {
    void prepare(bool modem_lines) {
        fresh_run();
        sim::set_line_modem_lines(modem_lines);
        bbs_layout layout;
        layout.caller.port = "COM1:";
        layout.settings = "813 50 40 15 20 ATDT 1 0 0 3 0";
        build_bbs(layout);
    }
    static void script(const std::vector<step>& steps) {
        for (const step& s : steps) sim::caller_types_after(s.seen, s.keys, s.delay_ms);
    }
    // The run's outcome: verified with its log, or a failed call-back that
    // stored nothing and told the sysop.
    void expect_outcome(bool verified) {
        door_test::bbs_contents after = read_bbs(
            door_test::bbs_user{"JOHN", "SMITH", 10, "(813)555-1212", "(813)555-3434"});
        for (const std::string& p : after.problems) ADD_FAILURE() << p;
        if (verified) {
            EXPECT_EQ(log_entries(), "700 706 707 703");
            EXPECT_EQ(after.zintra, (std::vector<verify_entry>{{"JOHN Q SMITH", "(813)555-1212", 1}}));
            return;
        }
        EXPECT_EQ(log_entries(), "700 706");
        EXPECT_EQ(after.zintra, std::vector<verify_entry>{}) << door_test::describe(after.zintra);
        EXPECT_EQ(door::get_level(after.caller_record), 10);
        // Still on the sysop's screen when the door has ended.
        std::string screen;
        for (int16_t row = 0; row < 25; ++row) screen += sim::row_text(row);
        EXPECT_NE(screen.find("Call-back not dialled: the modem"), std::string::npos) << screen;
        // Nothing was dialled, and the caller still on line saw nothing more
        // of the door after its commands.
        for (const std::string& c : sim::modem_commands()) EXPECT_NE(c.rfind("ATDT", 0), 0u) << c;
        EXPECT_EQ(sim::line_sent().find("Zintra Door v"), std::string::npos);
        EXPECT_EQ(sim::line_sent().find("Password"), std::string::npos);
    }
};

TEST_F(modem_proof, only_a_modem_that_shows_its_hang_up_calls_back) {
    for (bool modem_lines : {true, false}) {
        for (const proof_case& c : proof_cases()) {
            SCOPED_TRACE(std::string(c.what) +
                         (modem_lines ? ", modem status lines" : ", no modem status lines"));
            prepare(modem_lines);
            sim::modem_set(c.modem);
            sim::modem_says_ok(c.says_ok);
            sim::modem_answer(36, true, "CONNECT 33600");
            script(to_the_call);
            script(*c.caller_after_call);
            EXPECT_EQ(run_door(), 0);
            if (c.verifies) {
                EXPECT_EQ(sim::caller_steps_left(), 0u);
            }
            expect_outcome(c.verifies);
        }
    }
}

// The escape disabled (S2=128): on a line with modem status lines DTR still
// hangs the modem up, and the call-back is sound; on a line without them
// the door cannot bring the modem back, and does not dial.
TEST_F(modem_proof, a_modem_that_ignores_the_escape) {
    for (bool modem_lines : {true, false}) {
        SCOPED_TRACE(modem_lines ? "modem status lines" : "no modem status lines");
        prepare(modem_lines);
        sim::modem_set({.escape = false});
        sim::modem_answer(36, true, "CONNECT 33600");
        script(to_the_call);
        script(modem_lines ? after_connect : answering_person);
        EXPECT_EQ(run_door(), 0);
        expect_outcome(modem_lines);
    }
}

// DTR ignored (&D0) with the escape taken: the escape and ATH0 hang up.
TEST_F(modem_proof, a_modem_that_ignores_dtr_is_hung_up_by_the_escape) {
    prepare(true);
    sim::modem_set({.obeys_dtr = false});
    sim::modem_answer(36, true, "CONNECT 33600");
    script(to_the_call);
    script(after_connect);
    EXPECT_EQ(run_door(), 0);
    expect_outcome(true);
    ASSERT_EQ(sim::modem_escapes().size(), 1u);
    EXPECT_EQ(sim::modem_hangups(), 1);
}

// The modem's answers as lines up to the final result, whatever comes
// before it; a failure result ends its attempt at once; the modem's own
// dial timeout longer than the door's wait; an incoming call's RING line
// on a line without the ring indicator.
TEST_F(modem_proof, results_as_modems_give_them) {
    struct result_case {
        const char* what;
        std::vector<const char*> results;  // one a dial
        sim::modem_settings modem{};
        bool verifies = true;
        const char* log = "700 706 707 703";
        int dials = 1;
        int64_t max_ms = 90'000;  // the whole run
    };
    const std::string chatty =
        "RINGING\r\n\r\nRINGING\r\n\r\nCARRIER 33600\r\n\r\nPROTOCOL: LAPM\r\n\r\n"
        "COMPRESSION: V42BIS\r\n\r\nCONNECT 33600/ARQ/V34/LAPM/V42BIS";
    const result_case cases[] = {
        {"progress lines before the CONNECT", {chatty.c_str()}},
        {"numeric CONNECT", {"1"}},
        {"no dial tone, no answer, then a connection",
         {"NO DIALTONE", "NO ANSWER", "CONNECT 2400"},
         {},
         true,
         "700 706 707 703",
         3},
        {"busy ends the call-back", {"BUSY"}, {}, false, "700 706 714", 1},
        {"voice ends the call-back", {"VOICE"}, {}, false, "700 706 715", 1},
        {"error, three times", {"ERROR", "ERROR", "ERROR"}, {}, false, "700 706", 3},
    };
    for (bool modem_lines : {true, false}) {
        for (const result_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) +
                         (modem_lines ? ", modem status lines" : ", no modem status lines"));
            prepare(modem_lines);
            sim::modem_set(c.modem);
            for (const char* r : c.results)
                sim::modem_answer(
                    36, door::classify_line(r) == modem_result::connect || std::string(r) == chatty, r);
            script(to_the_call);
            if (c.verifies) script(after_connect);
            int64_t start = sim::elapsed_ms();
            EXPECT_EQ(run_door(), 0);
            EXPECT_LT(sim::elapsed_ms() - start, c.max_ms) << "attempts waited for nothing";
            EXPECT_EQ(log_entries(), c.log);
            int dials = 0;
            for (const std::string& cmd : sim::modem_commands()) dials += cmd.rfind("ATDT", 0) == 0;
            EXPECT_EQ(dials, c.dials);
            // Without a connection the modem is left on hook and taking commands.
            if (!c.verifies) {
                EXPECT_FALSE(sim::modem_online());
                EXPECT_FALSE(sim::modem_holding());
                // After the last dial only modem commands went to the line.
                const std::string& sent = sim::line_sent();
                size_t from = sent.rfind("ATDT");
                ASSERT_NE(from, std::string::npos);
                std::string piece;
                for (size_t i = from; i <= sent.size(); ++i) {
                    char ch = i < sent.size() ? sent[i] : '\r';
                    if (ch != '\r' && ch != '\n') {
                        piece.push_back(ch);
                        continue;
                    }
                    EXPECT_TRUE(piece.empty() || piece.rfind("AT", 0) == 0) << "sent: " << piece;
                    piece.clear();
                }
            }
        }
    }
}

// A modem whose own wait for carrier (S7) is longer than the door's: the
// door cancels the dial and waits for the modem's answer before it dials
// again, so that no dial string lands in the middle of a dial.
TEST_F(modem_proof, a_dial_the_door_gives_up_is_cancelled_first) {
    prepare(false);
    sim::modem_set({.dial_timeout_ms = 90'000});
    script(to_the_call);
    EXPECT_EQ(run_door(), 0);
    EXPECT_EQ(log_entries(), "700 706");
    const std::vector<std::string>& cmds = sim::modem_commands();
    int dials = 0;
    for (size_t i = 0; i < cmds.size(); ++i) {
        if (cmds[i].rfind("ATDT", 0) != 0) continue;
        ++dials;
        // Each dial was preceded by a plain AT the modem answered.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(cmds[i - 1], "AT");
    }
    EXPECT_EQ(dials, 3);
    EXPECT_FALSE(sim::modem_online());
}

// RING lines count as the ring indicator where there is none. A call that
// rings in as late as the answer to the AT before the dial is dismissed
// too: a modem going off hook to dial would take that call instead.
TEST_F(modem_proof, a_ring_line_is_dismissed_before_the_dial) {
    struct ring_case {
        const char* when;
        bool with_the_at;                   // else while the line rests after the caller was let go
        std::vector<std::string> commands;  // from ATV1 on
    };
    const ring_case cases[] = {
        {"while the line rests", false, {"ATV1", "ATH1", "ATH0", "AT", "ATDT5551212"}},
        {"with the answer to AT", true, {"ATV1", "AT", "ATH1", "ATH0", "AT", "ATDT5551212"}},
    };
    for (bool modem_lines : {true, false}) {
        for (const ring_case& c : cases) {
            SCOPED_TRACE(std::string(c.when) +
                         (modem_lines ? ", modem status lines" : ", no modem status lines"));
            prepare(modem_lines);
            static bool rung, at_the_at;
            static int64_t off_hook_at;
            rung = false;
            at_the_at = c.with_the_at;
            off_hook_at = -1;
            // Answers a little late, so that the ring can come before one.
            if (at_the_at) sim::modem_set({.answer_delay_ms = 200});
            sim::on_time([](int64_t ms) {
                const std::vector<std::string>& cmds = sim::modem_commands();
                if (rung || cmds.empty()) return;
                if (at_the_at) {
                    if (cmds.size() >= 2 && cmds.back() == "AT" && cmds[cmds.size() - 2] == "ATV1") {
                        rung = true;
                        sim::modem_ring();
                    }
                    return;
                }
                if (off_hook_at < 0 && cmds.back() == "ATH1") off_hook_at = ms;
                if (off_hook_at >= 0 && ms >= off_hook_at + 2000) {
                    rung = true;
                    sim::modem_ring();
                }
            });
            sim::modem_answer(36, true, "CONNECT 33600");
            script(to_the_call);
            script(after_connect);
            EXPECT_EQ(run_door(), 0);
            sim::on_time(nullptr);
            EXPECT_TRUE(rung);
            expect_outcome(true);
            const std::vector<std::string>& cmds = sim::modem_commands();
            auto v1 = std::find(cmds.begin(), cmds.end(), "ATV1");
            ASSERT_NE(v1, cmds.end());
            EXPECT_EQ(std::vector<std::string>(
                          v1, std::min(v1 + std::ptrdiff_t(c.commands.size()), cmds.end())),
                      c.commands);
        }
    }
}

// A call that rings in again whenever one is dismissed (or a ring
// indicator stuck high): no attempt is dialled, and the sysop sees why.
TEST_F(modem_proof, a_line_that_keeps_ringing_is_not_dialled) {
    for (bool modem_lines : {true, false}) {
        SCOPED_TRACE(modem_lines ? "modem status lines" : "no modem status lines");
        prepare(modem_lines);
        static size_t rung_at;
        rung_at = 0;
        sim::on_time([](int64_t) {
            const std::vector<std::string>& cmds = sim::modem_commands();
            // From the rest after the caller was let go, after every command.
            if (std::find(cmds.begin(), cmds.end(), "ATH1") == cmds.end() || cmds.size() == rung_at)
                return;
            rung_at = cmds.size();
            sim::modem_ring();
        });
        sim::modem_answer(36, true, "CONNECT 33600");
        script(to_the_call);
        EXPECT_EQ(run_door(), 0);
        sim::on_time(nullptr);
        EXPECT_EQ(log_entries(), "700 706");
        for (const std::string& c : sim::modem_commands()) EXPECT_NE(c.rfind("ATDT", 0), 0u) << c;
        EXPECT_NE(sim::local_output().find("Not dialled: a call kept ringing in."), std::string::npos);
        EXPECT_FALSE(sim::modem_online());
    }
}

// The door's own call to a caller who then fails the password is not left
// up for the BBS: it is hung up when the door ends, on either kind of line.
TEST_F(modem_proof, a_call_back_whose_caller_fails_is_hung_up_at_the_end) {
    for (bool modem_lines : {true, false}) {
        SCOPED_TRACE(modem_lines ? "modem status lines" : "no modem status lines");
        prepare(modem_lines);
        sim::modem_answer(36, true, "CONNECT 33600");
        script(to_the_call);
        script({{any_key, "x"},
                {"Password: ", "A\r"},
                {"Password: ", "B\r"},
                {"Password: ", "C\r"},
                {"Password: ", "D\r"},
                {"Password: ", "E\r"},
                {any_key, "x"}});
        EXPECT_EQ(run_door(), 0);
        EXPECT_EQ(sim::caller_steps_left(), 0u);
        EXPECT_EQ(log_entries(), "700 706 707 712 712 712 712 712");
        EXPECT_EQ(sim::modem_connects(), 1);
        EXPECT_FALSE(sim::modem_online());
        EXPECT_FALSE(sim::modem_holding());
    }
}

}  // namespace
