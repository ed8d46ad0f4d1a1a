// tests/btree/node_test.cpp - entry encodings on disk byte for byte, the
// buffer pool's order of reuse, and the member check
// of a node read.
#include <gtest/gtest.h>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Copies the characters without the closing zero, since keys on disk carry no terminator.
bytes str(const char* s) { return bytes(s, s + std::strlen(s)); }
// A record position as stored in front of each entry: four bytes, lowest first. One byte is enough
// here because the positions used end at 0x33.
bytes ptr(uint8_t low) { return {low, 0, 0, 0}; }

// In the wanted bytes an entry is its position, the count of leading bytes shared with the key
// before, the count of trailing spaces left out, and then the bytes in between. With 8-byte keys,
// "ABCE" after "ABCD" is {3, 4} and the single byte "E", as 8 - 3 - 4 = 1.
struct encoding_case {
    const char* what;
    std::vector<std::string> adds;      // added in this order, positions 0x11, 0x22, ...
    // Must be the second of the adds, because the test deletes it with the second position.
    const char* removed;                // deleted afterwards, or nullptr
    bytes want;                         // the root leaf's entry area
};

class node_encoding : public tree_test {};

TEST_F(node_encoding, entries_are_stored_byte_for_byte) {
    const encoding_case cases[] = {
        {"shared prefix, trailing spaces",
         {"ABCD", "ABCE"}, nullptr,
         cat({ptr(0x11), {0, 4}, str("ABCD"), ptr(0x22), {3, 4}, str("E")})},
        {"all spaces: T = k, nothing stored", {""}, nullptr, cat({ptr(0x11), {0, 8}})},
        {"lead stops at the predecessor's pad run",
         {"AB", "AB     X"}, nullptr,
         cat({ptr(0x11), {0, 6}, str("AB"), ptr(0x22), {2, 0}, str("     X")})},
        {"insert between re-encodes the following entry",
         {"AB000000", "ABCDEF00", "ABCD0000"}, nullptr,
         cat({ptr(0x11), {0, 0}, str("AB000000"), ptr(0x33), {2, 0}, str("CD0000"), ptr(0x22), {4, 0},
              str("EF00")})},
        {"deleting the middle entry hands its bytes on",
         {"AB000000", "ABCD0000", "ABCDEF00"}, "ABCD0000",
         cat({ptr(0x11), {0, 0}, str("AB000000"), ptr(0x33), {2, 0}, str("CDEF00")})},
    };
    // Each case starts from an empty index, so its few keys fit in one leaf and the root position
    // leads straight to the entries.
    for (const encoding_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_index({.key_length = 8, .key_type = 12});
        std::vector<int32_t> positions;
        for (size_t i = 0; i < c.adds.size(); ++i) {
            positions.push_back(int32_t(0x11 * (i + 1)));
            ASSERT_EQ(add(c.adds[i], positions.back()), 0);
        }
        if (c.removed) {
            ASSERT_EQ(del(c.removed, positions[1]), 0);
        }
        const bytes node = node_on_disk(fc().header.root_position);
        // The node keeps its count of used entry bytes at offset 10, and the entries start at
        // offset 14. Comparing just that many bytes leaves out whatever lies in the unused rest of
        // the node.
        const int16_t used = isam::get_i16(node.data() + 10);
        EXPECT_EQ(bytes(node.begin() + 14, node.begin() + 14 + used), c.want);
        // Every key left decodes back to itself.
        for (size_t i = 0; i < c.adds.size(); ++i) {
            // The deleted key is passed over; the others must still be found, including the one
            // whose shared prefix had to be restored from the deleted entry's bytes.
            if (c.removed && c.adds[i] == c.removed) continue;
            EXPECT_EQ(find(c.adds[i]), positions[i]) << c.adds[i];
        }
        expect_sound();
    }
}

// A compressed entry can be rebuilt only from the key before it, so the decoder walks forward and
// keeps its place in a cursor. Every start before n, including a cleared cursor, must yield the
// same key.
TEST_F(node_encoding, entry_n_decodes_alike_from_the_start_and_from_the_cursor) {
    open_index({.key_length = 16, .key_type = 12});
    const char* keys[] = {"PREFIXAAAA", "PREFIXAAAB", "PREFIXAAB", "PREFIXAB", "PREFIXB",
                          "PREFIXBBBBBBBBB", "PREFIXBBBBBBBBC", "PREFIY", "Q", "QQ"};
    // The keys are listed in ascending order, so entry n of the leaf is keys[n - 1] and has
    // position n * 16. The checks below rely on both.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(add(keys[i], (i + 1) * 16), 0);
    btree::node_buffer* nb =
        btree::get_node(fc().header.root_position, fc(), btree::read_mode::agreed).value;
    ASSERT_EQ(nb->key_count, 10);
    for (int16_t n = 1; n <= 10; ++n) {
        for (int16_t from = 0; from < n; ++from) {
            // The previous round left the cursor on entry n; without clearing it, the walk would
            // not begin at the chosen place.
            btree::clear_cursor(*nb);
            if (from > 0) (void)btree::locate_entry(*nb, from);
            EXPECT_EQ(text(btree::locate_entry(*nb, n)), keys[n - 1]) << n << " from " << from;
            EXPECT_EQ(btree::record_position(*nb, n), n * 16);
        }
        // Backwards starts over from entry 1.
        (void)btree::locate_entry(*nb, 10);
        EXPECT_EQ(text(btree::locate_entry(*nb, n)), keys[n - 1]) << n << " after 10";
    }
}

