// tests/btree/shared_test.cpp - two processes inserting into one index file
// opened shared, at the same time, while one of them keeps searching for
// the keys that were there before either started; and a search that meets
// a node another process is half way through writing.
#include <gtest/gtest.h>
#include <poll.h>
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

// A node write copied in two steps, as the system copies a node that
// straddles a page boundary: the writer stops after all but the last entry
// of the root's new image while another process searches the tree. The
// root gets a separator in front of its entries, so its last entry on disk
// is still the old image's empty slot until the second step.
struct torn_write {
    platform::file_ops real{};
    int32_t root = 0;
    int16_t node_size = 0;
    int go = -1, done = -1;  // to the searcher, and back
    bool fired = false;
};
torn_write torn;

int32_t write_in_two_steps(int32_t h, int64_t pos, const uint8_t* buf, int32_t len) {
    if (torn.fired || pos != torn.root || len != torn.node_size)
        return torn.real.write_at(h, pos, buf, len);
    torn.fired = true;
    const int32_t inner_entry = 8 + 4;
    const int32_t cut = btree::node_header_size + (isam::get_i16(buf + 8) - 1) * inner_entry;
    const int32_t first = torn.real.write_at(h, pos, buf, cut);
    (void)!::write(torn.go, "g", 1);
    // The searcher answers at once when nothing holds it back; held back
    // by the write, it answers once the write is whole.
    pollfd answered{torn.done, POLLIN, 0};
    (void)::poll(&answered, 1, 1000);
    const int32_t rest = torn.real.write_at(h, pos + cut, buf + cut, len - cut);
    return first == cut && rest == len - cut ? len : -EIO;
}

TEST_F(tree_shared, a_search_never_sees_a_node_write_half_done) {
    node_sectors_ = 4;
    open_index({.key_length = 8, .node_sectors = 4, .mode = isam::mode_shared});
    use_real_lock_pause();
    // Two levels: a root of a handful of entries over leaves of keys 0, 2, 4, ...
    for (int i = 0; i < 400; i += 2) ASSERT_EQ(add(shared_key(i, 'S'), (i + 1) * 16), 0);
    ASSERT_EQ(isam::read_header(fc()), 0);
    const int32_t root = fc().header.root_position;
    ASSERT_EQ(btree::get_node(root, fc(), btree::read_mode::agreed).value->leaf, 0);

    int go[2], done[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The searcher: the highest keys, which the root's last entry leads to.
        char answer = 'n';
        try {
            stop();
            open_shared();
            (void)!::write(ready[1], "r", 1);
            char b;
            (void)!::read(go[0], &b, 1);
            answer = find(shared_key(398, 'S')) == 399 * 16 && find(shared_key(396, 'S')) == 397 * 16
                         ? 'y'
                         : 'n';
        } catch (const fatal_stop_called& f) {
            answer = 'f';
            std::fprintf(stderr, "searcher: fatal stop %d\n", f.number);
        }
        (void)!::write(done[1], &answer, 1);
        ::_exit(0);
    }
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    torn.real = *platform::files;
    torn.root = root;
    torn.node_size = fc().node_size;
    torn.go = go[1];
    torn.done = done[0];
    torn.fired = false;
    files_ = *platform::files;
    files_.write_at = write_in_two_steps;
    platform::files = &files_;
    // Odd keys until a leaf left of the last splits and the root takes the
    // separator in front of its last entry.
    int last = -1;
    for (int i = 1; !torn.fired && i < 400 && add(shared_key(i, 'S'), (i + 1) * 16) == 0; i += 2)
        last = i;
    platform::files = &torn.real;
    if (!torn.fired) (void)!::write(go[1], "g", 1);  // the searcher must not wait for ever
    char answer = 0;
    const bool answered = ::read(done[0], &answer, 1) == 1;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(torn.fired);
    ASSERT_TRUE(answered);
    ASSERT_EQ(find(shared_key(last, 'S')), (last + 1) * 16);  // the writer's add is whole
    EXPECT_EQ(answer, 'y')
        << "the search read the root half written ('f': a fatal stop, 'n': a key missed)";
    expect_sound();
}

}  // namespace
}  // namespace btree_test
