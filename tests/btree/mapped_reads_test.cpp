// tests/btree/mapped_reads_test.cpp - a shared index read through its
// mapping while another process changes the file: finds and scans while it
// inserts and splits, a file it grew between finds, and a file it cut
// short during a run of finds (failed reads, no crash, then read_at).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "btree/cursor_step.h"
#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

std::string key_text(int i, char kind) {
    char b[16];
    std::snprintf(b, sizeof b, "K%05d%c", i, kind);
    return b;
}

// The files layer of these tests: the simulated one with read_at counted
// (the reads that do not go through the mapping) and real lock pauses, as
// two processes contend for the locks.
platform::file_ops counted_files{};
const platform::file_ops* below = nullptr;
int32_t preads = 0;
int32_t counted_read(int32_t h, int64_t pos, uint8_t* buf, int32_t len) {
    ++preads;
    return below->read_at(h, pos, buf, len);
}
void real_pause() { ::usleep(50); }

class mapped_reads : public tree_test {
protected:
    void SetUp() override {
        tree_test::SetUp();
        below = platform::files;
        counted_files = *below;
        counted_files.read_at = counted_read;
        counted_files.lock_pause = real_pause;
        platform::files = &counted_files;
    }

    // A shared index of 128-byte nodes (they split often) holding count
    // keys of kind 'S'.
    void shared_index(int count) {
        open_index({.key_length = 8,
                    .node_sectors = 1,
                    .buffers = 6,
                    .mode = isam::mode_shared | isam::mode_permanent});
        for (int i = 0; i < count; ++i) ASSERT_EQ(add(key_text(i * 2, 'S'), position_of(i * 2)), 0);
    }
    static int32_t position_of(int i) { return 0x100 + i * 16; }

