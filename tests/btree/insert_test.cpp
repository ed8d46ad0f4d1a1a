// tests/btree/insert_test.cpp - the first root, splits and their links, the
// split modes, and the depth limit of nine inner levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

std::string numbered(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "K%06d", i);
    return b;
}

class tree_insert : public tree_test {
protected:
    // Levels of the tree, leaves included, by the leftmost path.
    int levels() {
        int32_t pos = fc().header.root_position;
        int n = 0;
        while (pos != 0) {
            btree::node_buffer* nb = btree::get_node(pos, fc(), btree::read_mode::agreed).value;
            if (nb == nullptr) return -1;
            ++n;
            if (nb->leaf) break;
            pos = btree::child_pointer(*nb, 1);
        }
        return n;
    }
};

TEST_F(tree_insert, first_key_makes_a_root_leaf_with_the_all_ff_high_key) {
    open_index({.key_length = 8});
    EXPECT_EQ(fc().header.root_position, 0);
    ASSERT_EQ(add("FIRST", 0x40), 0);
    const int32_t root = fc().header.root_position;
    ASSERT_NE(root, 0);
    isam::file_header disk;
    isam::decode_header(file_bytes(index_path()).data(), disk);
    EXPECT_EQ(disk.root_position, root);
    const std::vector<uint8_t> node = node_on_disk(root);
    EXPECT_EQ(node[12], 1);                         // a leaf
    EXPECT_EQ(isam::get_i16(node.data() + 8), 1);   // one key
    const int16_t slot = int16_t(14 + fc().header.leaf_max_bytes);
    EXPECT_EQ(std::vector<uint8_t>(node.begin() + slot, node.begin() + slot + 8), std::vector<uint8_t>(8, 0xFF));
    EXPECT_EQ(add("FIRST", 0x80), 2);               // already there: nothing changes
    EXPECT_EQ(find("FIRST"), 0x40);
    expect_sound();
}

TEST_F(tree_insert, ascending_keys_split_at_the_middle_and_stay_linked) {
    // 8-byte unique keys in 512-byte nodes: 12-byte entries, 40 fit a leaf.
    open_index({.key_length = 8});
    ASSERT_EQ(fc().header.leaf_max_bytes, 484);
    for (int i = 1; i <= 41; ++i) ASSERT_EQ(add(numbered(i), i * 16), 0) << i;
    const int32_t root = fc().header.root_position;
    btree::node_buffer* nb = btree::get_node(root, fc(), btree::read_mode::agreed).value;
    ASSERT_NE(nb, nullptr);
    ASSERT_EQ(nb->leaf, 0);
    ASSERT_EQ(nb->key_count, 2);                  // a root split: exactly two entries
    const int32_t left = btree::child_pointer(*nb, 1);
    const int32_t right = btree::child_pointer(*nb, 2);
    EXPECT_EQ(text(btree::locate_entry(*nb, 1)), numbered(20));
    EXPECT_EQ(std::vector<uint8_t>(btree::locate_entry(*nb, 2), btree::locate_entry(*nb, 2) + 8),
              std::vector<uint8_t>(8, 0xFF));
    btree::node_buffer* l = btree::get_node(left, fc(), btree::read_mode::agreed).value;
    EXPECT_EQ(l->key_count, 20);                  // the left node keeps 41 / 2
    EXPECT_EQ(l->right, right);
    EXPECT_EQ(text(btree::high_key_slot(*l)), numbered(20));
    btree::node_buffer* r = btree::get_node(right, fc(), btree::read_mode::agreed).value;
    EXPECT_EQ(r->key_count, 21);
    EXPECT_EQ(r->left, left);

    // The cursor crosses the new boundary both ways.
    uint8_t k[64];
    ASSERT_EQ(find(numbered(20)), 20 * 16);
    EXPECT_EQ(btree::next_key(index_file, k).position, 21 * 16);
    EXPECT_EQ(text(k), numbered(21));
    EXPECT_EQ(btree::previous_key(index_file, k).position, 20 * 16);
    EXPECT_EQ(btree::previous_key(index_file, k).position, 19 * 16);
    expect_sound();
}

