// tests/isam/records_flush_test.cpp - making writes durable: a flush syncs
// every file written since the last one, each once and all at once, and
// reports a sync that failed; the Linux service overlaps the syncs on
// helper threads, reports any one's failure, and keeps working in a child
// process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "isam/records.h"
#include "platform/files.h"
#include "platform/linux/linux.h"
#include "tests/isam/sets.h"

namespace {

using namespace isam;

constexpr int16_t users = 1, user_index = 2;

// --- the engine's flush -------------------------------------------------

// Over the simulated files: what each sync_many call was handed.
platform::file_ops recording_files{};
const platform::file_ops* simulated = nullptr;
std::vector<std::vector<int32_t>> batches;

int32_t recording_sync_many(const int32_t* handles, int32_t count) {
    batches.emplace_back(handles, handles + count);
    return simulated->sync_many(handles, count);
}

class flush_test : public isam_test::engine_test {
protected:
    void SetUp() override {
        engine_test::SetUp();
        simulated = platform::files;
        recording_files = *simulated;
        recording_files.sync_many = recording_sync_many;
        platform::files = &recording_files;
        batches.clear();
        open_lock_file();
        stem_ = path("USERS");
        def_ = isam_test::users_def(mode_shared | mode_permanent);
        def_.file_name = stem_.c_str();
        isam_test::create_and_open(def_);
        // Opening may have written (the mode field of a header).
        (void)flush_dos_buffers();
        batches.clear();
    }
    std::string stem_;
    isam_file_def def_;
};

TEST_F(flush_test, an_add_syncs_the_data_and_the_index_file_together_once_each) {
    // Twenty adds: both files grow on the way, which costs no sync of its
    // own.
    std::vector<std::vector<uint8_t>> recs;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("add " + std::to_string(i));
        recs.push_back(isam_test::user_record("Ann" + std::to_string(i), "Lee", 10));
        batches.clear();
        const int32_t syncs = sim::calls(sim::file_op::sync);
        ASSERT_EQ(add_record(users, recs.back().data()), 0);
        ASSERT_EQ(batches.size(), 1u) << "one call for both files";
        const std::vector<int32_t> want{engine.files[users].handle,
                                        engine.files[user_index].handle};
        EXPECT_EQ(batches[0], want);
        EXPECT_EQ(sim::calls(sim::file_op::sync), syncs + 2);
    }
    // Nothing written since: nothing to sync.
    const int32_t syncs = sim::calls(sim::file_op::sync);
    EXPECT_EQ(flush_dos_buffers(), 0);
    EXPECT_EQ(batches.size(), 1u);
    EXPECT_EQ(sim::calls(sim::file_op::sync), syncs);
}

// Each flock an add takes, by handle and kind.
std::map<std::pair<int32_t, bool>, int32_t> flocks;

int32_t counting_hold(int32_t handle, bool exclusive) {
    ++flocks[{handle, exclusive}];
    return simulated->hold_transfer(handle, exclusive);
}

TEST_F(flush_test, an_add_takes_the_data_files_flock_once_growth_included) {
    recording_files.hold_transfer = counting_hold;
    const int32_t data = engine.files[users].handle;
    bool grew = false;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("add " + std::to_string(i));
        const int32_t end = engine.files[users].header.physical_end;
        std::vector<uint8_t> rec = isam_test::user_record("Bo" + std::to_string(i), "Ray", 10);
        flocks.clear();
        ASSERT_EQ(add_record(users, rec.data()), 0);
        grew = grew || engine.files[users].header.physical_end != end;
        // The header's read, the new tail, the header's write and the
        // record's write under one exclusive hold; no read under a shared one.
        EXPECT_EQ((flocks[{data, true}]), 1);
        EXPECT_EQ((flocks[{data, false}]), 0);
    }
    EXPECT_TRUE(grew) << "the data file grew on the way";
    EXPECT_EQ(engine.files[users].flock_held, 0);
}

TEST_F(flush_test, a_failed_sync_of_either_file_is_reported_and_both_are_synced) {
    for (int32_t failing = 1; failing <= 2; ++failing) {
        SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
        // Both files written since the last flush.
        engine.files[users].written = true;
        engine.files[user_index].written = true;
        const int32_t syncs = sim::calls(sim::file_op::sync);
        sim::fail_nth(sim::file_op::sync, failing, EIO);
        EXPECT_EQ(flush_dos_buffers(), err::write_failed);
        EXPECT_EQ(sim::calls(sim::file_op::sync), syncs + 2) << "the other file still synced";
        EXPECT_FALSE(engine.files[users].written);
        EXPECT_FALSE(engine.files[user_index].written);
        sim::clear_faults();
    }
    // An add whose flush fails has still been made (its record and keys are
    // in place for every process), so it is not reported as failed.
    auto r = isam_test::user_record("Cy", "Roe", 10);
    sim::fail_nth(sim::file_op::sync, 1, EIO);
    EXPECT_EQ(add_record(users, r.data()), 0);
    EXPECT_EQ(file_error, err::write_failed);
    sim::clear_faults();
    isam_test::expect_set_consistent(users, 2, "after the add");
}

