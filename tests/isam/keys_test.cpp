// tests/isam/keys_test.cpp - building keys from record fields, and keeping
// the indexes of a data file in step with its records (with the reversal
// of a change that fails half-way).
#include <gtest/gtest.h>

#include <cerrno>

#include "isam/keys.h"
#include "pager/data_file.h"
#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

using bytes = std::vector<uint8_t>;

// One piece of a key: where it starts in the record, counted from 0, its length in bytes, and the
// mode that says how its bytes are turned into key bytes.
struct segment { int16_t offset, length, mode; };
// A row for build_key. A want_length of -1 means refused with status 226, and 0 means a null key.
// With duplicates the length also counts the four position bytes, which want leaves out.
struct build_case {
    const char* what;
    std::vector<segment> segments;
    bytes record;
    int16_t duplicates;
    bool null_key;
    int16_t want_length;
    bytes want;          // the key bytes (without a position suffix)
};

class key_build : public tree_test {
protected:
    static constexpr int16_t index = 3;
    // Writes the case's definition straight into the engine's tables, so build_key can be tested
    // without creating any file.
    void set_index(const build_case& c) {
        isam::index_table& t = isam::record_layer.indexes[index];
        // Starting from an empty table removes the segments of the case before. The two-segment
        // row is followed by one-segment rows, which would otherwise inherit its second segment.
        t = isam::index_table{};
        t.null_key = c.null_key;
        t.pad_char = ' ';
        for (size_t i = 0; i < c.segments.size(); ++i)
            t.segments[i] = {c.segments[i].offset, c.segments[i].length, c.segments[i].mode};
        // Whether duplicates are allowed is held in the index file's header, not in the index
        // table, so it has to be set separately.
        isam::engine.files[index].header.duplicates = uint8_t(c.duplicates);
    }
};

TEST_F(key_build, segments_become_ordered_key_bytes) {
    ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
    // Keys compare as plain bytes. Signed 20 is stored low byte first as 14 00; turned round with
    // the sign bit flipped it is 80 14, and descending inverts that to 7F EB. Signed 10 gives 7F
    // F5, which sorts after it. Sign-magnitude -5 is 80 05 once turned round, and inverting all
    // its bits gives 7F FA, below the 80 05 of +5.
    const build_case cases[] = {
        {"descending signed 20", {{0, 2, 0x18}}, {20, 0}, 0, false, 2, {0x7F, 0xEB}},
        {"descending signed 10", {{0, 2, 0x18}}, {10, 0}, 0, false, 2, {0x7F, 0xF5}},
        {"signed -1", {{0, 2, 8}}, {0xFF, 0xFF}, 0, false, 2, {0x7F, 0xFF}},
        {"signed 0", {{0, 2, 8}}, {0, 0}, 0, false, 2, {0x80, 0x00}},
        {"reversed word", {{0, 2, 1}}, {0x02, 0x01}, 0, false, 2, {0x01, 0x02}},
        {"upper-cased a-z only", {{0, 6, 2}}, {'x', 'y', 'z', 0xE4, 'A', '1'}, 0, false, 6,
         {'X', 'Y', 'Z', 0xE4, 'A', '1'}},
        {"bytes and serial as they stand", {{2, 2, 0}, {0, 2, 3}}, {1, 2, 3, 4}, 0, false, 4, {3, 4, 1, 2}},
        {"sign-magnitude positive", {{0, 2, 9}}, {0x05, 0x00}, 0, false, 2, {0x80, 0x05}},
        {"sign-magnitude negative", {{0, 2, 9}}, {0x05, 0x80}, 0, false, 2, {0x7F, 0xFA}},
        {"sign-magnitude negative, inverted", {{0, 2, 0x19}}, {0x05, 0x80}, 0, false, 2, {0x80, 0x05}},
        {"duplicates append the position", {{1, 2, 0}}, {9, 7, 8}, 1, false, 6, {7, 8}},
        {"all pad bytes: a null key", {{0, 3, 0}}, {' ', ' ', ' '}, 0, true, 0, {' ', ' ', ' '}},
        {"null key ignores the position", {{0, 2, 0}}, {' ', ' '}, 1, true, 0, {' ', ' '}},
        {"not all pad: a key", {{0, 3, 0}}, {' ', 'A', ' '}, 0, true, 3, {' ', 'A', ' '}},
        {"translation table refused", {{0, 2, 0x20}}, {1, 2}, 0, false, -1, {}},
        {"variable text refused", {{0, 2, 4}}, {1, 2}, 0, false, -1, {}},
    };
    for (const build_case& c : cases) {
        SCOPED_TRACE(c.what);
        set_index(c);
        uint8_t out[64] = {};
        const auto [refused, len] = isam::build_key(index, c.record.data(), out, 0x01020304);
        if (c.want_length < 0) {
            EXPECT_EQ(refused, 226);
        } else {
            EXPECT_EQ(refused, 0);
            EXPECT_EQ(len, c.want_length);
        }
        // A null key has length 0, yet its pad bytes are still written to out, so they are
        // compared here too. For a refused row want is empty and nothing is compared.
        EXPECT_EQ(bytes(out, out + c.want.size()), c.want);
        // The position follows the key most significant byte first: two key bytes plus four make
        // the length of 6. A null key gets no position even when duplicates are allowed.
        if (c.duplicates && len > 0) {
            EXPECT_EQ(isam::get_be32(out + c.want.size()), 0x01020304);
        }
    }
    // Mode 6 is not handed back as a refusal like the two rows above. It ends in a fatal stop with
    // the same number, 226, which arrives here as an exception.
    try {
        set_index({"", {{0, 2, 6}}, {}, 0, false, 0, {}});
        uint8_t rec[2] = {}, out[8];
        (void)isam::build_key(index, rec, out, 0).value;
        FAIL() << "no fatal stop";
    } catch (const fatal_stop_called& f) {
        EXPECT_EQ(f.number, 226);
    }
}

