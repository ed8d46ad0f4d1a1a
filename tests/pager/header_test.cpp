// tests/pager/header_test.cpp - header byte images, creation, the open
// checks, mode rewrites and file growth.
#include <gtest/gtest.h>

#include "pager/data_file.h"
#include "pager/header.h"
#include "pager/lifecycle.h"
#include "tests/isam/fixture.h"

namespace {

using namespace isam;
using isam_test::disk_header;
using isam_test::file_bytes;
using isam_test::patch_bytes;

// The tests pin down the headers of data and index files: their bytes on disk, what creation and
// opening accept, and how growth moves the two ends. A test drives the engine by file number, then
// compares three views: the raw file bytes, the header decoded from disk and the block in
// engine.files. Damaged headers are made by patching bytes between a close and the next open. The
// sim counters and an injected write error show which writes take place. Both ends are offsets of
// a last byte, not sizes, so a file of 141 bytes has 140 in them.
class header_test : public isam_test::engine_test {};

TEST_F(header_test, data_file_of_47_byte_records_image) {
    const std::string p = path("V.DAT");
    ASSERT_EQ(create_data_file(1, p.c_str(), 47, 4096, mode_shared | mode_permanent), 0);
    ASSERT_EQ(close_file(1), 0);
    std::vector<uint8_t> b = file_bytes(p);
    // The header region of a data file is made of whole records, here 3 * 47 = 141 bytes, so the
    // first record starts on a record boundary.
    ASSERT_EQ(b.size(), 141u);
    EXPECT_EQ(get_i16(&b[0]), 97);
    EXPECT_EQ(get_u16(&b[2]), 0);
    EXPECT_EQ(get_u16(&b[4]), 47);
    EXPECT_EQ(get_u16(&b[6]), 4096);
    EXPECT_EQ(get_i16(&b[8]), mode_permanent) << "created without shared and read-only";
    EXPECT_EQ(get_i16(&b[10]), 0);
    EXPECT_EQ(b[16], 0);
    EXPECT_EQ(b[18], 1) << "duplicates byte of a data file";
    EXPECT_EQ(get_i32(&b[20]), 0);
    EXPECT_EQ(get_i32(&b[24]), 0);
    // Logical end at offset 28, physical end at 32. They are equal although the extension size is
    // 4096: creation allocates nothing ahead, the first new record does.
    EXPECT_EQ(get_i32(&b[28]), 140);
    EXPECT_EQ(get_i32(&b[32]), 140);
    for (size_t i = 36; i < 141; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    // Encoding the decoded header gives the same bytes back.
    file_header h;
    decode_header(b.data(), h);
    uint8_t again[64];
    encode_header(h, again);
    EXPECT_TRUE(std::equal(again, again + 64, b.begin()));
}

TEST_F(header_test, header_round_trip_keeps_reserved_bytes) {
    uint8_t in[64];
    // 7 is odd, so the 64 values are all different modulo 256. A byte that is dropped, moved or
    // swapped on the way through file_header shows up, in the reserved ranges too.
    for (int i = 0; i < 64; ++i) in[i] = uint8_t(i * 7 + 3);
    file_header h;
    decode_header(in, h);
    uint8_t out[64];
    encode_header(h, out);
    EXPECT_TRUE(std::equal(in, in + 64, out));
}

TEST_F(header_test, index_file_with_one_member_image) {
    const std::string p = path("V.IDX");
    ASSERT_EQ(create_index_file(1, p.c_str(), 32, 0, 0, 1, 4096, 0), 0);
    // Creating the host with one member already reserves the next block, 2, before define_member
    // has filled in the member's key.
    EXPECT_EQ(engine.files[2].file_status, 'm');
    ASSERT_EQ(define_member(1, 14, 0, 0, 1), 0);
    ASSERT_EQ(close_file(1), 0);
    std::vector<uint8_t> b = file_bytes(p);
    ASSERT_EQ(b.size(), 512u);
    // Headers lie one after another, 64 bytes each: the host at 0, member 1 at 64. The member has
    // no ends, mode or extension size of its own and holds -1 (0xFFFF unsigned) in those fields.
    file_header host = disk_header(p, 0), member = disk_header(p, 64);
    EXPECT_EQ(host.format_id, 97);
    EXPECT_EQ(host.file_type, 1);
    EXPECT_EQ(host.node_size, 512);
    EXPECT_EQ(host.member_count, 1);
    EXPECT_EQ(host.logical_end, 511);
    EXPECT_EQ(host.key_length, 32);
    EXPECT_EQ(member.member_number, 1);
    EXPECT_EQ(member.member_count, -1);
    EXPECT_EQ(member.file_mode, -1);
    EXPECT_EQ(member.extension_size, 0xFFFF);
    EXPECT_EQ(member.logical_end, -1);
    EXPECT_EQ(member.physical_end, -1);
    EXPECT_EQ(member.key_length, 14);
    // A 14-byte key takes 18 bytes in an inner node and 498 bytes are usable: 498 / 18 gives 27.
    EXPECT_EQ(member.inner_max_keys, 27);
    for (size_t i = 128; i < 512; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
}

TEST_F(header_test, capacities_of_the_door_indexes) {
    // The expected numbers follow from 512 - 14 = 498 usable bytes and inner entries of key plus 4
    // bytes: 498 / 36 = 13, 498 / 26 = 19, 498 / 18 = 27. Leaves of a unique index hold as many
    // keys as inner nodes. With duplicates the leaf entry is just the 22-byte key, so 498 / 22 =
    // 22 fit. The leaf byte limit is all entries less one key length: 13 * 36 - 32 = 436, 22 * 22
    // - 22 = 462, 27 * 18 - 14 = 472.
    struct cap_case { int16_t key; bool dups; uint16_t inner, leaf, leaf_bytes; };
    const cap_case cases[] = {{32, false, 13, 13, 436}, {22, true, 19, 22, 462},
                              {14, false, 27, 27, 472}};
    for (const cap_case& c : cases) {
        index_capacity cap;
        ASSERT_TRUE(compute_capacity(512, c.key, 0, c.dups, cap));
        EXPECT_EQ(cap.inner_max_keys, c.inner) << c.key;
        EXPECT_EQ(cap.leaf_max_keys, c.leaf) << c.key;
        EXPECT_EQ(cap.leaf_max_bytes, c.leaf_bytes) << c.key;
        EXPECT_EQ(cap.inner_max_bytes, 498) << c.key;
    }
}

TEST_F(header_test, creation_refusals) {
    EXPECT_EQ(create_data_file(1, path("A.DAT").c_str(), 4, 0, 0), 21);
    EXPECT_EQ(create_data_file(10, path("A.DAT").c_str(), 47, 0, 0), 22);
    EXPECT_EQ(create_index_file(1, path("A.IDX").c_str(), 65, 0, 0, 0, 0, 0), 45);
    EXPECT_EQ(create_index_file(1, path("A.IDX").c_str(), 10, 2, 0, 0, 0, 0), 52);
    EXPECT_EQ(create_index_file(1, path("A.IDX").c_str(), 10, 0, 0, 32, 0, 0), 23);
    // The host's number 8 is valid by itself, but its two members need blocks 9 and 10, and 10 is
    // outside the table.
    EXPECT_EQ(create_index_file(8, path("A.IDX").c_str(), 10, 0, 0, 2, 0, 0), 22);
    // An existing file is left as it was.
    ASSERT_EQ(create_data_file(1, path("A.DAT").c_str(), 47, 0, 0), 0);
    ASSERT_EQ(close_file(1), 0);
    // A marker in the header region: a refused create that had truncated or rewritten the file
    // would lose it.
    patch_bytes(path("A.DAT"), 100, {0x55});
    EXPECT_EQ(create_data_file(1, path("A.DAT").c_str(), 47, 0, 0), 19);
    EXPECT_EQ(engine.files[1].file_status, 'n');
    EXPECT_EQ(file_bytes(path("A.DAT"))[100], 0x55);
    ASSERT_EQ(create_index_file(2, path("A.IDX").c_str(), 10, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(close_file(2), 0);
    EXPECT_EQ(create_index_file(2, path("A.IDX").c_str(), 10, 0, 0, 0, 0, 0), 18);
    // With 128-byte nodes a 34-byte unique key leaves 3 keys per inner node.
    ASSERT_EQ(stop_isam(), 0);
    ASSERT_EQ(init_isam(6, 7, 1), 0);
    // 128 - 14 leaves 114 usable bytes. 114 / 38 is exactly 3 keys, while a 35-byte key gives 114
    // / 39 = 2, which is refused with 20.
    EXPECT_EQ(create_index_file(1, path("B.IDX").c_str(), 34, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(create_index_file(3, path("C.IDX").c_str(), 35, 0, 0, 0, 0, 0), 20);
}

TEST_F(header_test, closing_a_member_directly_is_refused) {
    ASSERT_EQ(create_index_file(1, path("V.IDX").c_str(), 32, 0, 0, 1, 0, 0), 0);
    ASSERT_EQ(define_member(1, 14, 0, 0, 1), 0);
    // Block 2 belongs to the member. It has no file of its own to close and goes with its host.
    EXPECT_EQ(close_file(2), 23);
    EXPECT_EQ(define_member(1, 14, 0, 0, 1), 46) << "already defined";
    // Only one member was reserved at creation, so number 2 is out of range.
    EXPECT_EQ(define_member(1, 14, 0, 0, 2), 23);
    EXPECT_EQ(close_file(1), 0);
    EXPECT_EQ(close_file(1), 26);
}

// Patches a freshly made file and expects open_file to refuse it.
struct open_case {
    const char* what;
    bool index;                 // an index file with one member, else a data file
    // Offsets from 64 on fall into the member's header.
    int64_t offset;             // where to patch
    // Numbers are little-endian: {0, 4} at the node size is 1024.
    std::vector<uint8_t> bytes;
    int16_t file;               // number to open it under
    int16_t want;
};

// Each case starts from a valid file and changes one field, so the code returned belongs to that
// field. The last two cases write back the format id that is already there: the file stays valid,
// and it is the number it is opened under that leaves no block for the member, 10 being outside
// the table and 3 being taken.
TEST_F(header_test, open_refusals_leave_block_free_and_nothing_open) {
    const open_case cases[] = {
        {"format id", false, 0, {96, 0}, 1, 43},
        {"update flag 99", false, 16, {99}, 1, 15},
        {"update flag 1", false, 16, {1}, 1, 14},
        {"members on a data file", false, 60, {1, 0}, 1, 14},
        {"file type 3", false, 10, {3, 0}, 1, 13},
        {"node size above the engine's", true, 2, {0, 4}, 1, 40},
        // The node size and the capacities built on it (key of 20 bytes,
        // unique: 20 keys per node of 512 bytes).
        {"node size not whole sectors", true, 2, {0x40, 0x01}, 1, 40},
        {"node size 0", true, 2, {0, 0}, 1, 20},
        {"node size below one sector", true, 2, {100, 0}, 1, 20},
        {"node size 256 with the capacities of 512", true, 2, {0, 1}, 1, 20},
        {"leaf keys one above the key's", true, 54, {21, 0}, 1, 20},
        {"inner bytes one below the node's", true, 52, {0xF1, 0x01}, 1, 20},
        {"member leaf bytes one above the key's", true, 64 + 50, {0xCD, 0x01}, 1, 20},
        {"key of 65 bytes", true, 58, {65, 0}, 1, 45},
        {"member count 32", true, 60, {32, 0}, 1, 23},
        {"member number in the host", true, 62, {1, 0}, 1, 23},
        {"key type 2", true, 17, {2}, 1, 52},
        {"member key type 3", true, 64 + 17, {3}, 1, 52},
        {"member block out of the table", true, 0, {97, 0}, 9, 22},
        {"member block taken", true, 0, {97, 0}, 2, 46},
    };
    // Block 3 is taken for the "member block taken" case.
    ASSERT_EQ(create_data_file(3, path("TAKEN.DAT").c_str(), 10, 0, 0), 0);
    for (const open_case& c : cases) {
        const std::string p = path(c.index ? "T.IDX" : "T.DAT");
        // Creation refuses an existing file, so the one patched by the case before has to go
        // first.
        std::filesystem::remove(p);
        if (c.index) {
            ASSERT_EQ(create_index_file(1, p.c_str(), 20, 0, 0, 1, 0, 0), 0) << c.what;
            ASSERT_EQ(define_member(1, 20, 0, 0, 1), 0) << c.what;
        } else {
            ASSERT_EQ(create_data_file(1, p.c_str(), 47, 0, 0), 0) << c.what;
        }
        ASSERT_EQ(close_file(1), 0) << c.what;
        patch_bytes(p, c.offset, c.bytes);
        // Taken after the close and just before the open, so a descriptor left behind by the
        // refused open shows. The open count is compared with its earlier value, not with zero,
        // because TAKEN.DAT stays open throughout.
        const int before = isam_test::open_descriptors();
        const int16_t count = engine.open_file_count;
        EXPECT_EQ(open_file(c.file, p.c_str(), mode_shared), c.want) << c.what;
        EXPECT_EQ(engine.files[c.file].file_status, 'n') << c.what;
        EXPECT_EQ(isam_test::open_descriptors(), before) << c.what;
        EXPECT_EQ(engine.open_file_count, count) << c.what;
    }
    EXPECT_EQ(open_file(1, path("MISSING.DAT").c_str(), 0), 12);
    // T.DAT still carries file type 3 from the last data file case, which would give 13. Getting
    // 46 here and 22 below shows that the number is checked before the header.
    EXPECT_EQ(open_file(3, path("T.DAT").c_str(), 0), 46);
    EXPECT_EQ(open_file(10, path("T.DAT").c_str(), 0), 22);
}

TEST_F(header_test, mode_change_rewrites_file_mode_once_and_read_only_never) {
    const std::string p = path("M.DAT");
    ASSERT_EQ(create_data_file(1, p.c_str(), 47, 0, 0), 0);
    ASSERT_EQ(close_file(1), 0);
    const std::vector<uint8_t> created = file_bytes(p);

    // The sim counters keep running, so a base value is taken before each open.
    int32_t writes = sim::calls(sim::file_op::write);
    ASSERT_EQ(open_file(1, p.c_str(), mode_read_only), 0);
    EXPECT_EQ(sim::calls(sim::file_op::write), writes) << "read-only writes nothing";
    ASSERT_EQ(close_file(1), 0);
    EXPECT_EQ(file_bytes(p), created);

    writes = sim::calls(sim::file_op::write);
    ASSERT_EQ(open_file(1, p.c_str(), mode_shared), 0);
    EXPECT_EQ(sim::calls(sim::file_op::write), writes + 1);
    ASSERT_EQ(close_file(1), 0);
    EXPECT_EQ(disk_header(p).file_mode, mode_shared);
    std::vector<uint8_t> changed = file_bytes(p);
    // Byte 8 is the low byte of file_mode. Putting the old value back lets one comparison cover
    // the rest of the file.
    changed[8] = created[8];
    EXPECT_EQ(changed, created) << "only file_mode changed";

    writes = sim::calls(sim::file_op::write);
    ASSERT_EQ(open_file(1, p.c_str(), mode_shared), 0);
    EXPECT_EQ(sim::calls(sim::file_op::write), writes) << "same mode, nothing written";
    // Shared and read-only together open read-only.
    ASSERT_EQ(close_file(1), 0);
    ASSERT_EQ(open_file(1, p.c_str(), mode_shared | mode_read_only), 0);
    EXPECT_EQ(engine.files[1].open_mode, mode_read_only);
    // The mode on disk is still the one from the earlier shared open: a read-only open does not
    // store its own.
    EXPECT_EQ(disk_header(p).file_mode, mode_shared);
}

TEST_F(header_test, extension_prefills_tail_with_ff) {
    const std::string p = path("G.DAT");
    ASSERT_EQ(create_data_file(1, p.c_str(), 47, 4096, 0), 0);
    const int32_t writes = sim::calls(sim::file_op::write);
    const int32_t opens = sim::calls(sim::file_op::open);
    EXPECT_EQ(new_record(1).value, 141);
    // The new tail in one write, then the header; the handle stays open.
    EXPECT_EQ(sim::calls(sim::file_op::write), writes + 1 + 1);
    EXPECT_EQ(sim::calls(sim::file_op::open), opens) << "not reopened after growing";
    // Growth goes up to a multiple of the extension size, not by that much from the old end: 141
    // bytes become 4096, not 4237. The record itself takes bytes 141 to 187.
    EXPECT_EQ(engine.files[1].header.physical_end, 4095);
    EXPECT_EQ(engine.files[1].header.logical_end, 187);
    std::vector<uint8_t> b = file_bytes(p);
    ASSERT_EQ(b.size(), 4096u);
    // The range includes the record just handed out: new_record assigns the place but does not
    // write the record's content.
    for (size_t i = 141; i < 4096; ++i) ASSERT_EQ(b[i], 0xFF) << "byte " << i;
    // 84 records fit into 4096 bytes behind the header region.
    for (int i = 0; i < 83; ++i) ASSERT_NE(new_record(1).value, 0);
    EXPECT_EQ(engine.files[1].header.physical_end, 4095);
    // 4096 - 141 = 3955 bytes hold 84 records (3948 bytes) with 7 left over. The 85th starts at
    // 4089 in those 7 bytes and runs past 4095, so the file grows again, to 8192 bytes.
    EXPECT_EQ(new_record(1).value, 141 + 84 * 47);
    EXPECT_EQ(engine.files[1].header.physical_end, 8191);
}

TEST_F(header_test, extension_size_zero_moves_both_ends_together) {
    ASSERT_EQ(create_data_file(1, path("Z.DAT").c_str(), 47, 0, 0), 0);
    for (int32_t i = 0; i < 3; ++i) {
        // Without an extension size the file grows by exactly one record each time: positions 141,
        // 188, 235 with both ends at 187, 234, 281.
        EXPECT_EQ(new_record(1).value, 141 + 47 * i);
        EXPECT_EQ(engine.files[1].header.logical_end, engine.files[1].header.physical_end);
    }
}

TEST_F(header_test, a_failed_prefill_keeps_the_allocation) {
    const std::string p = path("F.DAT");
    ASSERT_EQ(create_data_file(1, p.c_str(), 47, 4096, 0), 0);
    // Only the next write fails. The header write after it succeeds, which is why the header read
    // from disk below shows the allocation.
    sim::fail_nth(sim::file_op::write, 1, EIO);  // the pre-fill
    // The failed pre-fill is not reported: the caller gets status 0 and a usable position, and
    // only the space allocated ahead is given up.
    EXPECT_EQ(new_record(1), (status_and<int32_t>{0, 141}));
    file_header h = disk_header(p);
    EXPECT_EQ(h.logical_end, 187);
    EXPECT_EQ(h.physical_end, 187) << "pre-allocation dropped";
    EXPECT_EQ(h.active_count, 1);
    // The next record follows directly behind the end at 187, so the failure leaves no gap.
    EXPECT_EQ(new_record(1).value, 188);
}

}  // namespace
