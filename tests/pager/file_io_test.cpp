// tests/pager/file_io_test.cpp - the handle budget, use stamps, lock offsets,
// and region locks held by another (forked) process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "pager/data_file.h"
#include "pager/file_io.h"
#include "tests/isam/fixture.h"

namespace {

using namespace isam;
using isam_test::child_process;
using isam_test::disk_header;

class file_io_test : public isam_test::engine_test {
protected:
    // Data file n as <n>.DAT, opened with mode.
    void make_data(int16_t n, int16_t mode) {
        const std::string p = path(std::to_string(n) + ".DAT");
        ASSERT_EQ(create_data_file(n, p.c_str(), 20, 0, 0), 0);
        ASSERT_EQ(close_file(n), 0);
        ASSERT_EQ(open_file(n, p.c_str(), mode), 0);
    }
};

TEST_F(file_io_test, sixth_open_parks_the_least_recently_used) {
    make_data(0, mode_permanent);   // never counted, never parked
    for (int16_t n = 1; n <= 5; ++n) make_data(n, 0);
    EXPECT_EQ(engine.open_file_count, 5);
    ASSERT_NE(get_file_control(1).value, nullptr);  // 2 is now the least recent
    make_data(6, 0);
    EXPECT_EQ(engine.open_file_count, 5);
    EXPECT_EQ(engine.files[2].file_status, 'v');
    EXPECT_EQ(engine.files[2].handle, -1);
    EXPECT_EQ(engine.files[0].file_status, 'y');
    for (int n : {1, 3, 4, 5, 6}) EXPECT_EQ(engine.files[n].file_status, 'y') << n;

    // Using the parked file reopens it and parks the next least recent (3).
    ASSERT_NE(new_record(2).value, 0);
    EXPECT_EQ(engine.files[2].file_status, 'y');
    EXPECT_EQ(engine.files[3].file_status, 'v');
    EXPECT_EQ(engine.open_file_count, 5);
    EXPECT_EQ(count_records(2).value, 1);
    // Closing a parked file frees its block without a handle to close.
    EXPECT_EQ(close_file(3), 0);
    EXPECT_EQ(engine.files[3].file_status, 'n');
    EXPECT_EQ(engine.open_file_count, 5);
}

TEST_F(file_io_test, parked_index_reopens_with_its_members) {
    ASSERT_EQ(create_index_file(1, path("X.IDX").c_str(), 10, 0, 0, 1, 0, 0), 0);
    ASSERT_EQ(define_member(1, 10, 0, 0, 1), 0);
    ASSERT_EQ(close_file(1), 0);
    ASSERT_EQ(open_file(1, path("X.IDX").c_str(), 0), 0);
    for (int16_t n = 3; n <= 7; ++n) make_data(n, 0);
    EXPECT_EQ(engine.files[1].file_status, 'v');
    EXPECT_EQ(engine.files[2].file_status, 'v');
    file_control* member = get_file_control(2).value;
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(engine.files[1].file_status, 'y');
    EXPECT_EQ(engine.files[2].file_status, 'y');
    EXPECT_GE(engine.files[1].handle, 0);
}

TEST_F(file_io_test, stamps_keep_their_order_when_the_counter_wraps) {
    for (int16_t n = 1; n <= 3; ++n) make_data(n, 0);
    engine.use_counter = 0xFFF0;
    for (int n : {3, 1, 2}) ASSERT_NE(get_file_control(int16_t(n)).value, nullptr);  // 3 least recent
    for (int i = 0; i < 20; ++i) ASSERT_NE(get_file_control(int16_t(1 + i % 2)).value, nullptr);
    EXPECT_LT(engine.use_counter, 0xFFF0) << "wrapped";
    EXPECT_NE(engine.files[3].use_stamp, 0);
    EXPECT_LT(engine.files[3].use_stamp, engine.files[1].use_stamp);
    EXPECT_LT(engine.files[3].use_stamp, engine.files[2].use_stamp);
    make_data(4, 0);
    make_data(5, 0);
    make_data(6, 0);
    EXPECT_EQ(engine.files[3].file_status, 'v');
}

TEST_F(file_io_test, lock_offsets) {
    file_control fc;
    fc.file_number = 1;
    fc.header.record_length = 652;
    EXPECT_EQ(lock_offset(fc, 3260, false), 8388613);
    fc.file_number = 4;
    EXPECT_EQ(lock_offset(fc, 0, false), 33554432);
    // Records of different files never share a byte.
    file_control other;
    other.file_number = 5;
    other.header.record_length = 652;
    EXPECT_NE(lock_offset(fc, 652 * 100, false), lock_offset(other, 652 * 100, false));
}

TEST_F(file_io_test, exclusive_files_place_no_locks) {
    open_lock_file();
    make_data(1, 0);
    const int32_t locks = sim::calls(sim::file_op::lock);
    ASSERT_NE(new_record(1).value, 0);
    EXPECT_EQ(lock_data_record(engine.files[1], 141), 0);
    EXPECT_EQ(sim::calls(sim::file_op::lock), locks);
}

// The child opens the shared file itself (its own descriptions, so its
// locks are another owner's), takes the lock byte of position and waits.
child_process hold_lock(const std::string& lock_path, const std::string& data_path,
                        int32_t position) {
    return isam_test::start_child([=](child_process& c) {
        engine = engine_state{};
        sim::install();
        if (init_isam(6, 7, 4) != 0) return 1;
        if (open_file(0, lock_path.c_str(), mode_shared | mode_permanent) != 0) return 2;
        if (open_file(1, data_path.c_str(), mode_shared) != 0) return 3;
        if (lock_data_record(engine.files[1], position) != 0) return 4;
        isam_test::child_signal(c);
        isam_test::child_wait(c);
        return 0;
    });
}

TEST_F(file_io_test, locks_held_by_another_process) {
    open_lock_file();
    ASSERT_EQ(create_data_file(1, path("S.DAT").c_str(), 47, 0, 0), 0);
    ASSERT_EQ(close_file(1), 0);
    ASSERT_EQ(open_file(1, path("S.DAT").c_str(), mode_shared), 0);
    ASSERT_EQ(new_record(1).value, 141);
    ASSERT_EQ(unlock_data_record(engine.files[1], 141), 0);

    // A record: refused at the first attempt.
    child_process c = hold_lock(path("LOCK.DAT"), path("S.DAT"), 141);
    isam_test::parent_wait(c);
    int32_t before = sim::calls(sim::file_op::lock);
    EXPECT_EQ(lock_data_record(engine.files[1], 141), 42);
    EXPECT_EQ(sim::calls(sim::file_op::lock), before + 1);
    EXPECT_EQ(lock_data_record(engine.files[1], 188), 0) << "another record is free";
    isam_test::parent_signal(c);
    EXPECT_EQ(isam_test::parent_reap(c), 0);
    EXPECT_EQ(lock_data_record(engine.files[1], 141), 0) << "free once the holder is gone";
    ASSERT_EQ(unlock_data_record(engine.files[1], 141), 0);

    // The header: waited for through every attempt, then 42; an allocation
    // gives up the same way and changes nothing.
    c = hold_lock(path("LOCK.DAT"), path("S.DAT"), 0);
    isam_test::parent_wait(c);
    before = sim::calls(sim::file_op::lock);
    EXPECT_EQ(lock_data_record(engine.files[1], 0), 42);
    EXPECT_EQ(sim::calls(sim::file_op::lock), before + 3002);
    EXPECT_EQ(new_record(1), (status_and<int32_t>{42, 0}));
    EXPECT_EQ(disk_header(path("S.DAT")).active_count, 1);
    isam_test::parent_signal(c);
    EXPECT_EQ(isam_test::parent_reap(c), 0);
}

// A DOS program under an emulator locks the same bytes of the lock file
// with open-file-description locks of its own handle: a write lock from a
// handle opened for writing, a read lock from a read-only one. Either keeps
// the engine off the record (and off the header, after every attempt), and
// the engine's lock keeps the DOS program off: both ways, across processes.
TEST_F(file_io_test, dos_locks_on_the_lock_file_and_the_engines_exclude_each_other) {
    open_lock_file();
    ASSERT_EQ(create_data_file(1, path("USERS.DAT").c_str(), 652, 0, 0), 0);
    ASSERT_EQ(close_file(1), 0);
    ASSERT_EQ(open_file(1, path("USERS.DAT").c_str(), mode_shared), 0);
    const int32_t record = new_record(1).value;
    ASSERT_EQ(record, 652);   // the header region is one record
    ASSERT_EQ(unlock_data_record(engine.files[1], record), 0);
    const off_t record_byte = (off_t(1) << 23) | 1, header_byte = off_t(1) << 23;
    const std::string lock_path = path("LOCK.DAT");

    // The DOS side's lock call: never waits; true when it was granted.
    auto dos_lock = [](int fd, short type, off_t at) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = at;
        fl.l_len = 1;
        return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
    };
    for (const short type : {short(F_WRLCK), short(F_RDLCK)}) {
        SCOPED_TRACE(type == F_WRLCK ? "DOS write lock" : "DOS read lock");
        child_process c = isam_test::start_child([&](child_process& ch) {
            const int fd = ::open(lock_path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            if (fd < 0 || !dos_lock(fd, type, record_byte) || !dos_lock(fd, type, header_byte)) return 1;
            isam_test::child_signal(ch);
            isam_test::child_wait(ch);
            return 0;
        });
        isam_test::parent_wait(c);
        EXPECT_EQ(lock_data_record(engine.files[1], record), 42);
        EXPECT_EQ(lock_data_record(engine.files[1], 0), 42);
        EXPECT_EQ(lock_data_record(engine.files[1], record + 652), 0) << "the next record is free";
        ASSERT_EQ(unlock_data_record(engine.files[1], record + 652), 0);
        isam_test::parent_signal(c);
        EXPECT_EQ(isam_test::parent_reap(c), 0);
    }

    ASSERT_EQ(lock_data_record(engine.files[1], record), 0);
    for (const short type : {short(F_WRLCK), short(F_RDLCK)}) {
        SCOPED_TRACE(type == F_WRLCK ? "DOS write lock" : "DOS read lock");
        child_process c = isam_test::start_child([&](child_process& ch) {
            const int fd = ::open(lock_path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            if (fd < 0) return 1;
            if (dos_lock(fd, type, record_byte)) return 2;
            if (errno != EAGAIN && errno != EACCES) return 3;
            if (!dos_lock(fd, type, record_byte + 1)) return 4;   // the next record's byte
            isam_test::child_signal(ch);
            return 0;
        });
        isam_test::parent_wait(c);
        EXPECT_EQ(isam_test::parent_reap(c), 0);
    }
    ASSERT_EQ(unlock_data_record(engine.files[1], record), 0);
}

TEST_F(file_io_test, exclusive_open_refused_while_another_process_has_the_file) {
    ASSERT_EQ(create_data_file(1, path("E.DAT").c_str(), 47, 0, 0), 0);
    ASSERT_EQ(close_file(1), 0);
    const std::string p = path("E.DAT");
    child_process c = isam_test::start_child([=](child_process& ch) {
        engine = engine_state{};
        sim::install();
        if (init_isam(6, 7, 4) != 0) return 1;
        if (open_file(1, p.c_str(), mode_shared) != 0) return 2;
        isam_test::child_signal(ch);
        isam_test::child_wait(ch);
        return 0;
    });
    isam_test::parent_wait(c);
    EXPECT_EQ(open_file(1, p.c_str(), 0), 12);
    EXPECT_EQ(open_file(1, p.c_str(), mode_shared), 0);
    ASSERT_EQ(close_file(1), 0);
    isam_test::parent_signal(c);
    EXPECT_EQ(isam_test::parent_reap(c), 0);
    EXPECT_EQ(open_file(1, p.c_str(), 0), 0);
}

TEST_F(file_io_test, two_processes_allocating_at_once_never_share_a_position) {
    open_lock_file();
    ASSERT_EQ(create_data_file(1, path("P.DAT").c_str(), 47, 4096, 0), 0);
    ASSERT_EQ(close_file(1), 0);
    const std::string lock_path = path("LOCK.DAT"), data_path = path("P.DAT");
    constexpr int per_process = 300;
    const std::string list_path = path("child.txt");
    // Real lock pauses here: the other process holds the header for the
    // length of a real update, which thousands of instant retries can miss.
    platform::use_linux();
    child_process c = isam_test::start_child([=](child_process& ch) {
        engine = engine_state{};
        if (init_isam(6, 7, 4) != 0) return 1;
        if (open_file(0, lock_path.c_str(), mode_shared | mode_permanent) != 0) return 2;
        if (open_file(1, data_path.c_str(), mode_shared) != 0) return 3;
        isam_test::child_signal(ch);
        isam_test::child_wait(ch);
        std::ofstream out(list_path);
        for (int i = 0; i < per_process; ++i) {
            const int32_t p = new_record(1).value;
            if (p == 0) return 4;
            (void)unlock_data_record(engine.files[1], p);
            out << p << "\n";
        }
        return 0;
    });
    ASSERT_EQ(open_file(1, data_path.c_str(), mode_shared), 0);
    isam_test::parent_wait(c);
    isam_test::parent_signal(c);
    std::vector<int32_t> mine;
    for (int i = 0; i < per_process; ++i) {
        const auto [rc, p] = new_record(1);
        ASSERT_NE(p, 0) << rc;
        if (p == 0) break;
        ASSERT_EQ(unlock_data_record(engine.files[1], p), 0);
        mine.push_back(p);
    }
    ASSERT_EQ(isam_test::parent_reap(c), 0);
    std::ifstream in(list_path);
    std::vector<int32_t> all = mine;
    for (int32_t p; in >> p;) all.push_back(p);
    ASSERT_EQ(all.size(), size_t(2 * per_process));
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], 141 + 47 * int32_t(i));
    EXPECT_EQ(disk_header(data_path).active_count, 2 * per_process);
    EXPECT_EQ(count_records(1).value, 2 * per_process);
    sim::install();
}

}  // namespace
