// tests/btree/fix_damage_test.cpp - damaged index files the tree must stop
// on cleanly (links that loop, positions inside the headers, counts that
// disagree with the bytes used), and the process's own open mode deciding
// what an index may do after its header was read again.
#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

class tree_damage : public tree_test {
protected:
    // The leaves of the index from the first one, by their right links.
    std::vector<int32_t> leaves() {
        std::vector<int32_t> out;
        int32_t pos = fc().header.root_position;
        for (node_buffer_view n = view(pos); !n.leaf; n = view(pos)) pos = n.first_child;
        while (pos != 0 && out.size() < 1000) {
            out.push_back(pos);
            pos = view(pos).right;
        }
        return out;
    }
    struct node_buffer_view {
        int32_t right = 0;
        int32_t first_child = 0;
        bool leaf = false;
    };
    node_buffer_view view(int32_t pos) {
        const std::vector<uint8_t> n = node_on_disk(pos);
        node_buffer_view v;
        v.right = isam::get_i32(n.data());
        v.leaf = n[12] != 0;
        v.first_child = isam::get_i32(n.data() + btree::node_header_size);
        return v;
    }
    void patch_i32(int64_t offset, int32_t value) {
        for (int i = 0; i < 4; ++i) patch_byte(index_path(), offset + i, uint8_t(value >> (8 * i)));
    }
    void patch_i16(int64_t offset, int16_t value) {
        patch_byte(index_path(), offset, uint8_t(value));
        patch_byte(index_path(), offset + 1, uint8_t(uint16_t(value) >> 8));
    }
    void restart() {
        stop();
        ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
        ASSERT_EQ(isam::open_file(index_file, index_path().c_str(), 0), 0);
    }
    template <typename Body>
    int16_t fatal_of(Body body) {
        try {
            body();
        } catch (const fatal_stop_called& f) {
            return f.number;
        }
        return 0;
    }
};

// Emptied leaves whose right links run in a circle: every walk that steps
// over empty leaves would go round for ever; it stops once it has met more
// nodes than the file holds.
TEST_F(tree_damage, empty_leaves_linked_in_a_circle_stop_the_walks) {
    open_index({.key_length = 8});
    for (int i = 0; i < 80; ++i) ASSERT_EQ(add("K" + std::to_string(1000 + i), 16 * (i + 1)), 0);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(del("K" + std::to_string(1000 + i), 16 * (i + 1)), 0);
    const std::vector<int32_t> l = leaves();
    ASSERT_GE(l.size(), 3u);
    restart();
    patch_i32(l.back(), l.front());
    restart();
    uint8_t k[64];
    EXPECT_EQ(fatal_of([&] { (void)btree::first_key(index_file, k).position; }), 240);
    EXPECT_EQ(fatal_of([&] { (void)btree::find_key_ge(index_file, key("K0").data(), k).position; }),
              240);
    // Without the application's fatal stop the walks answer the damage,
    // never "no such key".
    isam::fatal_stop.exit = nullptr;
    const btree::key_found answers[] = {btree::first_key(index_file, k),
                                        btree::find_key_ge(index_file, key("K0").data(), k)};
    for (const btree::key_found& f : answers) {
        EXPECT_EQ(f.status, isam::err::index_damaged);
        EXPECT_EQ(f.position, 0);
    }
    EXPECT_EQ(isam::engine.damage.check, 240);
    EXPECT_EQ(isam::engine.damage.file, index_file);
}

// A child position inside the header region would be read as a node (the
// headers' byte 13 passes for member 0) and then written over the headers.
TEST_F(tree_damage, a_child_inside_the_headers_stops_before_it_is_read) {
    open_index({.key_length = 8});
    for (int i = 0; i < 80; ++i) ASSERT_EQ(add("K" + std::to_string(1000 + i), 16 * (i + 1)), 0);
    const int32_t root = fc().header.root_position;
    ASSERT_FALSE(view(root).leaf);
    restart();
    patch_i32(root + btree::node_header_size, 64);
    restart();
    const std::vector<uint8_t> before = file_bytes(index_path());
    EXPECT_EQ(fatal_of([&] { (void)add("K0", 0x4000); }), 237);
    EXPECT_EQ(fatal_of([&] { (void)find("K1000"); }), 237);
    const std::vector<uint8_t> after = file_bytes(index_path());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, after.begin())) << "headers changed";
}

// Fixed-size entries fill exactly the bytes used: a leaf that claims more
// would make one insertion overfill it and split a single entry.
TEST_F(tree_damage, bytes_used_that_disagree_with_fixed_entries_stop_with_232) {
    open_index({.key_length = 8});
    ASSERT_EQ(add("A", 0x10), 0);
    const int32_t root = fc().header.root_position;
    ASSERT_EQ(del("A", 0x10), 0);
    restart();
    patch_i16(root + 10, 490);   // no keys, nearly the whole node used
    restart();
    EXPECT_EQ(fatal_of([&] { (void)add("B", 0x20); }), 232);
}

// The header read again carries the mode of the last open by any process;
// this process opened the index read-only and must go on refusing changes.
TEST_F(tree_damage, read_only_open_holds_after_the_header_is_read_again) {
    open_index({.key_length = 8});
    ASSERT_EQ(add("KEY", 0x10), 0);
    ASSERT_EQ(isam::close_file(index_file), 0);
    reopen(isam::mode_shared);    // the disk header now records a shared open
    ASSERT_EQ(isam::close_file(index_file), 0);
    reopen(isam::mode_read_only);
    ASSERT_EQ(isam::read_header(fc()), 0);
    ASSERT_EQ(fc().header.file_mode, isam::mode_shared);
    EXPECT_EQ(add("OTHER", 0x20), 54);
    EXPECT_EQ(del("KEY", 0x10), 54);
    EXPECT_EQ(find("KEY"), 0x10);
}

}  // namespace
}  // namespace btree_test
