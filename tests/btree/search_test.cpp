// tests/btree/search_test.cpp - the look-ups and the cursor walk around
// misses, duplicates, emptied leaves, the right-to-left comparison and an
// unknown key type.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

// Drives the btree look-ups through small indexes and checks the record position, the key copied
// out and the status that come back. The tests share one piece of state within an index, the
// cursor kept as current_node and current_entry in its file control: find and first_key place it,
// and next_key and previous_key step from there, so the order of calls matters. Position 0 means
// no key, and the separate status tells a plain miss from a failure. add and del answer 0 when
// done, 2 for a key already present, 3 for a key held by another record and 4 for no such entry.
class tree_search : public tree_test {};

TEST_F(tree_search, empty_index_finds_nothing_and_leaves_no_cursor) {
    open_index({.key_length = 8});
    // The first byte starts non-zero so that the check of k[0] after next_key proves the buffer
    // was cleared, not merely left alone.
    uint8_t k[64] = {1};
    EXPECT_EQ(find("A"), 0);
    EXPECT_EQ(fc().current_node, 0);
    EXPECT_EQ(fc().current_entry, 0);
    EXPECT_EQ(btree::next_key(index_file, k).position, 0);
    EXPECT_EQ(k[0], 0);
    EXPECT_EQ(btree::previous_key(index_file, k).position, 0);
    EXPECT_EQ(btree::first_key(index_file, k).position, 0);
    EXPECT_EQ(btree::last_key(index_file, k).position, 0);
    EXPECT_EQ(btree::find_key_ge(index_file, key("A").data(), k).position, 0);
    EXPECT_EQ(btree::find_key(index_file, key("A").data()).status, 0) << "none is not a failure";
    EXPECT_EQ(del("A", 0x10), 4);
}

TEST_F(tree_search, misses_leave_the_cursor_at_the_insertion_point) {
    open_index({.key_length = 8});
    ASSERT_EQ(add("A", 0x10), 0);
    ASSERT_EQ(add("D", 0x40), 0);
    uint8_t k[64];
    // The miss puts the cursor between A and D, so the step back that follows must give A, not
    // skip it.
    EXPECT_EQ(find("B"), 0);
    EXPECT_EQ(btree::previous_key(index_file, k).position, 0x10);
    EXPECT_EQ(text(k), "A");
    EXPECT_EQ(btree::find_key_lt(index_file, key("B").data(), k).position, 0x10);
    EXPECT_EQ(btree::find_key_ge(index_file, key("B").data(), k).position, 0x40);
    EXPECT_EQ(text(k), "D");
    EXPECT_EQ(btree::find_key_gt(index_file, key("B").data(), k).position, 0x40);
    // Nothing sorts above D, so the result is position 0 and the key buffer, which held D, is
    // blanked.
    EXPECT_EQ(btree::find_key_gt(index_file, key("D").data(), k).position, 0);
    EXPECT_EQ(k[0], 0);
    EXPECT_EQ(btree::find_key_le(index_file, key("C").data(), k).position, 0x10);
    EXPECT_EQ(btree::find_key_le(index_file, key("D").data(), k).position, 0x40);
    EXPECT_EQ(btree::find_key_gt(index_file, key("A").data(), k).position, 0x40);
}

TEST_F(tree_search, duplicates_are_ordered_by_record_position) {
    // The 12 bytes are 8 of text and 4 of record position, stored big-endian so that byte order is
    // also numeric order: 0x0100 sorts before 0x0200 although it was added second.
    open_index({.key_length = 12, .duplicates = 1});
    ASSERT_EQ(add("SAME", 0x0200), 0);
    ASSERT_EQ(add("SAME", 0x0100), 0);
    EXPECT_EQ(add("SAME", 0x0200), 2);          // same key, same record
    uint8_t k[64];
    EXPECT_EQ(btree::first_key(index_file, k).position, 0x0100);
    EXPECT_EQ(btree::next_key(index_file, k).position, 0x0200);
    EXPECT_EQ(text(k), "SAME");
    EXPECT_EQ(isam::get_be32(k + 8), 0x0200);  // the position ends the key
    EXPECT_EQ(btree::next_key(index_file, k).position, 0);
    EXPECT_EQ(del("SAME", 0x0300), 4);          // no such record under the key
    ASSERT_EQ(del("SAME", 0x0100), 0);
    EXPECT_EQ(btree::find_key_ge(index_file, key("SAME").data(), k).position, 0x0200);
    EXPECT_EQ(del("OTHER", 0x0200), 4);
    expect_sound();
}

TEST_F(tree_search, unique_index_refuses_a_delete_for_another_record) {
    open_index({.key_length = 8});
    ASSERT_EQ(add("KEY", 0x10), 0);
    EXPECT_EQ(add("KEY", 0x20), 2);
    // The key exists but belongs to 0x10, hence 3 and not 4; the find after it shows that the
    // refused delete left the entry in place.
    EXPECT_EQ(del("KEY", 0x20), 3);
    EXPECT_EQ(find("KEY"), 0x10);
    ASSERT_EQ(del("KEY", 0x10), 0);
    // The emptied root leaf takes the next key in place.
    const int32_t root = fc().header.root_position;
    uint8_t k[64];
    EXPECT_EQ(btree::first_key(index_file, k).position, 0);
    ASSERT_EQ(add("KEY", 0x30), 0);
    EXPECT_EQ(fc().header.root_position, root);
    EXPECT_EQ(find("KEY"), 0x30);
}

