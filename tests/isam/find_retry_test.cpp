// tests/isam/find_retry_test.cpp - the find of a shared set without record
// locks: the index is searched with single reads that take no flock, and
// the record layer checks the record found and finds again with the careful
// pass on anything else. Every torn image of the index a read can meet (a
// node half written, the root's bytes half written, an entry whose key and
// position come from two states of the leaf, a failed read) still gives the
// right record, never the fatal stop, and a find costs the data file's one
// flock pair; a key that is not there, and real damage, are answered by the
// careful pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree/node.h"
#include "btree/pool.h"
#include "isam/records.h"
#include "tests/isam/sets.h"

namespace {

using namespace isam;
using isam_test::user_key;
using isam_test::user_record;

constexpr int16_t users = 1, user_index = 2;
constexpr int16_t node_bytes = 512;

struct fatal_stop_called {
    int16_t number;
};
int16_t last_fatal = 0;
void record_fatal(int16_t number, const char*) { last_fatal = number; }
[[noreturn]] void throw_fatal() { throw fatal_stop_called{last_fatal}; }

// The next read of one file (the index unless a test says otherwise) at one
// position comes back with some of its bytes replaced: what a read meets
// while another process writes there.
struct torn_read {
    platform::file_ops real{};
    int32_t index_handle = -1;
    int32_t handle = -1;  // of the file torn
    int64_t position = -1;
    int32_t offset = 0;  // of the replaced bytes, from position
    std::vector<uint8_t> bytes;
    bool armed = false;
    // Flock holds taken, by file handle: the index's and the others'.
    int32_t index_holds = 0;
    int32_t other_holds = 0;
};
torn_read tear;

int32_t tearing_read(int32_t h, int64_t pos, uint8_t* buf, int32_t len) {
    const int32_t n = tear.real.read_at(h, pos, buf, len);
    if (tear.armed && h == tear.handle && pos == tear.position && n == len &&
        tear.offset + int32_t(tear.bytes.size()) <= len) {
        tear.armed = false;
        std::copy(tear.bytes.begin(), tear.bytes.end(), buf + tear.offset);
    }
    return n;
}

int32_t counting_hold(int32_t h, bool exclusive) {
    ++(h == tear.index_handle ? tear.index_holds : tear.other_holds);
    return tear.real.hold_transfer(h, exclusive);
}

class find_retry : public isam_test::engine_test {
protected:
    // A USERS-like set three levels deep, shared, without record locks.
    void SetUp() override {
        engine_test::SetUp();
        last_fatal = 0;
        fatal_stop = {record_fatal, throw_fatal};
        open_lock_file();
        stem_ = path("USERS");
        def_ = isam_test::users_def(mode_shared | mode_permanent);
        def_.file_name = stem_.c_str();
        isam_test::create_and_open(def_);
        ASSERT_EQ(def_.file_number_out, users);
        for (int i = 0; i < count; ++i) {
            recs_.push_back(user_record("F" + std::to_string(i), "S" + std::to_string(1000 + i), 10));
            ASSERT_EQ(add_record(users, recs_.back().data()), 0);
        }
        // Every read through the wrapper, none through the mapping.
        tear = torn_read{};
        tear.real = *platform::files;
        tear.index_handle = engine.files[user_index].handle;
        tear.handle = tear.index_handle;
        files_ = *platform::files;
        files_.read_at = tearing_read;
        files_.map = nullptr;
        files_.copy_mapped = nullptr;
        files_.hold_transfer = counting_hold;
        platform::files = &files_;
    }
    void TearDown() override {
        platform::files = &tear.real;
        fatal_stop = {};
        engine_test::TearDown();
    }