class node_pool : public tree_test {};

// Follows one pool of four buffers through claim, bind, touch, forget and demote. The numbers in
// the trailing comments are slots, with the next one to be claimed first.
TEST_F(node_pool, buffers_go_unused_first_then_emptied_then_least_recent) {
    open_index({.buffers = 4});
    btree::node_buffer* b = btree::tree.buffers;
    // Never used: in slot order.
    for (int i = 0; i < 4; ++i) {
        btree::node_buffer* nb = btree::claim_buffer(nullptr).value;
        ASSERT_EQ(nb, &b[i]);
        // The slots get nodes 0x1000, 0x1200, 0x1400 and 0x1600, which the lookups below use to
        // tell whose node is still held.
        btree::bind_buffer(*nb, 0x1000 + 0x200 * i, index_file);
        btree::touch_buffer(*nb);
    }
    btree::touch_buffer(b[0]);   // order of use now 1, 2, 3, 0
    EXPECT_EQ(btree::claim_buffer(nullptr).value, &b[1]);
    EXPECT_EQ(btree::find_buffer(0x1200, index_file), nullptr);   // claimed: forgotten
    // Claiming dropped the old node, so the slot is bound again before it rejoins the order as the
    // latest used.
    btree::bind_buffer(b[1], 0x1200, index_file);
    btree::touch_buffer(b[1]);   // 2, 3, 0, 1
    btree::forget(b[3]);         // emptied: first again
    EXPECT_EQ(btree::claim_buffer(nullptr).value, &b[3]);
    // Touched without being bound: the next claim still passes it by, so the place in the order
    // decides, not whether a buffer holds a node.
    btree::touch_buffer(b[3]);   // 2, 0, 1, 3
    btree::demote_buffer(b[1]);  // 1, 2, 0, 3
    EXPECT_EQ(btree::claim_buffer(nullptr).value, &b[1]);
    btree::touch_buffer(b[1]);   // 2, 0, 3, 1
    EXPECT_EQ(btree::claim_buffer(nullptr).value, &b[2]);
    // Slot 0 has not been claimed since the first loop and still holds its node. The lookup goes
    // by file number as well as position, so the same position in another file finds nothing.
    EXPECT_EQ(btree::find_buffer(0x1000, index_file), &b[0]);
    EXPECT_EQ(btree::find_buffer(0x1000, int16_t(index_file + 1)), nullptr);
    EXPECT_EQ(btree::tree.buffer_count, 4);
}

