// tests/btree/delete_test.cpp - taking one entry out of a leaf: whatever the
// entry's place and the index's key type, the leaf is left encoded exactly
// as a leaf that never held the key.
#include <gtest/gtest.h>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

using bytes = std::vector<uint8_t>;

class tree_delete : public tree_test {
protected:
    // The root leaf's entry area on disk.
    bytes root_entries() {
        const bytes node = node_on_disk(fc().header.root_position);
        const int16_t used = isam::get_i16(node.data() + 10);
        return bytes(node.begin() + 14, node.begin() + 14 + used);
    }
};

TEST_F(tree_delete, a_leaf_after_a_deletion_is_the_leaf_built_without_the_key) {
    struct shape_case {
        const char* what;
        int16_t key_type, duplicates;
    };
    const shape_case shapes[] = {
        {"uncompressed", 0, 0}, {"leading compression", 4, 0}, {"trailing compression", 8, 0},
        {"both", 12, 0},        {"both, duplicates", 12, 1},   {"leading, duplicates", 4, 1},
    };
    // Neighbours that share more, fewer and as many leading bytes with the
    // entry that goes as with each other, and runs of trailing spaces.
    const std::vector<std::string> keys = {"AB",     "ABC", "ABCD", "ABCDEF",
                                           "ABCDEG", "ABX", "B",    "BB    Z"};
    for (const shape_case& s : shapes) {
        for (size_t gone = 0; gone < keys.size(); ++gone) {
            SCOPED_TRACE(std::string(s.what) + ", without " + keys[gone]);
            fresh();
            open_index({.key_length = 12, .key_type = s.key_type, .duplicates = s.duplicates});
            for (size_t i = 0; i < keys.size(); ++i) {
                if (i != gone) {
                    ASSERT_EQ(add(keys[i], int32_t(0x10 * (i + 1))), 0);
                }
            }
            const bytes want = root_entries();

            fresh();
            open_index({.key_length = 12, .key_type = s.key_type, .duplicates = s.duplicates});
            for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(add(keys[i], int32_t(0x10 * (i + 1))), 0);
            ASSERT_EQ(del(keys[gone], int32_t(0x10 * (gone + 1))), 0);
            EXPECT_EQ(root_entries(), want);
            EXPECT_EQ(find(keys[gone]), 0);
            std::vector<std::string> left = keys;
            left.erase(left.begin() + long(gone));
            EXPECT_EQ(forward(), left);
            expect_sound();
        }
    }
}

TEST_F(tree_delete, a_refused_deletion_leaves_the_leaf_as_it_was) {
    open_index({.key_length = 8, .key_type = 12, .duplicates = 1});
    ASSERT_EQ(add("ABC", 0x10), 0);
    ASSERT_EQ(add("ABD", 0x20), 0);
    const bytes before = root_entries();
    EXPECT_EQ(del("ABE", 0x10), 4);  // no such key
    EXPECT_EQ(del("ABC", 0x20), 4);  // the key, but not of that record
    EXPECT_EQ(root_entries(), before);
    ASSERT_EQ(del("ABC", 0x10), 0);
    ASSERT_EQ(del("ABD", 0x20), 0);
    EXPECT_TRUE(forward().empty());
    EXPECT_TRUE(backward().empty());
    expect_sound();
}

}  // namespace
}  // namespace btree_test