TEST_F(key_build, the_serial_number_goes_into_its_field_most_significant_first) {
    ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
    uint8_t record[8] = {};
    isam::engine.last_serial = 0x01020304;
    isam::stamp_serial(2, record);  // no serial field
    EXPECT_EQ(bytes(record, record + 8), bytes(8, 0));
    // serial_offset counts from 1, so 3 puts the four bytes in record[2] to record[5]. Until it is
    // set, stamp_serial leaves the record alone.
    isam::engine.files[2].serial_offset = 3;        // field at offset 2
    isam::stamp_serial(2, record);
    EXPECT_EQ(bytes(record, record + 8), (bytes{0, 0, 1, 2, 3, 4, 0, 0}));
}

// A data file of 24-byte records with a unique index on bytes 1-8 and a
// unique, null-key index on bytes 9-16 upper-cased.
class key_maintenance : public tree_test {
protected:
    isam::key_segment_def name_segment{1, 8, 0};
    isam::key_segment_def city_segment{9, 8, 2};
    // Neither index allows duplicates. The city index also takes null keys with a space as pad, so
    // a record whose city is all spaces gets no entry there.
    isam::isam_index_def indexes[2] = {
        {8, 0, 0, 0, ' ', 1, &name_segment, "name"},
        {8, 12, 0, 1, ' ', 1, &city_segment, "city"},
    };
    isam::isam_file_def def{};
    int16_t data = -1;

    // The base fixture comes first, then the engine, then the file set, since create_file_set
    // needs a running engine.
    void SetUp() override {
        tree_test::SetUp();
        ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
        // def keeps only a pointer to the name, so the string is a member that lives as long as
        // def does.
        stem_ = path("PEOPLE");
        def.file_name = stem_.c_str();
        def.file_number = 2;
        def.record_length = 24;
        def.data_extension = 0;
        def.index_count = 2;
        def.index_extension = 0;
        def.index_defs = indexes;
        ASSERT_EQ(isam::create_file_set(def), 0);
        // The number the data file was given. Its indexes follow directly: data + 1 holds the
        // names and data + 2 the cities.
        data = def.file_number_out;
    }
    // Builds a 24-byte record filled with spaces, the name in bytes 1-8 and the city in bytes
    // 9-16. Longer text is cut at eight bytes.
    bytes record(const char* name, const char* city) {
        bytes r(24, ' ');
        r[0] = 'A';
        for (size_t i = 0; name[i] && i < 8; ++i) r[1 + i] = uint8_t(name[i]);
        for (size_t i = 0; city[i] && i < 8; ++i) r[9 + i] = uint8_t(city[i]);
        return r;
    }
    // Looks a key up in index 0 (names) or 1 (cities) and returns the record's position, or 0 when
    // it is absent. The text goes in unconverted, so a city must be given in upper case.
    int32_t found(int16_t which, const char* text) {
        bytes k(8, ' ');
        for (size_t i = 0; text[i] && i < 8; ++i) k[i] = uint8_t(text[i]);
        return btree::find_key(int16_t(data + 1 + which), k.data()).position;
    }
    std::string stem_;
};