TEST_F(tree_search, emptied_leaves_are_stepped_over) {
    open_index({.key_length = 8});
    char b[16];
    auto name = [&](int i) {
        std::snprintf(b, sizeof b, "K%04d", i);
        return std::string(b);
    };
    // Zero-padded names sort in numeric order and the record is the number times 16, so any
    // position can be traced to its key: K0003 is at 48.
    for (int i = 1; i <= 200; ++i) ASSERT_EQ(add(name(i), i * 16), 0);
    // The leaves by their first and last keys, from the cursor.
    struct leaf { int32_t pos; int first, last; };
    std::vector<leaf> leaves;
    uint8_t k[64];
    int i = 0;
    for (int32_t p = btree::first_key(index_file, k).position; p != 0;
         p = btree::next_key(index_file, k).position) {
        ++i;
        // A change of current_node during the walk marks the start of another leaf; i is both the
        // count of keys walked and the number in the key's name.
        if (leaves.empty() || leaves.back().pos != fc().current_node) leaves.push_back({fc().current_node, i, i});
        leaves.back().last = i;
    }
    // Indexes 0, 1, 3 and the last must be four different leaves. With only four leaves, index 3
    // would also be the last, and deleting its keys a second time would give 4.
    ASSERT_GE(leaves.size(), 5u);
    // Empty the first, the second, a middle one and the last leaf.
    for (size_t n : {size_t(0), size_t(1), size_t(3), leaves.size() - 1})
        for (int j = leaves[n].first; j <= leaves[n].last; ++j) ASSERT_EQ(del(name(j), j * 16), 0);
    const leaf& mid = leaves[3];
    EXPECT_EQ(btree::first_key(index_file, k).position, leaves[2].first * 16);
    EXPECT_EQ(btree::last_key(index_file, k).position, leaves[leaves.size() - 2].last * 16);
    // The key looked for was deleted and its leaf is empty, so the search has to move right to the
    // first key of the following leaf.
    EXPECT_EQ(btree::find_key_ge(index_file, key(name(mid.first)).data(), k).position,
              (mid.last + 1) * 16);
    // Places the cursor on the last key of leaf 2, so that the next step forward and the step back
    // both have to cross the emptied leaf 3.
    ASSERT_EQ(find(name(mid.first - 1)), (mid.first - 1) * 16);
    EXPECT_EQ(btree::next_key(index_file, k).position, (mid.last + 1) * 16);
    EXPECT_EQ(btree::previous_key(index_file, k).position, (mid.first - 1) * 16);
    ASSERT_EQ(find(name(leaves[2].first)), leaves[2].first * 16);
    EXPECT_EQ(btree::previous_key(index_file, k).position, 0);  // only emptied leaves before it
    // A key in an emptied leaf's range goes back into it.
    ASSERT_EQ(add(name(mid.first), 0x77770), 0);
    EXPECT_EQ(find(name(mid.first)), 0x77770);
    EXPECT_EQ(fc().current_node, mid.pos);
    expect_sound();
}

TEST_F(tree_search, previous_key_gives_up_with_34_when_the_left_link_never_leads_back) {
    open_index({.key_length = 8});
    char b[16];
    for (int i = 1; i <= 41; ++i) {
        std::snprintf(b, sizeof b, "K%04d", i);
        ASSERT_EQ(add(b, i * 16), 0);
    }
    btree::node_buffer* root =
        btree::get_node(fc().header.root_position, fc(), btree::read_mode::agreed).value;
    const int32_t second = btree::child_pointer(*root, 2);
    // The second leaf's left link names the second leaf itself.
    btree::node_buffer* nb = btree::get_node(second, fc(), btree::read_mode::agreed).value;
    nb->left = second;
    // The key count is passed unchanged: only the link differs, and the leaf's entries stay valid
    // for the find that follows.
    ASSERT_EQ(btree::write_node(*nb, nb->key_count), 0);
    uint8_t k[64];
    ASSERT_EQ(find("K0021"), 21 * 16);
    const btree::key_found lost = btree::previous_key(index_file, k);
    // Position 0 alone would look like the start of the index; status 34 is what tells the caller
    // that the walk back failed.
    EXPECT_EQ(lost.position, 0);
    EXPECT_EQ(lost.status, 34);
}

TEST_F(tree_search, right_to_left_comparison_orders_by_the_last_byte) {
    open_index({.key_length = 2, .key_type = 1});
    // Room for a whole word, so that no comparison reads past the arrays.
    const uint8_t a[8] = {0x01, 0x02}, b[8] = {0x02, 0x01};
    ASSERT_EQ(btree::add_key(index_file, a, 0x10, 0), 0);
    ASSERT_EQ(btree::add_key(index_file, b, 0x20, 0), 0);
    uint8_t k[64];
    // Read from the left, 01 02 would come first. Compared from the last byte, 02 01 does, because
    // its 01 is below the other key's 02.
    EXPECT_EQ(btree::first_key(index_file, k).position, 0x20);
    EXPECT_EQ(k[0], 0x02);
    EXPECT_EQ(btree::next_key(index_file, k).position, 0x10);
    EXPECT_EQ(btree::compare_keys(a, b, fc()), 1);   // 02 - 01 at the last byte
    expect_sound();
}

TEST_F(tree_search, key_type_5_stops_at_its_first_comparison_with_210) {
    open_index({.key_length = 8, .key_type = 5});
    ASSERT_EQ(add("ONE", 0x10), 0);   // the first root needs no comparison
    try {
        (void)find("ONE");
        // Reached only if find returns; the expected stop arrives as an exception, which carries
        // the number checked below.
        FAIL() << "no fatal stop";
    } catch (const fatal_stop_called& f) {
        EXPECT_EQ(f.number, 210);
    }
}

}  // namespace
}  // namespace btree_test
