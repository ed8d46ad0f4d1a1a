// tests/btree/node_map_test.cpp - the pool finds buffers by node through a
// map of each open index file: node numbers are exact, the map grows with
// the file and keeps up with eviction, serves every file and member of the
// engine, sends what it cannot hold to the hash, and starts afresh for a
// file opened in a closed file's control block.
#include <random>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

TEST(node_numbers, are_the_position_divided_by_the_node_size) {
    std::mt19937 random(test_seed(28));
    for (const int16_t size : {int16_t(128), int16_t(384), int16_t(512), int16_t(640), int16_t(1536),
                               int16_t(4096), int16_t(32767)}) {
        SCOPED_TRACE(size);
        btree::node_map m;
        btree::set_node_size(m, size);
        std::vector<int32_t> positions = {
            1, size - 1, size, size + 1, INT32_MAX - size, INT32_MAX - 1, INT32_MAX};
        const int32_t last = INT32_MAX / size;
        for (const int32_t k : {2, 3, 1000, last - 1, last}) {
            for (const int32_t d : {-1, 0, size - 1}) {
                const int64_t p = int64_t(k) * size + d;
                if (p > 0 && p <= INT32_MAX) positions.push_back(int32_t(p));
            }
        }
        for (int i = 0; i < 100000; ++i) positions.push_back(int32_t(random() & 0x7FFFFFFF));
        for (const int32_t p : positions) ASSERT_EQ(btree::node_number(m, p), uint32_t(p / size)) << p;
    }
}

class node_to_buffer : public tree_test {
protected:
    // Every buffer holding a node is the one found for it, and every entry
    // of every map names a buffer holding a node of that number of a file
    // whose buffers are in that map.
    static void expect_consistent(const char* where = "") {
        int16_t chained = 0;
        for (int16_t i = 0; i < btree::tree.buffer_count; ++i) {
            btree::node_buffer& nb = btree::tree.buffers[i];
            if (nb.file_number < 0) continue;
            EXPECT_EQ(btree::find_buffer(nb.position, nb.file_number), &nb)
                << where << " slot " << i << " node " << nb.position << " of file " << nb.file_number;
            if (btree::map_entry(nb.position, nb.file_number) == nullptr ||
                *btree::map_entry(nb.position, nb.file_number) != i)
                ++chained;
        }
        EXPECT_EQ(btree::tree.chained, chained) << where;
        for (int16_t h = 0; h < isam::max_blocks; ++h) {
            const btree::node_map& m = btree::tree.maps[size_t(h)];
            for (int32_t n = 0; n < m.length; ++n) {
                const int16_t s = m.slots[n];
                if (s < 0) continue;
                const btree::node_buffer& nb = btree::tree.buffers[s];
                ASSERT_GE(nb.file_number, 0) << where << " node " << n << " of file " << h;
                EXPECT_EQ(btree::node_number(m, nb.position), uint32_t(n)) << where;
                EXPECT_EQ(btree::tree.map_host[size_t(nb.file_number)], h) << where;
            }
        }
    }
    static std::string name(int i) { return "K" + std::to_string(i * 7919 % 100000); }
};

TEST_F(node_to_buffer, grows_with_the_file_and_finds_leave_it_as_it_is) {
    open_index({.key_length = 8, .node_sectors = 1, .buffers = 3000});
    const btree::node_map& m = btree::tree.maps[index_file];
    std::vector<int32_t> lengths;
    constexpr int keys = 2000;
    for (int i = 0; i < keys; ++i) {
        ASSERT_EQ(add(name(i), 16 * (i + 1)), 0) << i;
        if (lengths.empty() || lengths.back() != m.length) lengths.push_back(m.length);
    }
    EXPECT_GT(lengths.size(), 3u);  // grown step by step, not made large at once
    EXPECT_GE(m.length, btree::nodes_in_file(fc()));
    EXPECT_LE(m.length, btree::nodes_in_file(fc()) * 2);
    EXPECT_EQ(btree::tree.chained, 0);
    expect_consistent();

    // Every node is in the pool: a find reads nothing and the map stays.
    const int16_t* slots = m.slots;
    const int32_t length = m.length;
    const int32_t reads = sim::calls(sim::file_op::read);
    for (int i = 0; i < keys; ++i) ASSERT_EQ(find(name(i)), 16 * (i + 1)) << i;
    EXPECT_EQ(sim::calls(sim::file_op::read), reads);
    EXPECT_EQ(m.slots, slots);
    EXPECT_EQ(m.length, length);
}

TEST_F(node_to_buffer, keeps_up_with_eviction_in_a_small_pool) {
    for (const int16_t mode : {int16_t(0), int16_t(isam::mode_shared | isam::mode_permanent)}) {
        SCOPED_TRACE(mode ? "shared" : "exclusive");
        fresh();
        open_index({.key_length = 8, .node_sectors = 1, .buffers = 5, .mode = mode});
        constexpr int keys = 600;
        for (int i = 0; i < keys; ++i) {
            ASSERT_EQ(add(name(i), 16 * (i + 1)), 0) << i;
            if (i % 50 == 0) expect_consistent("adding");
        }
        for (int i = 0; i < keys; i += 3) ASSERT_EQ(del(name(i), 16 * (i + 1)), 0) << i;
        for (int i = 0; i < keys; ++i) ASSERT_EQ(find(name(i)), i % 3 == 0 ? 0 : 16 * (i + 1)) << i;
        expect_consistent("after the finds");
        EXPECT_EQ(btree::tree.buffer_count, 5);
        expect_sound();
    }
}

