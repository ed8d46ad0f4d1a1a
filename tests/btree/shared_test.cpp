// tests/btree/shared_test.cpp - two processes inserting into one index file
// opened shared, at the same time, while one of them keeps searching for
// the keys that were there before either started.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

constexpr int keys_per_process = 1200;

std::string shared_key(int i, char kind) {
    char b[16];
    std::snprintf(b, sizeof b, "K%05d%c", i, kind);
    return b;
}

// A held lock is retried after a real pause here: the simulated pause
// returns at once, and two real processes contend for the locks.
void pause_briefly() { ::usleep(50); }

class tree_shared : public tree_test {
protected:
    platform::file_ops files_{};
    void use_real_lock_pause() {
        files_ = *platform::files;
        files_.lock_pause = pause_briefly;
        platform::files = &files_;
    }
    int16_t node_sectors_ = 2;
    void insert_from_two_processes(int16_t node_sectors, int keys_before);
    void open_shared() {
        ASSERT_EQ(isam::init_isam(6, 7, node_sectors_), 0);
        ASSERT_EQ(isam::open_file(0, path("LOCK.DAT").c_str(), isam::mode_shared | isam::mode_permanent), 0);
        reopen(isam::mode_shared);
    }
};

TEST_F(tree_shared, two_processes_insert_at_once_and_searches_find_every_older_key) {
    try {
        insert_from_two_processes(2, 300);
    } catch (const fatal_stop_called& f) {
        FAIL() << "fatal stop " << f.number;
    }
}

TEST_F(tree_shared, two_processes_grow_an_empty_index_with_small_nodes) {
    // Both start on an empty index, and 128-byte nodes split often: both
    // race for the first root and for the roots above it.
    try {
        insert_from_two_processes(1, 0);
    } catch (const fatal_stop_called& f) {
        FAIL() << "fatal stop " << f.number;
    }
}

void tree_shared::insert_from_two_processes(int16_t node_sectors, int keys_before) {
    node_sectors_ = node_sectors;
    open_index({.key_length = 10, .key_type = 12, .node_sectors = node_sectors, .mode = isam::mode_shared});
    use_real_lock_pause();
    const uint32_t seed = test_seed(7u);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (BTREE_SEED replays it)");
    std::mt19937 rng(seed);
    std::vector<int> before(keys_before);
    for (int i = 0; i < keys_before; ++i) before[size_t(i)] = i * 4;
    std::shuffle(before.begin(), before.end(), rng);
    for (int i : before) ASSERT_EQ(add(shared_key(i, 'S'), (i + 1) * 16), 0);

    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child opens the files afresh: descriptors shared with the
        // parent would share its locks too.
        int rc = 0;
        try {
            stop();
            open_shared();
            std::vector<int> mine(keys_per_process);
            for (int i = 0; i < keys_per_process; ++i) mine[size_t(i)] = i;
            std::mt19937 crng(seed + 1);
            std::shuffle(mine.begin(), mine.end(), crng);
            char b = 'r';
            (void)!::write(ready[1], &b, 1);
            (void)!::read(go[0], &b, 1);
            for (int i : mine)
                if (add(shared_key(i, 'C'), (i + 1) * 32) != 0) rc = 1;
            stop();
        } catch (const fatal_stop_called& f) {
            rc = 3;
            std::fprintf(stderr, "child: fatal stop %d\n", f.number);
        }
        ::_exit(HasFailure() ? 2 : rc);
    }
    char b;
    (void)!::read(ready[0], &b, 1);
    (void)!::write(go[1], "g", 1);

    std::vector<int> mine(keys_per_process);
    for (int i = 0; i < keys_per_process; ++i) mine[size_t(i)] = i;
    std::shuffle(mine.begin(), mine.end(), rng);
    int misses = 0;
    for (size_t n = 0; n < mine.size(); ++n) {
        ASSERT_EQ(add(shared_key(mine[n], 'P'), (mine[n] + 1) * 64), 0) << n;
        if (n % 60 == 0) {
            for (int i : before)
                if (find(shared_key(i, 'S')) != (i + 1) * 16) ++misses;
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's inserts failed";
    EXPECT_EQ(misses, 0);

    std::vector<std::string> want;
    for (int i = 0; i < keys_per_process; ++i) {
        want.push_back(shared_key(i, 'C'));
        want.push_back(shared_key(i, 'P'));
    }
    for (int i : before) want.push_back(shared_key(i, 'S'));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(forward(), want);
    for (int i = 0; i < keys_per_process; i += 97) EXPECT_EQ(find(shared_key(i, 'C')), (i + 1) * 32);
    expect_sound();
}

}  // namespace
}  // namespace btree_test