// --- the Linux service ----------------------------------------------------

// Over the Linux files: syncs that wait for each other (so that they pass
// only when they run at the same time), fail for chosen handles, and are
// counted by handle.
platform::file_ops meeting_files{};
std::atomic<int32_t> arrived{0};
int32_t expected_arrivals = 0;
std::mutex seen_mutex;
std::map<int32_t, int32_t> seen;   // handle -> syncs
std::map<int32_t, int32_t> failures;  // handle -> the error its sync gives
bool all_met = true;

int32_t meeting_sync(int32_t handle) {
    {
        std::lock_guard<std::mutex> hold(seen_mutex);
        ++seen[handle];
    }
    ++arrived;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < expected_arrivals) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::lock_guard<std::mutex> hold(seen_mutex);
            all_met = false;
            break;
        }
        std::this_thread::yield();
    }
    std::lock_guard<std::mutex> hold(seen_mutex);
    auto f = failures.find(handle);
    if (f != failures.end()) return f->second;
    return platform::posix::file_service.sync(handle);
}

class sync_many_test : public testing::Test {
protected:
    void SetUp() override {
        saved_ = platform::files;
        meeting_files = platform::posix::file_service;
        meeting_files.sync = meeting_sync;
        platform::files = &meeting_files;
        dir_ = std::string(ZINTRA_TEST_TMP) + "/sync-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir_);
        for (int i = 0; i < 4; ++i) {
            const std::string p = dir_ + "/F" + std::to_string(i);
            const int32_t h = platform::posix::file_service.create(p.c_str(),
                                                                   platform::file_share::compat);
            ASSERT_GE(h, 0);
            const uint8_t b[4] = {1, 2, 3, 4};
            ASSERT_EQ(platform::posix::file_service.write_at(h, 0, b, 4), 4);
            handles_.push_back(h);
        }
    }
    void TearDown() override {
        for (int32_t h : handles_) (void)platform::posix::file_service.close(h);
        platform::files = saved_;
        std::filesystem::remove_all(dir_);
    }
    // Runs sync_many over the four handles; every sync must have met the
    // others and every handle must have been synced exactly once.
    int32_t sync_all() {
        arrived = 0;
        expected_arrivals = int32_t(handles_.size());
        all_met = true;
        seen.clear();
        const int32_t r = platform::posix::file_service.sync_many(handles_.data(),
                                                                 int32_t(handles_.size()));
        EXPECT_TRUE(all_met) << "the syncs did not run at the same time";
        EXPECT_EQ(seen.size(), handles_.size());
        for (const auto& [h, n] : seen) EXPECT_EQ(n, 1) << "handle " << h;
        return r;
    }
    const platform::file_ops* saved_ = nullptr;
    std::string dir_;
    std::vector<int32_t> handles_;
};

TEST_F(sync_many_test, the_syncs_overlap_and_any_ones_failure_is_reported) {
    EXPECT_EQ(sync_all(), 0);
    // One failure at each place of the list; then two, the first reported.
    for (size_t at = 0; at < handles_.size(); ++at) {
        failures = {{handles_[at], -EIO}};
        EXPECT_EQ(sync_all(), -EIO) << "failure at " << at;
    }
    failures = {{handles_[3], -ENOSPC}, {handles_[1], -EIO}};
    EXPECT_EQ(sync_all(), -EIO) << "the first in list order";
    failures.clear();
    // A handle that is not open fails of itself.
    meeting_files.sync = platform::posix::file_service.sync;
    const int32_t bad[] = {handles_[0], 9999, handles_[1]};
    EXPECT_EQ(platform::posix::file_service.sync_many(bad, 3), -EBADF);
    EXPECT_EQ(platform::posix::file_service.sync_many(bad, 0), 0);
}

TEST_F(sync_many_test, a_child_process_gets_helpers_of_its_own) {
    EXPECT_EQ(sync_all(), 0);   // the parent's helpers are running now
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);   // a child waiting for its parent's helpers hangs
        arrived = 0;
        expected_arrivals = int32_t(handles_.size());
        all_met = true;
        const int32_t r = platform::posix::file_service.sync_many(handles_.data(),
                                                                 int32_t(handles_.size()));
        ::_exit(r == 0 && all_met ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(sync_all(), 0) << "and the parent's still serve it";
}

}  // namespace
