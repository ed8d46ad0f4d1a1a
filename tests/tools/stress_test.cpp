// tests/tools/stress_test.cpp - the stress program with small counts: eight
// processes on one shared USERS set, each adding, finding, rewriting and
// deleting under lock mode 2; the set must pass the check afterwards, the
// disk must hold exactly what the logs committed, and no position may have
// been handed to two live records. With index nodes of 128 to 512 bytes:
// below 512, half the processes run an engine of the set's node size and
// half the door's. ZINTRA_STRESS_OPERATIONS and
// ZINTRA_STRESS_PROCESSES make it larger (the isamstress program runs the
// same by hand).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "btree/state.h"
#include "pager/frame.h"
#include "platform/sim/sim.h"
#include "tools/stress/stress.h"

namespace {

int env_or(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

TEST(stress_test, processes_sharing_one_users_set_lose_and_double_nothing) {
    for (const int sectors : {1, 2, 3, 4}) {
        SCOPED_TRACE(std::to_string(sectors * 128) + "-byte nodes");
        sim::install();
        isam::reset_engine();
        btree::reset_tree();
        stress::options opt;
        opt.dir = std::string(ZINTRA_TEST_TMP) + "/stress-" + std::to_string(::getpid());
        opt.processes = env_or("ZINTRA_STRESS_PROCESSES", 8);
        opt.operations = env_or("ZINTRA_STRESS_OPERATIONS", 150);
        opt.seed = uint32_t(testing::UnitTest::GetInstance()->random_seed());
        opt.timeout_seconds = 240;
        opt.node_sectors = sectors;
        const stress::result r = stress::run(opt);
        EXPECT_TRUE(r.passed()) << "seed " << opt.seed << "\n" << r.text();
        EXPECT_GT(r.adds, 0);
        EXPECT_GT(r.rewrites, 0);
        EXPECT_GT(r.deletes, 0);
        EXPECT_EQ(r.records_on_disk, r.records_expected);
        std::printf("%s", r.text().c_str());
        std::filesystem::remove_all(opt.dir);
    }
}

// The driver finds what a broken engine would do: without the region
// locks the processes race for the header and the nodes.
TEST(stress_test, without_locks_the_run_is_found_to_fail) {
    sim::install();
    isam::reset_engine();
    btree::reset_tree();
    stress::options opt;
    opt.dir = std::string(ZINTRA_TEST_TMP) + "/stress-nolock-" + std::to_string(::getpid());
    opt.processes = 8;
    opt.operations = 400;
    opt.seed = uint32_t(testing::UnitTest::GetInstance()->random_seed());
    opt.timeout_seconds = 120;
    opt.without_locks = true;
    const stress::result r = stress::run(opt);
    EXPECT_FALSE(r.passed()) << "seed " << opt.seed << "\n" << r.text();
    std::filesystem::remove_all(opt.dir);
}

}  // namespace