    static std::vector<uint8_t> key_of(int i) {
        return user_key("F" + std::to_string(i), "S" + std::to_string(1000 + i));
    }
    // find_record of record i: 0 and its bytes, or what went wrong.
    std::string find(int i) {
        std::vector<uint8_t> buf(size_t(isam_test::user_length), 0);
        try {
            const int16_t rc = find_record(user_index, key_of(i).data(), buf.data());
            if (rc != 0) return "error " + std::to_string(rc);
        } catch (const fatal_stop_called& f) {
            return "fatal stop " + std::to_string(f.number);
        }
        return buf == recs_[size_t(i)] ? "found" : "another record";
    }
    // The leaf that holds record i's key, its entry and its position.
    struct place {
        int32_t leaf;
        int16_t entry;
        int32_t record;
    };
    place where(int i) {
        const int32_t record = btree::find_key(user_index, key_of(i).data()).position;
        const file_control& fc = engine.files[user_index];
        return {fc.current_node, fc.current_entry, record};
    }
    // Record i's entry offset in its leaf (fixed-size entries: position, key).
    static int32_t entry_offset(int16_t entry) {
        return isam::node_header_size + (entry - 1) * (4 + 32);
    }

    static constexpr int count = 300;
    std::string stem_;
    isam_file_def def_;
    std::vector<std::vector<uint8_t>> recs_;
    platform::file_ops files_{};
};

TEST_F(find_retry, every_torn_image_of_the_index_still_finds_the_record) {
    const int i = 150;
    const place at = where(i);
    const place other = where(200);
    const int32_t root = engine.files[user_index].header.root_position;
    ASSERT_NE(root, at.leaf) << "a tree of inner levels";
    auto le32 = [](int32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    struct tear_case {
        const char* what;
        int64_t position;
        int32_t offset;
        std::vector<uint8_t> bytes;
    };
    const std::vector<tear_case> cases = {
        // The entry's key from one state of the leaf, its position from
        // another: the record read there does not carry the key.
        {"entry with another record's position", at.leaf, entry_offset(at.entry), le32(other.record)},
        {"leaf's second half not yet written", at.leaf, node_bytes / 2,
         std::vector<uint8_t>(node_bytes / 2, 0x5A)},
        {"leaf's header half written", at.leaf, 8, {0x7F, 0x00}},
        {"root's second half not yet written", root, node_bytes / 2,
         std::vector<uint8_t>(node_bytes / 2, 0x00)},
        {"root's bytes naming the leaf's neighbour", 40, 0, le32(other.leaf)},
        {"root's bytes half written", 40, 2, {0x7F, 0x7F}},
    };
    for (const tear_case& c : cases) {
        // Cold: every node of the path is read.
        for (int16_t b = 0; b < btree::tree.buffer_count; ++b) btree::forget(btree::tree.buffers[b]);
        tear.position = c.position;
        tear.offset = c.offset;
        tear.bytes = c.bytes;
        tear.armed = true;
        EXPECT_EQ(find(i), "found") << c.what;
        EXPECT_FALSE(tear.armed) << c.what << ": the torn read was made";
        // Nothing torn stays behind to mislead the next find.
        EXPECT_EQ(find(i), "found") << c.what << ", again";
    }
    // An inner node kept in the pool from a torn read: found again.
    for (int16_t b = 0; b < btree::tree.buffer_count; ++b) btree::forget(btree::tree.buffers[b]);
    tear.position = root;
    tear.offset = node_bytes / 2;
    tear.bytes = std::vector<uint8_t>(node_bytes / 2, 0x00);
    tear.armed = true;
    (void)find(0);
    EXPECT_FALSE(tear.armed);
    for (int k = 0; k < count; k += 13) EXPECT_EQ(find(k), "found") << k;
}

TEST_F(find_retry, a_last_leaf_read_during_its_split_finds_the_record) {
    uint8_t k[32];
    ASSERT_EQ(btree::last_key(user_index, k).position, where(count - 1).record);
    btree::node_buffer* last = btree::get_node(engine.files[user_index].current_node,
                                               engine.files[user_index], btree::read_mode::agreed)
                                   .value;
    ASSERT_EQ(last->right, 0);
    // The old header (no right link) and already the new high key, below
    // the key looked for.
    tear.position = last->position;
    tear.offset = int32_t(btree::high_key_slot(*last) - last->image);
    tear.bytes = key_of(0);
    tear.armed = true;
    EXPECT_EQ(find(count - 1), "found");
    EXPECT_FALSE(tear.armed);
}

TEST_F(find_retry, a_failed_read_is_made_good_by_the_careful_pass) {
    const int32_t base = sim::calls(sim::file_op::read);
    ASSERT_EQ(find(150), "found");
    const int32_t per_find = sim::calls(sim::file_op::read) - base;
    for (int32_t nth = 1; nth <= per_find; ++nth) {
        // The nth read from now fails, once: the answer stays right.
        sim::fail_nth(sim::file_op::read, nth, 5);
        EXPECT_EQ(find(150), "found") << "read " << nth;
        sim::clear_faults();
    }
}

TEST_F(find_retry, a_find_takes_the_data_files_flock_alone_and_a_miss_looks_again) {
    ASSERT_EQ(find(150), "found");  // warm: the inner nodes in the pool
    int32_t before = sim::calls(sim::file_op::read);
    tear.index_holds = tear.other_holds = 0;
    ASSERT_EQ(find(150), "found");
    // The root's bytes and the leaf, without the index's flock; the record
    // under the data file's.
    EXPECT_EQ(sim::calls(sim::file_op::read) - before, 3);
    EXPECT_EQ(tear.index_holds, 0);
    EXPECT_EQ(tear.other_holds, 1);
    // A key not there: the single-read pass, then the careful one under
    // one hold of the index's flock.
    std::vector<uint8_t> buf(static_cast<size_t>(isam_test::user_length));
    tear.index_holds = tear.other_holds = 0;
    EXPECT_EQ(find_record(user_index, user_key("No", "Body").data(), buf.data()), err::record_not_found);
    EXPECT_EQ(tear.index_holds, 1);
    EXPECT_EQ(tear.other_holds, 0);
}

// An index of compressed keys is searched agreed from the start: a miss is
// its answer, and a record that does not carry the key (changed by another
// process between the search and its read) is looked for once more.
TEST_F(find_retry, an_index_read_agreed_looks_once_more_for_a_record_changed_meanwhile) {
    static const key_segment_def name[] = {{16, 16, 0}, {0, 16, 0}};
    static const isam_index_def packed_index[] = {
        {32, leading_compression | trailing_compression, 0, 1, 0x20, 2, name, "packed"}};
    const std::string stem = path("PACKED");
    isam_file_def def = isam_test::users_def(mode_shared | mode_permanent);
    def.file_name = stem.c_str();
    def.index_count = 1;
    def.index_defs = packed_index;
    platform::files = &tear.real;
    isam_test::create_and_open(def);
    const int16_t data = def.file_number_out, index = int16_t(data + 1);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(add_record(data, recs_[size_t(i)].data()), 0);
    platform::files = &files_;
    const int32_t at = btree::find_key(index, key_of(7).data()).position;
    ASSERT_NE(at, 0);
    tear.handle = engine.files[data].handle;
    tear.position = at;
    tear.offset = 0;
    tear.bytes = std::vector<uint8_t>(32, 'Z');  // the record's names, half rewritten
    tear.armed = true;
    std::vector<uint8_t> buf(static_cast<size_t>(isam_test::user_length));
    EXPECT_EQ(find_record(index, key_of(7).data(), buf.data()), 0);
    EXPECT_FALSE(tear.armed);
    EXPECT_EQ(buf, recs_[7]);
    EXPECT_EQ(find_record(index, user_key("No", "Body").data(), buf.data()), err::record_not_found);
}

TEST_F(find_retry, real_damage_stops_as_the_careful_pass_does) {
    const int32_t root = engine.files[user_index].header.root_position;
    close_everything();
    isam_test::patch_bytes(stem_ + ".IDX", root + 10, {0x7F, 0x7F});  // bytes used past the node
    ASSERT_EQ(init_isam(6, 7, 4), 0);
    fatal_stop = {record_fatal, throw_fatal};
    ASSERT_EQ(open_file(0, path("LOCK.DAT").c_str(), mode_shared | mode_permanent), 0);
    ASSERT_EQ(open_file_set(def_), 0);
    EXPECT_EQ(find(150), "fatal stop " + std::to_string(fatal::entry_out_of_range));
}

}  // namespace
