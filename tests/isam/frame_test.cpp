// tests/isam/frame_test.cpp - initialisation refusals, the uninitialised
// engine, file number range and the fatal stop.
#include <gtest/gtest.h>

#include "isam/engine.h"
#include "isam/state.h"
#include "pager/data_file.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "platform/sim/sim.h"
#include "tests/isam/fixture.h"

namespace {

using namespace isam;

// A refused start: the three arguments in the order init_isam takes them, and the status expected
// both as its return value and in isam_error. The text in what labels the row when a check fails.
struct init_case {
    const char* what;
    int16_t buffers, files, sectors;
    int16_t want;
};

TEST(init_isam, refuses_bad_arguments_in_order) {
    sim::install();
    // A file count of 21 gives 104 even with two buffers, which alone give 11, so the limit on
    // files is tested before the buffers.
    const init_case cases[] = {
        {"file count 18", 6, 18, 4, 182},
        {"file count 19", 6, 19, 4, 182},
        {"file count 20", 6, 20, 4, 182},
        {"file count 21", 6, 21, 4, 104},
        {"over 20 wins over bad buffers", 2, 21, 4, 104},
        {"two buffers", 2, 7, 4, 11},
        {"no node sectors", 6, 7, 0, 11},
        {"negative block count", 6, -4, 4, 11},
    };
    for (const init_case& c : cases) {
        // Each row needs an engine that is not running, since a running one answers 125 whatever
        // the arguments are.
        engine = engine_state{};
        // The 9 stands for a file number left by an earlier error. The check for 0 below then
        // proves that init_isam wrote the field.
        isam_error_file = 9;
        EXPECT_EQ(init_isam(c.buffers, c.files, c.sectors), c.want) << c.what;
        EXPECT_EQ(isam_error, c.want) << c.what;
        EXPECT_EQ(isam_error_file, 0) << c.what;
        EXPECT_FALSE(engine.initialised) << c.what;
    }
}

TEST(init_isam, door_sizes_and_second_call) {
    sim::install();
    engine = engine_state{};
    ASSERT_EQ(init_isam(6, 7, 4), 0);
    // Seven files asked for give ten blocks, numbered 0 to 9, and four sectors give a 512-byte
    // node, 128 bytes to a sector.
    EXPECT_EQ(engine.block_count, 10);
    EXPECT_EQ(engine.node_size, 512);
    for (int16_t n = 0; n < 10; ++n) EXPECT_EQ(engine.files[n].file_status, 'n');
    EXPECT_EQ(init_isam(6, 7, 4), 125);
    EXPECT_EQ(isam_error_file, 0);
    EXPECT_EQ(init_isam(6, 7, 4), 125) << "twice, still refused";
    EXPECT_EQ(stop_isam(), 0);
    EXPECT_EQ(stop_isam(), 0) << "a second stop is harmless";
    EXPECT_EQ(init_isam(6, 7, 4), 0) << "may start again after a stop";
    EXPECT_EQ(stop_isam(), 0);
}

TEST(get_file_control, before_init_and_out_of_range) {
    sim::install();
    // A default engine_state counts as not initialised. Lookups then answer 47 with a null or zero
    // value, even for a number that would be valid later.
    engine = engine_state{};
    EXPECT_EQ(get_file_control(0).value, nullptr);
    EXPECT_EQ(get_file_control(0).status, 47);
    EXPECT_EQ(new_record(1).value, 0);
    EXPECT_EQ(new_record(1).status, 47);
    EXPECT_EQ(count_records(1).value, 0);
    EXPECT_EQ(count_records(1).status, 47);
    ASSERT_EQ(init_isam(6, 7, 4), 0);
    // With ten blocks the valid numbers are 0 to 9, so -1 and 10 lie just outside the two ends.
    for (int16_t n : {int16_t(-1), int16_t(10), int16_t(19)}) {
        EXPECT_EQ(get_file_control(n).value, nullptr);
        EXPECT_EQ(get_file_control(n).status, 22) << n;
    }
    EXPECT_EQ(get_file_control(3).value, nullptr);
    EXPECT_EQ(get_file_control(3).status, 26) << "free block";
    // No call is expected to set 'q', so the test writes it straight into the block. The simulated
    // exit throws, which lets the test go on after the fatal stop.
    engine.files[3].file_status = 'q';
    EXPECT_THROW((void)get_file_control(3), sim::exit_called) << "a status out of the table is fatal";
    (void)stop_isam();
}

// What record_log was last given, kept outside the test because the log function is a plain
// function pointer without a context argument.
int16_t logged_number = 0;
std::string logged_text;
void record_log(int16_t number, const char* text) {
    logged_number = number;
    logged_text = text;
}

TEST(fatal_error, prints_bells_logs_and_exits_with_1) {
    sim::install();
    engine = engine_state{};
    // Only the log half is replaced. The default exit stays, and on the simulated platform it
    // arrives as sim::exit_called.
    fatal_stop = {record_log, default_fatal_exit};
    try {
        fatal_error(222);
        FAIL() << "returned";
    } catch (const sim::exit_called& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(sim::stdout_text(), "\nqeltra fatal error #222.\n" + std::string(14, '\a'));
    EXPECT_EQ(logged_number, 222);
    EXPECT_EQ(logged_text, "Fatal");
    // fatal_stop is global, so the defaults go back before the next test, which expects no
    // application stop to be installed.
    fatal_stop = {default_fatal_log, default_fatal_exit};
}

// Without the application's stop (a tool), a broken invariant still ends
// the process with status 1, in a line on standard error: the banner and
// the bells are the door's alone.
TEST(fatal_error, without_a_stop_installed_no_banner) {
    sim::install();
    engine = engine_state{};
    try {
        fatal_error(222);
        FAIL() << "returned";
    } catch (const sim::exit_called& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(sim::stdout_text(), "");
    EXPECT_EQ(sim::stderr_text(), "storage engine: broken invariant 222, stopped\n");
}

}  // namespace