// Index files of 128, 256 and 384-byte nodes, each grown first by an
// engine of its own node size (the program that made it), then open at
// once under an engine of 512-byte nodes, share a pool of 3 buffers: each
// buffer holds nodes of every size in turn. Every node must be read,
// written and allocated by its own file's size: a node written with the
// engine's size runs over the node behind it, and an allocation of the
// engine's size puts the logical end off the file's node grid. The files
// grow exactly by the nodes written (no growth step), so the disk shows it
// too.
TEST_F(node_pool, files_of_different_node_sizes_share_the_pool) {
    // The 384-byte size matters most for the grid check: 512 is a multiple of 128 and 256, but
    // leaves 128 when divided by 384.
    const int16_t sectors[] = {1, 2, 3};
    constexpr int16_t kl = 12;
    constexpr int keys = 300;
    for (const int16_t mode : {int16_t(0), isam::mode_shared}) {
        SCOPED_TRACE(mode ? "shared" : "exclusive");
        fresh();
        auto key_of = [](int i) {
            bytes k(size_t(kl), ' ');
            // 7919 and 300 have no common factor, so i from 0 to 299 gives 300 different keys in
            // scattered order: K0, K119, K238, K57 and so on.
            const std::string t = "K" + std::to_string(i * 7919 % keys);
            std::memcpy(k.data(), t.data(), t.size());
            return k;
        };
        std::vector<std::string> paths;
        for (const int16_t s : sectors) {
            paths.push_back(path("F" + std::to_string(s) + ".IDX"));
            // A new index file takes its node size from the running engine, so the engine is
            // stopped and started again for each size.
            ASSERT_EQ(isam::init_isam(3, 7, s), 0);
            ASSERT_EQ(isam::create_index_file(1, paths.back().c_str(), kl, 12, 0, 0, 0, 0), 0);
            for (int i = 0; i < keys / 2; ++i)
                ASSERT_EQ(btree::add_key(1, key_of(i).data(), 16 * (i + 1), 0), 0) << "key " << i;
            ASSERT_EQ(isam::close_file(1), 0);
            ASSERT_EQ(isam::stop_isam(), 0);
        }
        ASSERT_EQ(isam::init_isam(3, 7, 4), 0);
        ASSERT_EQ(isam::create_data_file(0, path("LOCK.DAT").c_str(), 16, 0, 0), 0);
        ASSERT_EQ(isam::close_file(0), 0);
        ASSERT_EQ(isam::open_file(0, path("LOCK.DAT").c_str(), isam::mode_shared | isam::mode_permanent), 0);
        // File number 0 is taken by the data file, so the index files are 1 to 3, and sectors and
        // paths are indexed by f - 1 below.
        for (int16_t f = 0; f < 3; ++f)
            ASSERT_EQ(isam::open_file(int16_t(1 + f), paths[size_t(f)].c_str(), mode), 0);
        // Each key goes to all three files before the next key. The trees have at least two
        // levels, so three buffers cannot hold a path in each file and nodes of different sizes
        // keep replacing one another.
        for (int i = keys / 2; i < keys; ++i)
            for (int16_t f = 1; f <= 3; ++f)
                ASSERT_EQ(btree::add_key(f, key_of(i).data(), 16 * (i + 1), 0), 0) << "file " << f << " key " << i;
        for (int16_t f = 1; f <= 3; ++f) {
            SCOPED_TRACE(paths[size_t(f - 1)]);
            btree::validate_report r;
            ASSERT_EQ(btree::validate_index_file(f, r), 0);
            std::string all;
            for (const std::string& p : r.problems) all += p + "\n";
            EXPECT_TRUE(r.sound()) << all;
            EXPECT_EQ(r.members[0].keys, keys);
            EXPECT_GE(r.members[0].levels, 2);
            for (int i = 0; i < keys; ++i)
                EXPECT_EQ(btree::find_key(f, key_of(i).data()).position, 16 * (i + 1)) << "key " << i;
            const isam::file_header& h = isam::engine.files[f].header;
            const int32_t size = sectors[f - 1] * 128;
            EXPECT_EQ(h.node_size, size);
            // The logical end is the offset of the last byte, so one more is the length, which
            // must be whole nodes.
            EXPECT_EQ((h.logical_end + 1) % size, 0) << "logical end " << h.logical_end;
            // A last node written with 512 bytes would show here for every size: in the 128-byte
            // file it would reach 384 bytes too far.
            EXPECT_EQ(int64_t(file_bytes(paths[size_t(f - 1)]).size()), int64_t(h.logical_end) + 1);
        }
    }
}

class node_member_check : public tree_test {};

TEST_F(node_member_check, node_with_a_foreign_member_byte_stops_with_231) {
    // With one extra member the file has members 0 and 1, so the byte patched in below names an
    // existing member, just not the one that owns this root.
    open_index({.key_length = 8, .members = 1});
    ASSERT_EQ(add("KEY", 0x40), 0);
    const int32_t root = fc().header.root_position;
    // The engine is stopped before the patch so that the node is read from disk again afterwards,
    // not found in the pool.
    stop();
    patch_byte(index_path(), root + 13, 1);
    ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
    ASSERT_EQ(isam::open_file(index_file, index_path().c_str(), 0), 0);
    try {
        (void)find("KEY");
        FAIL() << "no fatal stop";
    } catch (const fatal_stop_called& f) {
        EXPECT_EQ(f.number, 231);
    }
    btree::validate_report r;
    // The checker returns 0 and puts the damage in its report, where an ordinary find stops the
    // program.
    ASSERT_EQ(btree::validate_index_file(index_file, r), 0);
    EXPECT_FALSE(r.sound());
}

TEST_F(node_member_check, counts_reaching_past_the_node_stop_instead_of_being_read) {
    struct damage { const char* what; int16_t key_type; int offset; uint8_t value; int16_t fatal; };
    // Offsets 9 and 11 are the upper bytes of the 16-bit key count and used-byte count, so 0x7F
    // makes either at least 32512, far more than a 512-byte node holds.
    const damage cases[] = {
        {"key count of fixed-size entries", 0, 9, 0x7F, 232},
        {"bytes used", 12, 11, 0x7F, 232},
        {"key count of compressed entries", 12, 9, 0x7F, 233},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        open_index({.key_length = 8, .key_type = c.key_type});
        ASSERT_EQ(add("KEY", 0x40), 0);
        ASSERT_EQ(add("LEY", 0x50), 0);
        const int32_t root = fc().header.root_position;
        stop();
        patch_byte(index_path(), root + c.offset, c.value);
        ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
        ASSERT_EQ(isam::open_file(index_file, index_path().c_str(), 0), 0);
        uint8_t k[64];
        // Going to the last key relies on the node's counts to get there, so a damaged count must
        // be caught before the entry is read.
        try {
            (void)btree::last_key(index_file, k).position;
            FAIL() << "no fatal stop";
        } catch (const fatal_stop_called& f) {
            EXPECT_EQ(f.number, c.fatal);
        }
    }
}

}  // namespace
}  // namespace btree_test
