// tests/pager/data_file_test.cpp - record allocation, the deleted chain,
// record transfers, counts, and write faults in the middle of allocation.
#include <gtest/gtest.h>

#include "pager/data_file.h"
#include "tests/isam/fixture.h"

namespace {

using namespace isam;
using isam_test::disk_header;
using isam_test::file_bytes;
using isam_test::patch_bytes;

// Drives record allocation, release and transfer on a data file of 47-byte records, checking what
// the engine holds in memory against the bytes on disk. Each test starts from the empty file that
// SetUp leaves open under number 1. Where a test needs a damaged file, it closes file 1, patches
// the bytes and reopens it, so that the engine works from the altered header.
class data_file_test : public isam_test::engine_test {
protected:
    // The base SetUp has to be called by hand because this override hides it. A fatal failure here
    // makes gtest skip the test body.
    void SetUp() override {
        engine_test::SetUp();
        ASSERT_EQ(create_data_file(1, path("R.DAT").c_str(), 47, 0, 0), 0);
    }
};

// Positions are byte offsets. The first record starts at 141, three record lengths into the file,
// and the next ones follow at 188 and 235.
TEST_F(data_file_test, allocation_and_the_deleted_chain) {
    EXPECT_EQ(count_records(1).value, 0);
    EXPECT_EQ(new_record(1).value, 141);
    EXPECT_EQ(new_record(1).value, 188);
    EXPECT_EQ(new_record(1).value, 235);
    EXPECT_EQ(count_records(1).value, 3);
    EXPECT_EQ(disk_header(path("R.DAT")).active_count, 3);

    // Releasing 188 before 141 leaves 141 at the head, linked to 188, whose link of 0 ends the
    // chain.
    ASSERT_EQ(release_record(1, 188), 0);
    ASSERT_EQ(release_record(1, 141), 0);
    std::vector<uint8_t> b = file_bytes(path("R.DAT"));
    const file_header h = disk_header(path("R.DAT"));
    EXPECT_EQ(h.deleted_head, 141);
    EXPECT_EQ(h.active_count, 1);
    // A deleted record has 0xFF in its first byte and the position of the next deleted one in the
    // four bytes after it.
    EXPECT_EQ(b[141], 0xFF);
    EXPECT_EQ(get_i32(&b[142]), 188);
    EXPECT_EQ(b[188], 0xFF);
    EXPECT_EQ(get_i32(&b[189]), 0);

    // The chain head a second time: refused, count unchanged.
    EXPECT_EQ(release_record(1, 141), 32);
    EXPECT_EQ(count_records(1).value, 1);

    // Reuse takes the chain from its head, last released first. With the chain empty, the file
    // grows at 235 + 47 = 282.
    EXPECT_EQ(new_record(1).value, 141);
    EXPECT_EQ(new_record(1).value, 188);
    EXPECT_EQ(new_record(1).value, 282);
    EXPECT_EQ(count_records(1).value, 4);
    // Three allocations before the releases and three after make 6; neither the releases nor the
    // refused one moved the number.
    EXPECT_EQ(disk_header(path("R.DAT")).serial_number, 6) << "one serial per allocation";
}

TEST_F(data_file_test, transfers_and_positions) {
    uint8_t rec[47], back[47];
    for (int i = 0; i < 47; ++i) rec[i] = uint8_t(i + 1);
    const int32_t p = new_record(1).value;
    ASSERT_EQ(write_record_at(1, p, rec), 0);
    ASSERT_EQ(read_record_at(1, p, back), 0);
    EXPECT_TRUE(std::equal(rec, rec + 47, back));
    // Position 0 is the header, hence 29. The single record ends at byte 187, so 188 lies past the
    // end and gives 30.
    EXPECT_EQ(read_record_at(1, 0, back), 29);
    EXPECT_EQ(read_record_at(1, 188, back), 30);
    EXPECT_EQ(read_record_at(1, p, nullptr), 33);
    EXPECT_EQ(release_record(1, 0), 29);
    // A short read forgets the cached position.
    file_control& fc = engine.files[1];
    uint8_t big[100];
    // A hundred bytes from 141 would run past the end of the file. The ten-byte read afterwards
    // succeeds and leaves the cached position at 141 + 10 = 151.
    EXPECT_EQ(read_at(fc, 141, big, 100), 36);
    EXPECT_EQ(fc.cached_position, -1);
    EXPECT_EQ(read_at(fc, 141, big, 10), 0);
    EXPECT_EQ(fc.cached_position, 151);
}

TEST_F(data_file_test, read_only_and_wrong_kind) {
    ASSERT_EQ(close_file(1), 0);
    ASSERT_EQ(open_file(1, path("R.DAT").c_str(), mode_read_only), 0);
    // Comparing the whole pair also checks that a refused allocation reports position 0.
    EXPECT_EQ(new_record(1), (status_and<int32_t>{54, 0}));
    ASSERT_EQ(create_index_file(2, path("R.IDX").c_str(), 10, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(new_record(2), (status_and<int32_t>{48, 0}));
    EXPECT_EQ(count_records(2), (status_and<int32_t>{48, 0}));
}

TEST_F(data_file_test, broken_chain_is_refused_without_changes) {
    ASSERT_EQ(new_record(1).value, 141);
    ASSERT_EQ(new_record(1).value, 188);
    ASSERT_EQ(release_record(1, 141), 0);
    ASSERT_EQ(close_file(1), 0);
    patch_bytes(path("R.DAT"), 141, {0x41});   // the head lost its mark
    ASSERT_EQ(open_file(1, path("R.DAT").c_str(), 0), 0);
    // Comparing the whole file catches a stray write anywhere, not just in the header.
    const std::vector<uint8_t> before = file_bytes(path("R.DAT"));
    EXPECT_EQ(new_record(1), (status_and<int32_t>{31, 0}));
    EXPECT_EQ(file_bytes(path("R.DAT")), before);
    // A head pointing into the header region is broken too.
    ASSERT_EQ(close_file(1), 0);
    // Bytes 24 to 27 hold the deleted head, low byte first, so this sets it to 10, below the first
    // record at 141.
    patch_bytes(path("R.DAT"), 24, {10, 0, 0, 0});
    ASSERT_EQ(open_file(1, path("R.DAT").c_str(), 0), 0);
    EXPECT_EQ(new_record(1), (status_and<int32_t>{31, 0}));
    EXPECT_EQ(engine.files[1].header.active_count, 1) << "image as read";
}

// Every write of an allocation and a release failing in turn: the error
// comes back, and the header on disk is that of before or of after the
// call, never a mixture; the image in memory agrees with the disk.
TEST_F(data_file_test, write_faults_inside_allocation_and_release) {
    ASSERT_EQ(close_file(1), 0);
    std::filesystem::remove(path("R.DAT"));
    // The 512-byte extension brings pre-fill writes into the allocation, so there are more points
    // at which it can fail.
    ASSERT_EQ(create_data_file(1, path("R.DAT").c_str(), 47, 512, 0), 0);
    // Each round fails a later write, until a call finishes without reaching the chosen one. If a
    // call made three writes, rounds 1 to 3 would fault and round 4 would end the loop. The limit
    // of 50 stops a loop that would otherwise not end.
    for (int32_t nth = 1;; ++nth) {
        ASSERT_LT(nth, 50);
        // Taken afresh each round, since an allocation that survived its fault has already moved
        // the counts on.
        const file_header before = disk_header(path("R.DAT"));
        const int32_t writes = sim::calls(sim::file_op::write);
        sim::fail_nth(sim::file_op::write, nth, EIO);
        const auto [rc, p] = new_record(1);
        const bool faulted = sim::calls(sim::file_op::write) >= writes + nth;
        sim::clear_faults();
        const file_header after = disk_header(path("R.DAT"));
        if (!faulted) {
            ASSERT_NE(p, 0);
            break;
        }
        if (p == 0) {
            EXPECT_NE(rc, 0) << nth;
            EXPECT_EQ(after.active_count, before.active_count) << nth;
            EXPECT_EQ(after.logical_end, before.logical_end) << nth;
            EXPECT_EQ(engine.files[1].header.active_count, before.active_count) << nth;
            EXPECT_EQ(engine.files[1].header.logical_end, before.logical_end) << nth;
        } else {
            // Only a pre-fill write failed: the allocation stands.
            EXPECT_EQ(after.active_count, before.active_count + 1) << nth;
            // After a failed pre-fill the header must claim no space beyond the last record.
            EXPECT_EQ(after.physical_end, after.logical_end) << nth;
        }
    }
    const int32_t p = new_record(1).value;
    ASSERT_NE(p, 0);
    const int32_t count = engine.files[1].header.active_count;
    sim::fail_nth(sim::file_op::write, 1, EIO);   // the delete mark
    EXPECT_EQ(release_record(1, p), 37);
    EXPECT_EQ(disk_header(path("R.DAT")).active_count, count);
    EXPECT_EQ(engine.files[1].header.active_count, count);
    // This time the mark is written before the header write fails, so the record must still count
    // as active and stay off the chain.
    sim::fail_nth(sim::file_op::write, 2, EIO);   // the header
    EXPECT_EQ(release_record(1, p), 37);
    EXPECT_EQ(disk_header(path("R.DAT")).active_count, count);
    EXPECT_EQ(disk_header(path("R.DAT")).deleted_head, 0);
    EXPECT_EQ(engine.files[1].header.deleted_head, 0);
    // The retry must succeed even though the previous attempt got past writing the delete mark.
    ASSERT_EQ(release_record(1, p), 0);
    EXPECT_EQ(disk_header(path("R.DAT")).deleted_head, p);
}

TEST_F(data_file_test, serial_number_running_out) {
    ASSERT_EQ(close_file(1), 0);
    // With all 32 bits set, the next serial number would wrap to 0. The allocation must be refused
    // with 44 before it counts a record.
    patch_bytes(path("R.DAT"), 36, {0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(open_file(1, path("R.DAT").c_str(), 0), 0);
    EXPECT_EQ(new_record(1), (status_and<int32_t>{44, 0}));
    EXPECT_EQ(engine.last_serial, 0);
    EXPECT_EQ(disk_header(path("R.DAT")).active_count, 0);
}

}  // namespace
