// tests/isam/crash_test.cpp - a writer process killed with SIGKILL at
// random moments while it adds, rewrites and deletes users, round after
// round on the same set. After each kill every tree must be sound and the
// only disagreement allowed is the one the operation in flight left (a
// record without some of its keys, a key without its record, a count one
// off, a slot taken or given back halfway), all about one record; later
// operations must work on the set as it is; and the repair must leave a set
// that passes. The sets are made and filled with index nodes of 128 to 512
// bytes, as the BBS may make them; the writer is the door's engine.
// ZINTRA_CRASH_ROUNDS sets the number of rounds for each node size.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "pager/data_file.h"
#include "platform/platform.h"
#include "tests/isam/reliability.h"

namespace reliability {
namespace {

int env_or(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string surname_of(std::mt19937& rng, int round, int n) {
    char b[24];
    std::snprintf(b, sizeof b, "%06X%03d%05d", unsigned(rng() & 0xFFFFFF), round % 1000, n % 100000);
    return b;
}

int32_t no_sync(int32_t) { return 0; }
int32_t no_sync_many(const int32_t*, int32_t) { return 0; }

// A writer told to die after a number of writes ends (status 9) just
// before the next one, as a kill between two writes leaves the files.
int writes_before_death = -1;
int32_t (*system_write)(int32_t, int64_t, const uint8_t*, int32_t) = nullptr;
int32_t write_or_die(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len) {
    if (writes_before_death-- == 0) ::_exit(9);
    return system_write(handle, pos, buf, len);
}

// The writer: never ends by itself (the parent kills it). Exit status 0
// only if it ran out of operations. What a killed process wrote stays in
// the system's cache, so the writer skips making it durable: its
// operations then take their time in the engine, where the kills land.
// It adds no user while the set holds max_records or more.
[[noreturn]] void writer(const std::string& dir, uint32_t seed, int round, int32_t max_records) {
    drop_engine();
    platform::use_linux();
    static platform::file_ops fast = *platform::files;
    fast.sync = no_sync;
    fast.sync_many = no_sync_many;
    if (writes_before_death >= 0) {
        system_write = fast.write_at;
        fast.write_at = write_or_die;
    }
    platform::files = &fast;
    isam::fatal_stop = {isam::default_fatal_log, isam::default_fatal_exit};
    std::string stems[2];
    isam::isam_file_def d[2];
    if (isam::init_isam(6, 7, 4) != 0) ::_exit(2);
    for (size_t i = 0; i < 2; ++i) {
        stems[i] = dir + "/" + door_sets[i].name;
        d[i] = isamcheck::make_def(door_sets[i], stems[i].c_str(), mode_door);
        if (isam::open_file_set(d[i]) != 0) ::_exit(3);
    }
    std::mt19937 rng(seed);
    std::vector<uint8_t> added, read_buf(static_cast<size_t>(isamcheck::user_length)), changed;
    for (int n = 0; n < 1'000'000; ++n) {
        const uint32_t r = uint32_t(rng() % 10);
        if (r < 6 && isam::count_records(users).value < max_records) {
            added = user_record("W", surname_of(rng, round, n), int16_t(1 + rng() % 50));
            isam::set_lock_mode(isam::lock_exclusive);
            (void)isam::add_record(users, added.data());
            isam::set_lock_mode(isam::lock_none);
            continue;
        }
        // An existing user near a random name.
        std::vector<uint8_t> probe = user_key(user_record("", surname_of(rng, 0, 0), 0));
        if (isam::find_ge_record(user_index, probe.data(), read_buf.data()) != 0 &&
            isam::first_record(user_index, read_buf.data()) != 0)
            continue;
        isam::set_lock_mode(isam::lock_exclusive);
        if (r < 9) {
            changed = read_buf;
            isam::put_i16(changed.data() + isamcheck::user_level_offset, int16_t(1 + rng() % 50));
            (void)isam::rewrite_record(users, read_buf.data(), changed.data());
        } else {
            (void)isam::delete_record(users, read_buf.data());
        }
        isam::set_lock_mode(isam::lock_none);
    }
    ::_exit(0);
}

class crash_test : public sets_test {};

// A split writes the new node, then the split node (whose right link now
// names the new node), then the right neighbour's left link. A crash
// between the last two leaves the neighbour's left link naming the split
// node. The tree is sound (the new node is reachable from the split
// node's right link, as a node the parent does not name yet is), and
// walking backwards must step from the neighbour through the new node.
TEST_F(crash_test, a_split_cut_short_before_the_neighbours_left_link_is_sound_and_walks_backwards) {
    make_sets(2);
    open_sets(2);
    fill_users(60);
    // The first three leaves of the user index, in order.
    const std::string idx = file("USERS.IDX");
    auto disk = isam_test::file_bytes(idx);
    const int32_t root = isam::get_i32(disk.data() + 40);
    ASSERT_EQ(disk[size_t(root) + 12], 0) << "the root is a leaf";
    const int32_t l1 = isam::get_i32(disk.data() + root + 14);
    const int32_t l2 = isam::get_i32(disk.data() + l1);
    ASSERT_NE(l2, 0);
    const int32_t l3 = isam::get_i32(disk.data() + l2);
    ASSERT_NE(l3, 0);
    close_sets();
    // As if l1 had just been split into l1 and l2 when the writer died.
    std::vector<uint8_t> left(4);
    isam::put_i32(left.data(), l1);
    isam_test::patch_bytes(idx, l3 + 4, left);

    const isamcheck::set_report r = check(isamcheck::users_set);
    EXPECT_TRUE(r.structural.empty()) << lines(r);

    open_sets(2);
    std::vector<uint8_t> buf(static_cast<size_t>(isamcheck::user_length));
    int forward = 0, backward = 0;
    for (int16_t rc = isam::first_record(user_index, buf.data()); rc == 0;
         rc = isam::next_record(user_index, buf.data()))
        ++forward;
    int16_t rc = isam::last_record(user_index, buf.data());
    for (; rc == 0; rc = isam::prev_record(user_index, buf.data())) ++backward;
    EXPECT_EQ(rc, isam::err::record_not_found) << "the walk back stopped with error " << rc;
    EXPECT_EQ(forward, 48);
    EXPECT_EQ(backward, forward);
    close_sets();
}

// The same writer on a set of 384-byte nodes (a leaf of level_index holds
// 15 keys, so its adds split leaves), killed
// after each of its first writes in turn: new nodes, split nodes, left
// links, parents, records and headers. Every kill leaves sound trees and
// at most the one operation in flight undone.
TEST_F(crash_test, a_writer_killed_after_any_of_its_writes_leaves_sound_trees) {
    make_sets(2, 3);
    open_sets(2, 3);
    fill_users(150);
    close_sets();
    const std::string start = dir_ + "-start";
    std::filesystem::remove_all(start);
    std::filesystem::copy(dir_, start);
    // The index's logical end: where its nodes end.
    auto index_end = [this] {
        return isam::get_i32(isam_test::file_bytes(file("USERS.IDX")).data() + 28);
    };
    const int32_t end_at_start = index_end();
    for (int writes = 0; writes < 400 && !HasFailure(); ++writes) {
        SCOPED_TRACE("killed after " + std::to_string(writes) + " writes");
        std::filesystem::remove_all(dir_);
        std::filesystem::copy(start, dir_);
        const pid_t pid = ::fork();
        if (pid == 0) {
            writes_before_death = writes;
            writer(dir_, 7, 0, INT32_MAX);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
        const isamcheck::set_report r = check(isamcheck::users_set);
        EXPECT_TRUE(r.structural.empty()) << lines(r);
        EXPECT_LE(r.positions.size(), 1u) << lines(r);
        EXPECT_LE(std::abs(r.header_count - r.records), 1) << lines(r);
    }
    // The writes reached splits: the index has grown by nodes of its own.
    EXPECT_GE(index_end(), end_at_start + 5 * 384);
    std::filesystem::remove_all(start);
}

// The door's sets as the BBS may make them, with index nodes of 128 to
// 512 bytes; the writer is always the door's engine (512-byte nodes). A
// tree has at most 9 inner levels, and an inner node of 128 bytes holds
// only 3 keys of user_index (32 bytes): such a set holds a few thousand
// users at most (fewer, the less evenly its nodes fill), so the writer
// keeps it to 1000.
struct node_size_case {
    int16_t sectors;
    int32_t max_records;
};
constexpr node_size_case node_size_cases[] = {{1, 1000}, {2, INT32_MAX}, {3, INT32_MAX}, {4, INT32_MAX}};

TEST_F(crash_test, a_writer_killed_anywhere_leaves_at_most_its_one_operation_undone) {
    const int rounds = env_or("ZINTRA_CRASH_ROUNDS", 20);
    const uint32_t seed = uint32_t(testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const auto [sectors, max_records] : node_size_cases) {
        SCOPED_TRACE(std::to_string(sectors * 128) + "-byte nodes");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Made and filled by the BBS's engine, of the set's node size.
        make_sets(2, sectors);
        open_sets(2, sectors);
        fill_users(150);
        close_sets();
        if (HasFatalFailure()) return;
        int disagreements = 0, repaired = 0, structural = 0;
        for (int round = 0; round < rounds && !HasFatalFailure(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const uint32_t child_seed = uint32_t(rng());
            const pid_t pid = ::fork();
            if (pid == 0) writer(dir_, child_seed, round, max_records);
            ASSERT_GT(pid, 0);
            // Let it run long enough to be anywhere in an operation.
            const long pause_us = long(2000 + rng() % 30000);
            timespec ts{0, pause_us * 1000};
            ::nanosleep(&ts, nullptr);
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

            const isamcheck::set_report r = check(isamcheck::users_set);
            structural += !r.structural.empty();
            EXPECT_TRUE(r.structural.empty()) << lines(r);
            EXPECT_LE(r.positions.size(), 1u) << lines(r);
            EXPECT_LE(std::abs(r.header_count - r.records), 1) << lines(r);

            // The set works as it is: add, find, rewrite and delete a user.
            open_sets(2);
            auto later = user_record("Later", "R" + std::to_string(round), 3);
            std::vector<uint8_t> buf(static_cast<size_t>(isamcheck::user_length));
            isam::set_lock_mode(isam::lock_exclusive);
            EXPECT_EQ(isam::add_record(users, later.data()), 0);
            isam::set_lock_mode(isam::lock_none);
            EXPECT_EQ(isam::find_record(user_index, user_key(later).data(), buf.data()), 0);
            auto changed = later;
            isam::put_i16(changed.data() + isamcheck::user_level_offset, 9);
            isam::set_lock_mode(isam::lock_exclusive);
            EXPECT_EQ(isam::rewrite_record(users, buf.data(), changed.data()), 0);
            isam::set_lock_mode(isam::lock_none);
            if (round % 2 == 0) {
                EXPECT_EQ(isam::find_record(user_index, user_key(later).data(), buf.data()), 0);
                isam::set_lock_mode(isam::lock_exclusive);
                EXPECT_EQ(isam::delete_record(users, buf.data()), 0);
                isam::set_lock_mode(isam::lock_none);
            }
            // Both walks through each index get to their ends and agree; a key
            // the operation in flight left without its record stops them there
            // (160: the record does not carry the key it was found by).
            for (const int16_t index : {user_index, level_index}) {
                int forward = 0, backward = 0;
                int16_t rc = isam::first_record(index, buf.data());
                for (; rc == 0; rc = isam::next_record(index, buf.data())) ++forward;
                const int16_t forward_end = rc;
                for (rc = isam::last_record(index, buf.data()); rc == 0; rc = isam::prev_record(index, buf.data()))
                    ++backward;
                if (r.positions.empty()) {
                    EXPECT_EQ(forward_end, isam::err::record_not_found) << "forward walk of " << index;
                    EXPECT_EQ(rc, isam::err::record_not_found) << "backward walk of " << index;
                    EXPECT_EQ(forward, backward) << index;
                } else {
                    for (const int16_t end : {forward_end, rc})
                        EXPECT_TRUE(end == isam::err::record_not_found || end == isam::err::record_changed)
                            << "a walk of " << index << " ended with " << end << lines(r);
                }
            }
            close_sets();
            const isamcheck::set_report after = check(isamcheck::users_set);
            EXPECT_TRUE(after.structural.empty()) << lines(after);
            for (int32_t p : after.positions) EXPECT_TRUE(r.positions.count(p)) << lines(after);

            if (!r.sound()) {
                ++disagreements;
                const isamcheck::set_repair fix = repair(isamcheck::users_set);
                EXPECT_TRUE(fix.done()) << lines(fix.after);
                repaired += fix.done();
            }
        }
        const isamcheck::set_report last = check(isamcheck::users_set);
        EXPECT_TRUE(last.sound()) << lines(last);
        std::printf("crash, %d-byte nodes: %d rounds, %d left an in-flight disagreement, %d repaired, "
                    "%d structural; %d records at the end\n",
                    sectors * 128, rounds, disagreements, repaired, structural, last.records);
    }
}

}  // namespace
}  // namespace reliability