TEST_F(key_maintenance, a_key_refused_by_the_second_index_takes_the_first_back) {
    const bytes first = record("ALICE", "paris");
    const int32_t p1 = isam::new_record(data).value;
    ASSERT_NE(p1, 0);
    ASSERT_EQ(isam::add_record_keys(data, first.data(), p1).status, 0);
    const bytes second = record("BOB", "PARIS");   // same city once upper-cased
    const int32_t p2 = isam::new_record(data).value;
    // BOB is new to the name index and goes in; PARIS then meets the entry made from "paris" and
    // is refused with status 2. The file field names the index that refused.
    const isam::isam_status refused = isam::add_record_keys(data, second.data(), p2);
    ASSERT_EQ(refused.status, 2);
    EXPECT_EQ(refused.file, data + 2);
    EXPECT_EQ(found(0, "BOB"), 0);                 // taken back out of the first index
    EXPECT_EQ(found(0, "ALICE"), p1);
    EXPECT_EQ(isam::engine.files[data].header.deleted_head, p2);   // the record given back
}

TEST_F(key_maintenance, null_keys_stay_out_and_rewrites_touch_only_changed_keys) {
    const bytes nobody = record("CAROL", "");
    const int32_t p = isam::new_record(data).value;
    ASSERT_EQ(isam::add_record_keys(data, nobody.data(), p).status, 0);
    uint8_t k[64];
    EXPECT_EQ(btree::first_key(data + 2, k).position, 0);  // no city: no entry

    // Nothing of a key changes: no index is written.
    bytes same = nobody;
    // Byte 20 lies behind both key fields, so the old and new records build the same keys.
    same[20] = 'x';
    const int32_t writes = sim::calls(sim::file_op::write);
    // The count is 2 although nothing is written: it counts the indexes dealt with, not those
    // changed.
    EXPECT_EQ(isam::rewrite_record_keys(data, nobody.data(), same.data(), p, p).count, 2);
    EXPECT_EQ(sim::calls(sim::file_op::write), writes);

    // The city comes: only the city index changes.
    const bytes moved = record("CAROL", "rome");
    // The old city key is null, so there is no entry to remove and only ROME is added.
    EXPECT_EQ(isam::rewrite_record_keys(data, nobody.data(), moved.data(), p, p).count, 2);
    EXPECT_EQ(found(1, "ROME"), p);
    EXPECT_EQ(found(0, "CAROL"), p);
    EXPECT_EQ(isam::delete_record_keys(data, moved.data(), p).count, 2);
    EXPECT_EQ(found(1, "ROME"), 0);
    EXPECT_EQ(found(0, "CAROL"), 0);
}

TEST_F(key_maintenance, a_rewrite_that_cannot_put_the_old_key_back_reports_105) {
    const bytes old = record("DAVE", "oslo");
    const int32_t p = isam::new_record(data).value;
    ASSERT_EQ(isam::add_record_keys(data, old.data(), p).status, 0);
    // The name stays the same, so only the city index is written and the failing writes below both
    // hit that file.
    const bytes changed = record("DAVE", "bergen");
    // The old city's leaf write goes through; the new key's write and the
    // write that would put the old key back both fail.
    sim::fail_nth(sim::file_op::write, 2, EIO);
    sim::fail_nth(sim::file_op::write, 3, EIO);
    const isam::isam_status undo_failed =
        isam::rewrite_record_keys(data, old.data(), changed.data(), p, p).outcome;
    // 105 takes the place of the plain write error, because the index no longer matches the
    // record: the old key is out and the new one is not in.
    EXPECT_EQ(undo_failed.status, 105);
    EXPECT_EQ(undo_failed.file, data + 2);
    sim::clear_faults();
    // A failure that can be undone leaves every index as it was.
    const bytes other = record("ERIN", "oslo");
    const int32_t q = isam::new_record(data).value;
    ASSERT_EQ(isam::add_record_keys(data, other.data(), q).status, 0);
    // The name index refuses DAVE, so ERIN has to be back in it afterwards. The city index must
    // still hold OSLO and must not have gained X.
    const bytes clash = record("DAVE", "x");       // DAVE is taken
    EXPECT_EQ(isam::rewrite_record_keys(data, other.data(), clash.data(), q, q).outcome.status, 2);
    EXPECT_EQ(found(0, "ERIN"), q);
    EXPECT_EQ(found(1, "OSLO"), q);
    EXPECT_EQ(found(1, "X"), 0);
}

}  // namespace
}  // namespace btree_test
