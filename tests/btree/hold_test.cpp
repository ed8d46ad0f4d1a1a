// tests/btree/hold_test.cpp - the file's flock held once for several
// transfers of one call: how often a find, an add and a delete take it,
// that no call returns with it held (another description of the file gets
// LOCK_EX at once), and that a wait for a region lock never holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

struct flock_count {
    platform::file_ops real{};
    int32_t shared = 0;
    int32_t exclusive = 0;
};
flock_count holds;

int32_t counting_hold(int32_t h, bool exclusive) {
    ++(exclusive ? holds.exclusive : holds.shared);
    return holds.real.hold_transfer(h, exclusive);
}

class hold_test : public tree_test {
protected:
    platform::file_ops files_{};
    void SetUp() override {
        tree_test::SetUp();
        open_index(
            {.key_length = 8, .node_sectors = 1, .mode = isam::mode_shared | isam::mode_permanent});
        for (int i = 0; i < 300; ++i) ASSERT_EQ(add("K" + std::to_string(1000 + 2 * i), 0x100 + i), 0);
        holds = {.real = *platform::files};
        files_ = *platform::files;
        files_.hold_transfer = counting_hold;
        platform::files = &files_;
    }
    void TearDown() override {
        platform::files = &holds.real;
        tree_test::TearDown();
    }
    int32_t once(const std::string& t) {
        return btree::search_key(index_file, key(t).data(), btree::read_mode::once).answer.position;
    }
    // Whether another description of the index file gets LOCK_EX at once:
    // what the DOS side's transfer meets.
    bool others_get_the_flock() const {
        const int fd = ::open(index_path().c_str(), O_RDWR);
        if (fd < 0) return false;
        const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return got;
    }
};

TEST_F(hold_test, each_call_takes_the_flock_once_per_step_and_returns_without_it) {
    // Warm: the inner nodes are in the pool, as they are between a door's calls.
    ASSERT_EQ(once("K1300"), 0x100 + 150);
    ASSERT_EQ(find("K1302"), 0x100 + 151);
    struct step {
        const char* what;
        std::function<void()> run;
        int32_t shared, exclusive;
    };
    const step steps[] = {
        // The root's bytes and the leaf read without the flock (the inner
        // nodes come from the pool): what they give is checked.
        {"single-read find", [&] { EXPECT_EQ(once("K1300"), 0x100 + 150); }, 0, 0},
        // The descent under one shared hold, then the leaf's locked read and
        // its write under one exclusive hold.
        {"add without a split", [&] { EXPECT_EQ(add("K1301", 0x999), 0); }, 1, 1},
        {"delete", [&] { EXPECT_EQ(del("K1301", 0x999), 0); }, 1, 1},
        // The careful find: the header and every node under one shared hold.
        {"find", [&] { EXPECT_EQ(find("K1302"), 0x100 + 151); }, 1, 0},
    };
    for (const step& s : steps) {
        holds.shared = holds.exclusive = 0;
        s.run();
        EXPECT_EQ(holds.shared, s.shared) << s.what;
        EXPECT_EQ(holds.exclusive, s.exclusive) << s.what;
        EXPECT_EQ(isam::host_of(fc()).flock_held, 0) << s.what;
        EXPECT_TRUE(others_get_the_flock()) << s.what;
    }
    // Adds that split leaves and inner nodes end their holds before the
    // split's locks and leave none behind.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(add("K" + std::to_string(1001 + 2 * i), 0x2000 + i), 0);
        ASSERT_EQ(isam::host_of(fc()).flock_held, 0) << i;
    }
    EXPECT_TRUE(others_get_the_flock());
    EXPECT_EQ(find("K1201"), 0x2000 + 100);
}

// The lock byte of a node held by another description of the lock file:
// the engine pauses for it, and while it pauses another description of the
// index file gets the flock at once, though a hold was open when it began.
struct pause_probe {
    std::function<void()> at_pause;
    int32_t pauses = 0;
};
pause_probe probe;

void probing_pause() {
    ++probe.pauses;
    probe.at_pause();
}

TEST_F(hold_test, a_wait_for_a_region_lock_holds_no_flock) {
    const int32_t leaf = fc().header.root_position;
    const int other = ::open(path("LOCK.DAT").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = isam::lock_offset(fc(), leaf, true);
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &fl), 0);
    bool free_while_waiting = true;
    probe = {.at_pause = [&] {
        free_while_waiting = free_while_waiting && others_get_the_flock();
        if (probe.pauses == 3) {
            fl.l_type = F_UNLCK;
            (void)::fcntl(other, F_OFD_SETLK, &fl);
        }
    }};
    files_.lock_pause = probing_pause;
    isam::file_control& host = isam::host_of(fc());
    {
        isam::file_hold hold(host, false);
        ASSERT_EQ(host.flock_held, 1);
        EXPECT_FALSE(others_get_the_flock());
        EXPECT_EQ(isam::lock_node(fc(), leaf), 0);
        EXPECT_EQ(host.flock_held, 0) << "the wait ended the hold";
        isam::release_node_lock(fc(), leaf);
    }
    ::close(other);
    EXPECT_EQ(probe.pauses, 3);
    EXPECT_TRUE(free_while_waiting);
}

}  // namespace
}  // namespace btree_test
