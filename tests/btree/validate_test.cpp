// tests/btree/validate_test.cpp - the checker finds damage at computed
// places of a sound two-level tree.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

struct damage_case {
    const char* what;
    int which_leaf;        // 0 first, 1 second; -1 the index header
    int offset;            // in the node (or the header)
    uint8_t value;
    const char* expected;  // part of the problem reported
};

class tree_checker : public tree_test {};

TEST_F(tree_checker, reports_each_kind_of_damage) {
    const damage_case cases[] = {
        {"first key made the largest", 0, 14 + 4, 'Z', "keys out of order"},
        {"left link of the second leaf", 1, 5, 0x07, "left link"},
        {"bytes used", 0, 10, 0x02, "bytes used"},
        {"member byte", 1, 13, 0x05, "member byte"},
        {"leaf flag", 1, 12, 0x00, "leaf flag"},
        {"high key below the keys", 0, 14 + 484, 'A', "above the high key"},
        {"right link off the node grid", 0, 0, 0x40, "not a node of the file"},
        {"logical end off the node grid", -1, 28, 0x7F, "is not the end of a node"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_index({.key_length = 8});
        char b[16];
        for (int i = 1; i <= 41; ++i) {
            std::snprintf(b, sizeof b, "K%04d", i);
            ASSERT_EQ(add(b, i * 16), 0);
        }
        expect_sound();
        btree::node_buffer* root =
            btree::get_node(fc().header.root_position, fc(), btree::read_mode::agreed).value;
        const int32_t at = c.which_leaf < 0 ? 0 : btree::child_pointer(*root, int16_t(1 + c.which_leaf));
        stop();
        patch_byte(index_path(), at + c.offset, c.value);
        ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
        ASSERT_EQ(isam::open_file(index_file, index_path().c_str(), 0), 0);
        btree::validate_report r;
        ASSERT_EQ(btree::validate_index_file(index_file, r), 0);
        std::string all;
        for (const std::string& p : r.problems) all += p + "\n";
        EXPECT_NE(all.find(c.expected), std::string::npos) << all;
    }
}

TEST_F(tree_checker, a_node_its_parent_does_not_name_yet_is_sound) {
    // What a split leaves when it stops before the parent is told: the new
    // node is reached only through its left neighbour's right link.
    open_index({.key_length = 8, .members = 1});
    char b[16];
    for (int i = 1; i <= 100; ++i) {
        std::snprintf(b, sizeof b, "K%04d", i);
        ASSERT_EQ(add(b, i * 16), 0);
        ASSERT_EQ(add(b, i * 16, 1), 0);
    }
    btree::node_buffer* root =
        btree::get_node(fc().header.root_position, fc(), btree::read_mode::agreed).value;
    ASSERT_EQ(root->key_count, 4);
    // Undo the parent's news of the third leaf's split from the second: the
    // second leaf's entry goes, and the entry that covered both names the
    // second leaf again.
    const int32_t second = btree::child_pointer(*root, 2);
    (void)btree::locate_entry(*root, 2);
    btree::delete_entry(*root);
    isam::put_i32(btree::locate_entry(*root, 2) - 4, second);
    ASSERT_EQ(btree::write_node(*root, root->key_count), 0);
    expect_sound();
    EXPECT_EQ(report_.members.size(), 2u);
    EXPECT_EQ(report_.members[0].keys, 100);
    EXPECT_EQ(report_.members[1].keys, 100);
    // Searches still find every key, through the right link.
    for (int i = 1; i <= 100; ++i) {
        std::snprintf(b, sizeof b, "K%04d", i);
        EXPECT_EQ(find(b), i * 16) << b;
    }
}

}  // namespace
}  // namespace btree_test