TEST_F(tree_insert, every_split_mode_keeps_the_tree_sound) {
    for (int16_t mode : {int16_t(0), int16_t(1), int16_t(2)}) {
        SCOPED_TRACE(mode);
        fresh();
        open_index({.key_length = 10, .key_type = 12, .node_sectors = 2});
        for (int i = 1; i <= 400; ++i)
            ASSERT_EQ(btree::add_key(index_file, key(numbered(mode == 2 ? 401 - i : i)).data(), i * 16, mode), 0);
        std::vector<std::string> want;
        for (int i = 1; i <= 400; ++i) want.push_back(numbered(i));
        EXPECT_EQ(forward(), want);
        expect_sound();
    }
}

TEST_F(tree_insert, nine_inner_levels_take_keys_and_a_tenth_refuses_more) {
    // 34-byte keys in 128-byte nodes: 3 entries per inner node, 2 per leaf.
    open_index({.key_length = 34, .node_sectors = 1});
    ASSERT_EQ(fc().header.inner_max_keys, 3);
    int i = 0;
    int accepted_at_nine = 0;
    while (levels() <= 10) {
        if (levels() == 10) ++accepted_at_nine;     // nine inner levels and the leaves
        ++i;
        ASSERT_EQ(add(numbered(i), i * 16), 0) << i;
        ASSERT_LT(i, 100000);
    }
    EXPECT_GT(accepted_at_nine, 0);
    EXPECT_EQ(levels(), 11);                        // the root split made a tenth
    // Such a tree takes no more keys: the room check says so before any
    // write, and an insertion made anyway fails without a fatal stop.
    EXPECT_EQ(btree::tree_room(index_file), isam::err::tree_too_deep);
    ++i;
    EXPECT_EQ(add(numbered(i), i * 16), isam::err::tree_too_deep);
    EXPECT_EQ(find(numbered(i)), 0);
    // What is there is intact and searchable.
    EXPECT_EQ(find(numbered(1)), 16);
    EXPECT_EQ(find(numbered(i - 1)), (i - 1) * 16);
    expect_sound();
}

TEST_F(tree_insert, split_of_a_former_root_finds_the_root_made_meanwhile) {
    // One process descends while the index is a single leaf L; before it
    // inserts, another splits L under a new root and fills L again. Its
    // own split of L must go into that root, not make a second one.
    open_index({.key_length = 8});
    ASSERT_EQ(add(numbered(1), 16), 0);
    const int32_t leaf = fc().header.root_position;
    for (int i = 2; i <= 41; ++i) ASSERT_EQ(add(numbered(i), i * 16), 0);
    const int32_t root = fc().header.root_position;
    ASSERT_NE(root, leaf);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(add(numbered(1) + char('a' + i), 0x1000 + i * 16), 0);
    ASSERT_EQ(btree::get_node(leaf, fc(), btree::read_mode::agreed).value->key_count, 40);  // full

    // The first process's insertion, with the path it recorded: none.
    const std::vector<uint8_t> k = key(numbered(2) + "a");
    std::memcpy(btree::tree.work_key.data(), k.data(), k.size());
    btree::tree.path = btree::descent_path{};
    const btree::node_search found = btree::move_right(
        btree::tree.work_key.data(), fc(), btree::get_node(leaf, fc(), btree::read_mode::agreed).value);
    ASSERT_NE(found.node, nullptr);
    ASSERT_NE(found.at.compare, 0);
    ASSERT_EQ(
        btree::insert_and_split(found.node, found.at, fc(), btree::tree.work_key.data(), 0x2000, 0), 0);

    EXPECT_EQ(fc().header.root_position, root);
    EXPECT_EQ(btree::get_node(root, fc(), btree::read_mode::agreed).value->key_count, 3);
    EXPECT_EQ(find(numbered(2) + "a"), 0x2000);
    EXPECT_EQ(forward().size(), 62u);
    expect_sound();
}

