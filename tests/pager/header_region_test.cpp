// tests/pager/header_region_test.cpp - data file headers and record positions
// that would make the engine write its own headers: a logical end inside
// the header region is refused at the open, a position inside it by every
// record transfer.
#include <gtest/gtest.h>

#include "pager/data_file.h"
#include "tests/isam/fixture.h"

namespace {

using namespace isam;
using isam_test::file_bytes;
using isam_test::patch_bytes;

class header_region_test : public isam_test::engine_test {};

TEST_F(header_region_test, a_logical_end_inside_the_headers_is_refused_at_the_open) {
    ASSERT_EQ(create_data_file(1, path("R.DAT").c_str(), 47, 0, 0), 0);
    ASSERT_EQ(close_file(1), 0);
    // Data: the region is 141 bytes (three records of 47); index: a node.
    ASSERT_EQ(create_index_file(2, path("R.IDX").c_str(), 10, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(close_file(2), 0);
    patch_bytes(path("R.DAT"), 28, {1, 0, 0, 0});
    patch_bytes(path("R.IDX"), 28, {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(open_file(1, path("R.DAT").c_str(), 0), err::bad_file_type);
    EXPECT_EQ(open_file(2, path("R.IDX").c_str(), 0), err::bad_file_type);
    EXPECT_EQ(engine.files[1].file_status, status_free);
    EXPECT_EQ(engine.files[2].file_status, status_free);
}

TEST_F(header_region_test, record_positions_inside_the_headers_are_refused) {
    ASSERT_EQ(create_data_file(1, path("R.DAT").c_str(), 47, 0, 0), 0);
    ASSERT_EQ(new_record(1).value, 141);
    const std::vector<uint8_t> before = file_bytes(path("R.DAT"));
    std::vector<uint8_t> rec(47, 'x');
    for (int32_t p : {1, 2, 64, 140}) {
        EXPECT_EQ(write_record_at(1, p, rec.data()), err::zero_position) << p;
        EXPECT_EQ(read_record_at(1, p, rec.data()), err::zero_position) << p;
        EXPECT_EQ(release_record(1, p), err::zero_position) << p;
    }
    EXPECT_EQ(file_bytes(path("R.DAT")), before);
    EXPECT_EQ(write_record_at(1, 141, rec.data()), 0);
}

}  // namespace