    // Runs body in a child process with the index opened afresh there
    // (descriptors shared with this process would share its locks); the
    // child waits until go() is called. Its exit status: 0, or 1 when the
    // body failed, 3 on a fatal stop, 4 when the index did not open.
    template <typename Body>
    pid_t in_child(Body body) {
        if (::pipe(go_) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            int rc = 0;
            try {
                stop();
                if (isam::init_isam(6, 7, 1) != 0 ||
                    isam::open_file(0, path("LOCK.DAT").c_str(),
                                    isam::mode_shared | isam::mode_permanent) != 0 ||
                    isam::open_file(index_file, index_path().c_str(), shape_.mode) != 0)
                    ::_exit(4);
                char b;
                (void)!::read(go_[0], &b, 1);
                rc = body() ? 0 : 1;
                stop();
            } catch (const fatal_stop_called& f) {
                std::fprintf(stderr, "child: fatal stop %d\n", f.number);
                rc = 3;
            }
            ::_exit(HasFailure() ? 2 : rc);
        }
        return pid;
    }
    void go() { (void)!::write(go_[1], "g", 1); }
    static int exit_status(pid_t pid, bool wait = true) {
        int status = 0;
        if (::waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    void TearDown() override {
        for (int fd : go_)
            if (fd >= 0) ::close(fd);
        tree_test::TearDown();
    }

    int go_[2] = {-1, -1};
};

TEST_F(mapped_reads, finds_and_scans_see_every_key_while_another_process_inserts_and_splits) {
    constexpr int before = 300, theirs = 3000;
    ASSERT_NO_FATAL_FAILURE(shared_index(before));
    const uint32_t seed = test_seed(20270101u);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (BTREE_SEED replays it)");
    const pid_t child = in_child([&] {
        std::vector<int> mine(theirs);
        for (int i = 0; i < theirs; ++i) mine[size_t(i)] = i;
        std::mt19937 rng(seed);
        std::shuffle(mine.begin(), mine.end(), rng);
        for (int i : mine)
            if (add(key_text(i, 'C'), position_of(i)) != 0) return false;
        return true;
    });
    ASSERT_GT(child, 0);
    try {
        (void)find(key_text(0, 'S'));
        const int64_t mapped_first = fc().map_length;
        ASSERT_GT(mapped_first, 0) << "the first read maps the file";
        go();
        preads = 0;
        int rounds = 0, status = -1;
        while ((status = exit_status(child, false)) < 0 || rounds < 2) {
            ++rounds;
            for (int i = 0; i < before; i += 7)
                ASSERT_EQ(find(key_text(i * 2, 'S')), position_of(i * 2)) << "round " << rounds;
            // A scan as the record layer makes it (the cursor's step when
            // it still stands on the last key, else the search for the key
            // after it): in order, every older key at its place.
            uint8_t k[64], next[64];
            std::string last;
            int older = 0;
            for (int32_t p = btree::first_key(index_file, k).position; p != 0;
                 std::memcpy(k, next, sizeof k)) {
                const std::string t = text(k);
                ASSERT_LT(last, t) << "round " << rounds;
                if (t.back() == 'S') {
                    ASSERT_EQ(t, key_text(older * 2, 'S')) << "round " << rounds;
                    ASSERT_EQ(p, position_of(older * 2));
                    ++older;
                }
                last = t;
                if (btree::step_cursor(fc(), k, true, next, p) == btree::step_result::stale)
                    p = btree::find_key_gt(index_file, k, next).position;
            }
            ASSERT_EQ(older, before) << "round " << rounds;
            if (status >= 0) break;
        }
        EXPECT_EQ(status, 0) << "the child's inserts";
        EXPECT_EQ(preads, 0) << "every read went through the mapping";
        EXPECT_GT(fc().map_length, mapped_first) << "mapped further as the file grew";
        EXPECT_FALSE(fc().map_refused);
        for (int i = 0; i < theirs; ++i) ASSERT_EQ(find(key_text(i, 'C')), position_of(i)) << i;
    } catch (const fatal_stop_called& f) {
        ::kill(child, SIGKILL);
        (void)exit_status(child);
        FAIL() << "fatal stop " << f.number;
    }
    expect_sound();
}

TEST_F(mapped_reads, a_file_grown_by_another_process_between_finds_is_read_through_the_new_part) {
    ASSERT_NO_FATAL_FAILURE(shared_index(20));
    ASSERT_EQ(find(key_text(0, 'S')), position_of(0));
    const int64_t mapped_first = fc().map_length;
    ASSERT_GT(mapped_first, 0);
    const pid_t child = in_child([&] {
        for (int i = 0; i < 1000; ++i)
            if (add(key_text(i, 'C'), position_of(i)) != 0) return false;
        return true;
    });
    go();
    ASSERT_EQ(exit_status(child), 0);
    ASSERT_GT(std::filesystem::file_size(index_path()), uint64_t(mapped_first));
    preads = 0;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(find(key_text(i, 'C')), position_of(i)) << i;
    EXPECT_EQ(preads, 0);
    EXPECT_EQ(fc().map_length, int64_t(std::filesystem::file_size(index_path())));
    expect_sound();
}

TEST_F(mapped_reads, a_file_cut_short_during_finds_fails_them_and_is_read_by_read_at_after) {
    constexpr int count = 2000;
    ASSERT_NO_FATAL_FAILURE(shared_index(count));
    const std::vector<uint8_t> whole = file_bytes(index_path());
    ASSERT_GT(whole.size(), 3u * 4096);
    const pid_t child = in_child([&] { return ::truncate(index_path().c_str(), 4096) == 0; });
    int failed = 0;
    int16_t failure = 0;  // the status of a find that failed
    try {
        for (int i = 0; i < count; i += 3) ASSERT_EQ(find(key_text(i * 2, 'S')), position_of(i * 2));
        ASSERT_NE(fc().map_base, nullptr);
        go();
        int status = -1;
        for (int round = 0; round < 2; round += status >= 0) {
            for (int i = 0; i < count; i += 3) {
                const btree::key_found f = btree::find_key(index_file, key(key_text(i * 2, 'S')).data());
                if (f.position != position_of(i * 2)) ++failed;
                if (f.status != 0) failure = f.status;
            }
            if (status < 0) status = exit_status(child, false);
        }
        EXPECT_EQ(status, 0);
    } catch (const fatal_stop_called& f) {
        (void)exit_status(child);
        FAIL() << "fatal stop " << f.number;
    }
    EXPECT_GT(failed, 0);
    EXPECT_NE(failure, 0);
    EXPECT_TRUE(fc().map_refused) << "a copy out of a lost page failed";
    EXPECT_EQ(fc().map_base, nullptr);
    // The file whole again: found again, by read_at.
    std::ofstream(index_path(), std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char*>(whole.data()), std::streamsize(whole.size()));
    preads = 0;
    for (int i = 0; i < count; i += 3) ASSERT_EQ(find(key_text(i * 2, 'S')), position_of(i * 2)) << i;
    EXPECT_GT(preads, 0);
    EXPECT_EQ(fc().map_base, nullptr);
}

}  // namespace
}  // namespace btree_test