TEST_F(tree_insert, a_failed_node_write_leaves_the_index_as_on_disk) {
    open_index({.key_length = 8});
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(add(numbered(i * 2), i * 16), 0);
    sim::fail_nth(sim::file_op::write, 1, EIO);
    EXPECT_EQ(add(numbered(7), 0x700), 37);
    sim::clear_faults();
    // The change that failed is not seen later, nor written back later.
    EXPECT_EQ(find(numbered(7)), 0);
    ASSERT_EQ(add(numbered(9), 0x900), 0);
    EXPECT_EQ(find(numbered(7)), 0);
    EXPECT_EQ(forward().size(), 31u);
    stop();
    ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
    ASSERT_EQ(isam::open_file(index_file, index_path().c_str(), 0), 0);
    EXPECT_EQ(find(numbered(7)), 0);
    EXPECT_EQ(find(numbered(9)), 0x900);
    expect_sound();
}

TEST_F(tree_insert, a_first_root_made_meanwhile_is_taken_instead) {
    open_index({.key_length = 8});
    ASSERT_EQ(add("OTHER", 0x10), 0);
    const int32_t root = fc().header.root_position;
    // As when another process made the first root after this one found
    // the index empty: no second root, -1, and the header lock is free.
    EXPECT_EQ(btree::new_root(fc(), 0x20, 0, key("MINE").data()), -1);
    EXPECT_EQ(fc().header.root_position, root);
    ASSERT_EQ(add("MINE", 0x20), 0);
    EXPECT_EQ(forward(), (std::vector<std::string>{"MINE", "OTHER"}));
    expect_sound();
}

TEST_F(tree_insert, an_add_whose_nth_write_fails_leaves_the_keys_as_they_were) {
    // Every write an add makes (a leaf, a split's new and old node, the
    // neighbour's left link, the parent, a new root, the header) fails in
    // turn; the index then holds what it held, and the add works after.
    open_index({.key_length = 8, .key_type = 12, .node_sectors = 1});
    for (int i = 0; i < 300; i += 2) ASSERT_EQ(add(numbered(i), (i + 1) * 16), 0);
    int most = 0;
    for (int i = 1; i < 160; i += 2) {
        SCOPED_TRACE(i);
        const std::vector<std::string> before = forward();
        int n = 1;
        for (;; ++n) {
            sim::fail_nth(sim::file_op::write, n, EIO);
            const int16_t rc = add(numbered(i), (i + 1) * 16);
            sim::clear_faults();
            if (rc == 0) break;
            ASSERT_EQ(forward(), before) << "write " << n << " failed with " << rc;
            ASSERT_EQ(find(numbered(i)), 0);
            ASSERT_NO_FATAL_FAILURE(expect_sound("after a failed write"));
            ASSERT_LT(n, 40);
        }
        most = std::max(most, n);
        ASSERT_EQ(find(numbered(i)), (i + 1) * 16);
    }
    EXPECT_GE(most, 5) << "no add split a leaf with a neighbour";
    expect_sound();
}

TEST_F(tree_insert, read_only_index_and_position_zero_are_refused) {
    open_index({.key_length = 8});
    EXPECT_EQ(add("KEY", 0), 28);
    ASSERT_EQ(add("KEY", 0x10), 0);
    ASSERT_EQ(isam::close_file(index_file), 0);
    reopen(isam::mode_read_only);
    EXPECT_EQ(add("OTHER", 0x20), 54);
    EXPECT_EQ(del("KEY", 0x10), 54);
    EXPECT_EQ(find("KEY"), 0x10);
}

}  // namespace
}  // namespace btree_test