TEST_F(node_to_buffer, serves_every_file_and_member_of_the_engine) {
    open_index({.key_length = 8, .members = 2, .node_sectors = 1, .buffers = 1500});
    constexpr int16_t other = index_file + 3;
    ASSERT_EQ(isam::create_index_file(other, path("OTHER.IDX").c_str(), 8, 0, 0, 0, 0, 0), 0);
    constexpr int keys = 400;
    for (int i = 0; i < keys; ++i) {
        for (int16_t member = 0; member <= 2; ++member)
            ASSERT_EQ(add(name(i), 16 * (i + 1) + member, member), 0);
        ASSERT_EQ(btree::add_key(other, key(name(i)).data(), 16 * (i + 1) + 3, 0), 0);
    }
    for (int16_t member = 0; member <= 2; ++member)
        EXPECT_EQ(btree::tree.map_host[size_t(index_file + member)],
                  index_file);  // one map for the file
    EXPECT_EQ(btree::tree.map_host[size_t(other)], other);
    EXPECT_EQ(btree::tree.chained, 0);
    expect_consistent();
    for (int i = 0; i < keys; ++i) {
        for (int16_t member = 0; member <= 2; ++member)
            ASSERT_EQ(find(name(i), member), 16 * (i + 1) + member);
        ASSERT_EQ(btree::find_key(other, key(name(i)).data()).position, 16 * (i + 1) + 3);
    }
    // A node is found for the member that owns it, not for another.
    const int32_t root = fc(1).header.root_position;
    ASSERT_NE(btree::find_buffer(root, index_file + 1), nullptr);
    EXPECT_EQ(btree::find_buffer(root, index_file + 2), nullptr);
    EXPECT_EQ(btree::find_buffer(root, other), nullptr);
    expect_sound();
}

TEST_F(node_to_buffer, what_the_map_cannot_hold_is_found_through_the_hash) {
    open_index({.key_length = 8, .buffers = 8});
    for (int i = 0; i < 20; ++i) ASSERT_EQ(add(name(i), 16 * (i + 1)), 0);
    const int32_t root = fc().header.root_position;
    btree::node_buffer* root_buffer = btree::find_buffer(root, index_file);
    ASSERT_NE(root_buffer, nullptr);
    const btree::node_map& m = btree::tree.maps[index_file];
    const int32_t length = m.length;
    // A node far beyond the file's end (a damaged link, say), and a
    // position inside the root's node: each is the buffer's own, and the
    // map neither grows to the one nor loses the root to the other.
    const int32_t cases[] = {0x7FFFFE00, root + 1, 0x7FFFFFFF};
    std::vector<btree::node_buffer*> held;
    for (const int32_t pos : cases) {
        btree::node_buffer* nb = btree::claim_buffer(nullptr).value;
        ASSERT_NE(nb, nullptr);
        btree::bind_buffer(*nb, pos, index_file);
        held.push_back(nb);
    }
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(btree::find_buffer(cases[i], index_file), held[i]);
    EXPECT_EQ(btree::find_buffer(root, index_file), root_buffer);
    EXPECT_EQ(btree::tree.chained, 3);
    EXPECT_EQ(m.length, length);
    expect_consistent("held");
    for (btree::node_buffer* nb : held) btree::forget(*nb);
    EXPECT_EQ(btree::tree.chained, 0);
    for (const int32_t pos : cases) EXPECT_EQ(btree::find_buffer(pos, index_file), nullptr);
    expect_consistent("forgotten");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(find(name(i)), 16 * (i + 1));
}

TEST_F(node_to_buffer, starts_afresh_for_a_file_opened_in_a_closed_files_block) {
    // A file of 384-byte nodes made by an engine of that size, and the
    // fixture's file of 512-byte nodes, open in turn as the same file
    // number.
    const std::string small = path("SMALL.IDX");
    ASSERT_EQ(isam::init_isam(3, 7, 3), 0);
    ASSERT_EQ(isam::create_index_file(index_file, small.c_str(), 8, 0, 0, 0, 0, 0), 0);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(btree::add_key(index_file, key(name(i)).data(), 16 * (i + 1), 0), 0);
    ASSERT_EQ(isam::close_file(index_file), 0);
    ASSERT_EQ(isam::stop_isam(), 0);

    open_index({.key_length = 8, .buffers = 400});
    for (int i = 0; i < 300; ++i) ASSERT_EQ(add("L" + name(i), 32 * (i + 1)), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(isam::close_file(index_file), 0);
        EXPECT_EQ(btree::tree.maps[index_file].slots, nullptr);
        EXPECT_EQ(btree::tree.map_host[index_file], -1);
        ASSERT_EQ(isam::open_file(index_file, small.c_str(), 0), 0);
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(find(name(i)), 16 * (i + 1)) << i;
            ASSERT_EQ(find("L" + name(i)), 0) << i;
        }
        EXPECT_EQ(btree::tree.maps[index_file].node_size, 384);
        expect_consistent("small");
        ASSERT_EQ(isam::close_file(index_file), 0);
        reopen(0);
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(find("L" + name(i)), 32 * (i + 1)) << i;
            ASSERT_EQ(find(name(i)), 0) << i;
        }
        EXPECT_EQ(btree::tree.maps[index_file].node_size, 512);
        expect_consistent("large");
    }
}

}  // namespace
}  // namespace btree_test
