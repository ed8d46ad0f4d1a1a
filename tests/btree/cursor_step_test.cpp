// tests/btree/cursor_step_test.cpp - one step of an index's cursor: taken
// only from the entry that still holds the current key, and refused without
// a change otherwise, so that the caller searches instead.
#include <gtest/gtest.h>

#include "btree/cursor_step.h"
#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

class cursor_step : public tree_test {
protected:
    // 60 keys K1000 ... K1059 over several leaves of 128 bytes.
    void fill() {
        open_index({.key_length = 8, .node_sectors = 1});
        for (int i = 0; i < 60; ++i) ASSERT_EQ(add(name(i), 0x10 * (i + 1)), 0);
        ASSERT_NE(fc().header.root_position, 0);
    }
    static std::string name(int i) { return "K" + std::to_string(1000 + i); }
    void stand_on(int i) { ASSERT_EQ(find(name(i)), 0x10 * (i + 1)); }
    btree::step_result step(const std::string& current, bool forward, uint8_t* out, int32_t& position) {
        return btree::step_cursor(fc(), key(current).data(), forward, out, position);
    }
};

TEST_F(cursor_step, steps_across_leaves_and_stops_at_either_end) {
    fill();
    uint8_t out[64];
    int32_t position = -1;
    stand_on(0);
    for (int i = 0; i < 59; ++i) {
        ASSERT_EQ(step(name(i), true, out, position), btree::step_result::stepped) << i;
        ASSERT_EQ(text(out), name(i + 1));
        ASSERT_EQ(position, 0x10 * (i + 2));
    }
    ASSERT_EQ(step(name(59), true, out, position), btree::step_result::stepped);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(fc().current_node, 0);

    stand_on(59);
    for (int i = 59; i > 0; --i) {
        ASSERT_EQ(step(name(i), false, out, position), btree::step_result::stepped) << i;
        ASSERT_EQ(text(out), name(i - 1));
    }
    ASSERT_EQ(step(name(0), false, out, position), btree::step_result::stepped);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(fc().current_node, 0);
}

TEST_F(cursor_step, a_cursor_off_its_key_is_stale_and_stays) {
    fill();
    stand_on(30);
    const int32_t node = fc().current_node;
    const int16_t entry = fc().current_entry;
    const int32_t root = fc().header.root_position;
    ASSERT_EQ(btree::get_node(root, fc(), btree::read_mode::agreed).value->leaf, 0);
    struct stale_case {
        const char* what;
        int32_t node;
        int16_t entry;
        std::string key;
    };
    const stale_case cases[] = {
        {"another key than the entry's", node, entry, name(31)},
        {"no cursor", 0, 0, name(30)},
        {"no entry", node, 0, name(30)},
        {"an entry past the leaf's count", node, 200, name(30)},
        {"an inner node", root, 1, name(30)},
    };
    for (const stale_case& c : cases) {
        SCOPED_TRACE(c.what);
        fc().current_node = c.node;
        fc().current_entry = c.entry;
        uint8_t out[64] = {0x55};
        int32_t position = -1;
        EXPECT_EQ(step(c.key, true, out, position), btree::step_result::stale);
        EXPECT_EQ(step(c.key, false, out, position), btree::step_result::stale);
        EXPECT_EQ(fc().current_node, c.node);
        EXPECT_EQ(fc().current_entry, c.entry);
    }
}

TEST_F(cursor_step, steps_over_emptied_leaves) {
    fill();
    // Empty every leaf strictly between the ones holding keys 0 and 59.
    std::vector<int32_t> leaves;
    for (int i = 0; i < 60; ++i) {
        stand_on(i);
        if (leaves.empty() || leaves.back() != fc().current_node) leaves.push_back(fc().current_node);
    }
    ASSERT_GE(leaves.size(), 3u);
    stand_on(0);
    const int32_t first_leaf = fc().current_node;
    stand_on(59);
    const int32_t last_leaf = fc().current_node;
    std::vector<int> kept;
    for (int i = 0; i < 60; ++i) {
        stand_on(i);
        if (fc().current_node != first_leaf && fc().current_node != last_leaf) {
            ASSERT_EQ(del(name(i), 0x10 * (i + 1)), 0);
        } else {
            kept.push_back(i);
        }
    }
    uint8_t out[64];
    int32_t position = 0;
    // From the first leaf's last key to the last leaf's first, both ways.
    size_t split = 0;
    while (split + 1 < kept.size() && kept[split + 1] == kept[split] + 1) ++split;
    ASSERT_LT(split + 1, kept.size());
    stand_on(kept[split]);
    ASSERT_EQ(step(name(kept[split]), true, out, position), btree::step_result::stepped);
    EXPECT_EQ(text(out), name(kept[split + 1]));
    EXPECT_EQ(fc().current_node, last_leaf);
    ASSERT_EQ(step(name(kept[split + 1]), false, out, position), btree::step_result::stepped);
    EXPECT_EQ(text(out), name(kept[split]));
    EXPECT_EQ(fc().current_node, first_leaf);
    expect_sound();
}

// The record a scan prefetches: the one a given number of steps ahead of
// the cursor, across leaves and emptied leaves, in a unique and in a
// duplicates index; none past either end or where a leaf on the way is not
// in the pool.
TEST_F(cursor_step, the_record_ahead_is_the_one_that_many_steps_on) {
    for (const int16_t duplicates : {int16_t(0), int16_t(1)}) {
        SCOPED_TRACE(duplicates ? "duplicates" : "unique");
        fresh();
        open_index({.key_length = 8, .duplicates = duplicates, .node_sectors = 1, .buffers = 100});
        constexpr int keys = 60;
        for (int i = 0; i < keys; ++i) ASSERT_EQ(add(name(i), 0x10 * (i + 1)), 0);
        for (int i = 20; i < 32; ++i)
            ASSERT_EQ(del(name(i), 0x10 * (i + 1)), 0);  // a leaf or two emptied
        std::vector<int> left;
        for (int i = 0; i < keys; ++i)
            if (i < 20 || i >= 32) left.push_back(i);
        const int n = int(left.size());
        uint8_t k[64];
        int32_t p = btree::first_key(index_file, k).position;
        for (int at = 0; at < n; ++at, p = btree::next_key(index_file, k).position) {
            ASSERT_EQ(p, 0x10 * (left[size_t(at)] + 1));
            for (int16_t ahead = 1; ahead <= 9; ++ahead) {
                const int fwd = at + ahead;
                const int back = at - ahead;
                EXPECT_EQ(btree::record_ahead(fc(), ahead, true),
                          fwd < n ? 0x10 * (left[size_t(fwd)] + 1) : 0)
                    << at << " + " << ahead;
                EXPECT_EQ(btree::record_ahead(fc(), ahead, false),
                          back >= 0 ? 0x10 * (left[size_t(back)] + 1) : 0)
                    << at << " - " << ahead;
            }
        }
        // The leaf after the cursor's forgotten: nothing ahead beyond this leaf.
        ASSERT_EQ(btree::first_key(index_file, k).position, 0x10);
        btree::node_buffer* leaf = btree::find_buffer(fc().current_node, index_file);
        ASSERT_NE(leaf, nullptr);
        const int16_t in_leaf = leaf->key_count;
        btree::node_buffer* next = btree::find_buffer(leaf->right, index_file);
        ASSERT_NE(next, nullptr);
        btree::forget(*next);
        EXPECT_NE(btree::record_ahead(fc(), int16_t(in_leaf - 1), true), 0);
        EXPECT_EQ(btree::record_ahead(fc(), in_leaf, true), 0);
    }
}

}  // namespace
}  // namespace btree_test
