// tests/door/caller_log_test.cpp - caller-log records byte for byte, the
// log's file name, its lock, and two processes appending at once.
#include "door/caller_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "isam/state.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "tests/door/door_fixture.h"

using namespace std::string_literals;

namespace {

class caller_log : public door_test::door_fixture {
protected:
    // The log of node 3 and the expected time stamp of a record written now.
    std::string log() { return door_test::read_file(dir / "CALLER3"); }
    std::string now_hhmm() {
        platform::local_time t = platform::clock->local(platform::clock->now());
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
        return buf;
    }
    void SetUp() override {
        door_fixture::SetUp();
        session::door_info.node = 3;
    }
};

// The records as the BBS reads them; "HH:MM" stands for the time stamp.
struct record_case {
    const char* what;
    int16_t number;
    const char* text;
    int16_t error_file;
    std::string want;
};

const record_case record_cases[] = {
    {"700: fixed text", 700, "", 0,
     "\0"s "         " "HH:MM" "\0"s " " "DR" "\0"s "  " "700" "\0"s " " "\0"s "   " "\0"s
     "       " "Entered Zintra Door" "\0"s "            " "\r\n"},
    {"701: the passed text is ignored", 701, "x", 0,
     "\0"s "         " "HH:MM" "\0"s " " "DR" "\0"s "  " "701" "\0"s " " "\0"s "   " "\0"s
     "       " "Long Distance Auto Upgrade" "\0"s "     " "\r\n"},
    {"712: the passed (empty) text", 712, "", 0,
     "\0"s "         " "HH:MM" "\0"s " " "DR" "\0"s "  " "712" "\0"s " " "\0"s "   " "\0"s
     "       " "\0"s "                               " "\r\n"},
    {"41: an engine error naming its file", 41, "Read_User", 4,
     "\0"s "         " "HH:MM" "\0"s " " "ER" "\0"s "  " "41" "\0"s "  " "\0"s "   " "4" "\0"s
     "      " "Read_User" "\0"s "                      " "\r\n"},
    {"213: an error without a file number", 213, "check_ld", 4,
     "\0"s "         " "HH:MM" "\0"s " " "ER" "\0"s "  " "213" "\0"s " " "\0"s "   " "\0"s
     "       " "check_ld" "\0"s "                       " "\r\n"},
    {"overlong number and text are cut", -32768, "a text of forty characters, quite long!", 0,
     "\0"s "         " "HH:MM" "\0"s " " "ER" "\0"s "  " "-3276" "\0"s "   " "\0"s
     "       " "a text of forty characters, qui" "\0"s "\r\n"},
    {"file number of five digits", 231, "Fatal", -3276,
     "\0"s "         " "HH:MM" "\0"s " " "ER" "\0"s "  " "231" "\0"s " " "\0"s "   " "-3276"
     "\0"s "  " "Fatal" "\0"s "                          " "\r\n"},
};

TEST_F(caller_log, records_byte_for_byte) {
    std::string expected_log;
    for (const record_case& c : record_cases) {
        ASSERT_EQ(c.want.size(), 73u) << c.what;
        std::string want = c.want;
        want.replace(10, 5, now_hhmm());
        isam::record_layer.isam_error_file = c.error_file;
        door::log_event(c.number, c.text);
        expected_log += want;
        std::string got = log();
        ASSERT_EQ(got.size(), expected_log.size()) << c.what;
        EXPECT_EQ(got.substr(got.size() - 73), want) << c.what;
    }
    // Every record was appended behind the ones before; the first one at 0.
    EXPECT_EQ(log(), expected_log);
}

TEST_F(caller_log, time_stamp_is_the_local_time_of_day) {
    // 37 minutes and 5 hours on from the start: the minutes and the hour
    // move, whatever the time zone.
    sim::advance_seconds(5 * 3600 + 37 * 60);
    door::log_event(700, "");
    EXPECT_EQ(log().substr(10, 5), now_hhmm());
}

TEST_F(caller_log, file_is_caller_and_node_in_the_main_directory) {
    session::door_info.node = 0;
    door::log_event(700, "");
    EXPECT_EQ(door_test::read_file(dir / "CALLER0").size(), 73u);
    // A log copied from DOS in another case is the same file.
    session::door_info.node = 7;
    door_test::write_file(dir / "caller7", "");
    door::log_event(700, "");
    EXPECT_EQ(door_test::read_file(dir / "caller7").size(), 73u);
    EXPECT_FALSE(std::filesystem::exists(dir / "CALLER7"));
}

TEST_F(caller_log, held_lock_is_retried_once_a_second_ten_more_times) {
    for (int32_t n = 1; n <= 10; ++n) sim::fail_nth(sim::file_op::lock, n, EAGAIN);
    int64_t before = sim::elapsed_ms();
    door::log_event(700, "");
    EXPECT_EQ(sim::elapsed_ms() - before, 10'000);
    EXPECT_EQ(log().size(), 73u) << "the eleventh attempt gets the lock";

    sim::clear_faults();
    for (int32_t n = 1; n <= 11; ++n) sim::fail_nth(sim::file_op::lock, n, EAGAIN);
    door::log_event(701, "");
    EXPECT_EQ(log().size(), 73u) << "after eleven refusals the event is lost";

    // Neither attempt left the lock held.
    sim::clear_faults();
    door::log_event(702, "");
    EXPECT_EQ(log().size(), 146u);
}

TEST_F(caller_log, unopenable_log_loses_the_event_quietly) {
    sim::fail_nth(sim::file_op::open, 1, EACCES);
    door::log_event(700, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "CALLER3"));
    EXPECT_EQ(sim::local_output(), "");
    EXPECT_EQ(sim::stdout_text(), "");
}

// Two real processes on the real file layer append at the same moment;
// every record must come out whole, none lost.
TEST_F(caller_log, two_processes_append_whole_records) {
    constexpr int per_child = 300;
    const char* texts[2] = {"first writer", "second writer"};
    // The log exists, as on a running board (creating it is tested above).
    door_test::write_file(dir / "CALLER3", "");
    pid_t pids[2];
    for (int c = 0; c < 2; ++c) {
        pids[c] = fork();
        ASSERT_GE(pids[c], 0);
        if (pids[c] == 0) {
            platform::use_linux();
            for (int i = 0; i < per_child; ++i) door::log_event(int16_t(c == 0 ? 1 : 3), texts[c]);
            _exit(0);
        }
    }
    for (pid_t p : pids) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string got = log();
    ASSERT_EQ(got.size(), size_t(2 * per_child * 73));
    int counts[2] = {0, 0};
    for (size_t at = 0; at < got.size(); at += 73) {
        std::string r = got.substr(at, 73);
        ASSERT_EQ(r[0], '\0') << "record at " << at;
        ASSERT_EQ(r.substr(71), "\r\n") << "record at " << at;
        std::string text = r.substr(39, r.find('\0', 39) - 39);
        if (text == texts[0] && r.substr(22, 2) == "1"s + '\0') ++counts[0];
        else if (text == texts[1] && r.substr(22, 2) == "3"s + '\0') ++counts[1];
        else ADD_FAILURE() << "mixed record at " << at;
    }
    EXPECT_EQ(counts[0], per_child);
    EXPECT_EQ(counts[1], per_child);
}

}  // namespace
