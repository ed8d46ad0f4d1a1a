// tests/btree/model_test.cpp - random interleaved adds and deletes against a
// std::map, for every kind of key: no compression, leading, trailing, both;
// unique and duplicates indexes; in files of every node size from 128 to
// 512 bytes, used in turn by an engine of the file's node size (the
// program that made it) and by the door's engine of 512-byte nodes. After
// each batch the whole index is walked both ways, range searches are
// compared with the map, and the tree checker looks at every node. All of
// it with the files read through their mappings and by read_at alone.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

struct model_case {
    const char* what;
    int16_t key_type;
    int16_t duplicates;
    int16_t key_length;     // with the 4 position bytes of a duplicates index
    int16_t mode = 0;       // open mode: shared re-reads every node
};

constexpr model_case model_cases[] = {
    {"plain, unique", 0, 0, 12},
    {"leading, unique", 4, 0, 12},
    {"trailing, unique", 8, 0, 12},
    {"both, unique", 12, 0, 12},
    {"plain, duplicates", 0, 1, 14},
    {"both, duplicates", 12, 1, 14},
    {"both, unique, long keys", 12, 0, 40},
    {"both, duplicates, shared", 12, 1, 14, isam::mode_shared},
};

// Every case in files of each node size; odd batches run under an engine
// of the largest. A file's node size is its own: the engine reads, writes
// and allocates its nodes by it, never by the engine's, so the nodes that
// either engine wrote lie on one grid.
constexpr int16_t node_sizes_in_sectors[] = {1, 2, 3, 4};
constexpr int16_t engine_sectors = 4;

constexpr int batches = 20;
constexpr int operations_per_batch = 500;

class tree_model : public tree_test {
protected:
    using full_key = std::vector<uint8_t>;     // key_length bytes, as stored
    // Vectors of uint8_t compare as unsigned bytes from the front, which is the order the tree is
    // held to. This works for duplicates too: the position ends the key high byte first and is
    // positive, so 0x0100 sorts before 0x0200.
    std::map<full_key, int32_t> map_;
    std::mt19937 rng_;

    // User keys drawn from a few shared prefixes and spaces, so that the
    // compression paths (long leads, pad runs, all-space keys) are all hit.
    full_key random_user_key() {
        static const char* prefixes[] = {"", "A", "AB", "ABC", "ABCDEF", "Q", "QQQQQQQQ", "ZZ"};
        const int16_t kl = key_length();
        const size_t user = size_t(fc().header.duplicates ? kl - 4 : kl);
        // The 8 must match the number of prefixes. The longest string is 8 + 6 = 14 characters, so
        // the copy loop cuts it for a 10 or 12 byte user part, and different strings can end up as
        // the same key.
        std::string s = prefixes[rng_() % 8];
        const size_t extra = rng_() % 7;
        for (size_t i = 0; i < extra; ++i) s += char("AB Z0123yz"[rng_() % 10]);
        if (rng_() % 16 == 0) s.clear();
        // In a duplicates index the last 4 bytes stay zero here. add_key and delete_key get the
        // position as a separate argument, while the map needs it filled in by stored().
        full_key k(size_t(kl), 0);
        for (size_t i = 0; i < user; ++i) k[i] = i < s.size() ? uint8_t(s[i]) : ' ';
        return k;
    }
    // Gives multiples of 16 from 16 up to 0x7FFFFF0, which fits an int32_t. Zero must not occur,
    // because the look-ups return 0 for "not found".
    int32_t random_position() { return int32_t(1 + rng_() % 0x7FFFFF) * 16; }
    full_key stored(full_key k, int32_t pos) {
        if (fc().header.duplicates) isam::put_be32(k.data() + k.size() - 4, pos);
        return k;
    }

    // About 65 in 100 operations are adds, so the index grows while deletes keep opening gaps. A
    // failed ASSERT leaves just this method, which is why the caller wraps it in
    // ASSERT_NO_FATAL_FAILURE.
    void one_operation() {
        const bool dups = fc().header.duplicates != 0;
        if (map_.empty() || rng_() % 100 < 65) {
            full_key k = random_user_key();
            int32_t pos = random_position();
            if (!map_.empty() && rng_() % 10 == 0) {
                // A key already there: 2 (for duplicates: with its own position).
                auto it = std::next(map_.begin(), long(rng_() % map_.size()));
                k = it->first;
                pos = it->second;
                ASSERT_EQ(btree::add_key(index_file, k.data(), pos, 0), 2);
                return;
            }
            const full_key s = stored(k, pos);
            // A unique index refuses a repeated key whatever its position, and the map then keeps
            // the old position. With duplicates the position is part of s, so the same user key
            // with a new position is a new entry.
            const int16_t want = map_.count(s) ? 2 : 0;
            ASSERT_EQ(btree::add_key(index_file, k.data(), pos, 0), want);
            if (want == 0) map_[s] = pos;
        } else {
            const int r = int(rng_() % 10);
            if (r == 0) {
                const full_key k = random_user_key();
                const int32_t pos = random_position();
                auto it = map_.find(stored(k, pos));
                // The answer 3 means the key is there for another record. It can't come up with
                // duplicates, where a match in the map already includes the position.
                const int16_t want = it == map_.end() ? 4 : it->second == pos ? 0 : 3;
                ASSERT_EQ(btree::delete_key(index_file, k.data(), pos), want);
                if (want == 0) map_.erase(stored(k, pos));
                return;
            }
            auto it = std::next(map_.begin(), long(rng_() % map_.size()));
            // With duplicates this draw falls through to a real delete: a changed position would
            // make a different key there, and the answer would be 4, not 3.
            if (r == 1 && !dups) {
                ASSERT_EQ(btree::delete_key(index_file, it->first.data(), it->second + 16), 3);
                return;
            }
            ASSERT_EQ(btree::delete_key(index_file, it->first.data(), it->second), 0);
            map_.erase(it);
        }
    }

    void compare_walks() {
        std::vector<std::pair<full_key, int32_t>> want(map_.begin(), map_.end());
        const int16_t kl = key_length();
        uint8_t k[64];
        size_t i = 0;
        btree::key_found f = btree::first_key(index_file, k);
        for (; f.position != 0; f = btree::next_key(index_file, k), ++i) {
            ASSERT_LT(i, want.size());
            ASSERT_EQ(full_key(k, k + kl), want[i].first) << "forward, entry " << i;
            ASSERT_EQ(f.position, want[i].second);
        }
        ASSERT_EQ(i, want.size());
        ASSERT_EQ(f.status, 0);
        i = want.size();
        for (f = btree::last_key(index_file, k); f.position != 0;
             f = btree::previous_key(index_file, k)) {
            ASSERT_GT(i, 0u);
            --i;
            ASSERT_EQ(full_key(k, k + kl), want[i].first) << "backward, entry " << i;
            ASSERT_EQ(f.position, want[i].second);
        }
        ASSERT_EQ(i, 0u);
        ASSERT_EQ(f.status, 0);
    }

    void compare_ranges() {
        const int16_t kl = key_length();
        uint8_t k[64];
        for (int n = 0; n < 40; ++n) {
            full_key probe = n % 2 == 0 && !map_.empty() ? std::next(map_.begin(), long(rng_() % map_.size()))->first
                                                         : stored(random_user_key(), random_position());
            auto ge = map_.lower_bound(probe);
            auto gt = map_.upper_bound(probe);
            const int32_t pge = btree::find_key_ge(index_file, probe.data(), k).position;
            ASSERT_EQ(pge, ge == map_.end() ? 0 : ge->second) << "ge";
            if (ge != map_.end()) {
                ASSERT_EQ(full_key(k, k + kl), ge->first);
                // The cursor stands on the entry found.
                const int32_t nx = btree::next_key(index_file, k).position;
                auto after = std::next(ge);
                ASSERT_EQ(nx, after == map_.end() ? 0 : after->second) << "next after ge";
            }
            ASSERT_EQ(btree::find_key_gt(index_file, probe.data(), k).position,
                      gt == map_.end() ? 0 : gt->second)
                << "gt";
            const int32_t plt = btree::find_key_lt(index_file, probe.data(), k).position;
            ASSERT_EQ(plt, ge == map_.begin() ? 0 : std::prev(ge)->second) << "lt";
            auto le = gt == map_.begin() ? map_.end() : std::prev(gt);
            ASSERT_EQ(btree::find_key_le(index_file, probe.data(), k).position,
                      le == map_.end() ? 0 : le->second)
                << "le";
            ASSERT_EQ(btree::find_key(index_file, probe.data()).position,
                      map_.count(probe) ? map_[probe] : 0)
                << "exact";
        }
    }
};

// The whole model with the files read through their mappings, and by
// read_at alone.
class tree_model_reads : public tree_model, public testing::WithParamInterface<bool> {};

TEST_P(tree_model_reads, random_adds_and_deletes_match_a_map) {
    isam::map_reads = GetParam();
    const uint32_t seed = test_seed(20261222u);
    for (const model_case& c : model_cases) {
        for (const int16_t sectors : node_sizes_in_sectors) {
            isam::index_capacity cap;
            if (!isam::compute_capacity(uint16_t(sectors * 128), c.key_length, uint8_t(c.key_type),
                                        c.duplicates != 0, cap))
                continue;   // fewer than 3 such keys fit an inner node of this size
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(sectors * 128) + "-byte nodes, seed " +
                         std::to_string(seed) + " (BTREE_SEED replays it)");
            fresh();
            map_.clear();
            rng_.seed(seed);
            open_index({.key_length = c.key_length, .key_type = c.key_type, .duplicates = c.duplicates,
                        .node_sectors = sectors, .mode = c.mode});
            for (int b = 0; b < batches; ++b) {
                ASSERT_NO_FATAL_FAILURE(reopen_under(b % 2 == 0 ? sectors : engine_sectors));
                for (int n = 0; n < operations_per_batch; ++n) {
                    ASSERT_NO_FATAL_FAILURE(one_operation()) << "batch " << b << " operation " << n;
                }
                ASSERT_NO_FATAL_FAILURE(compare_walks()) << "batch " << b;
                ASSERT_NO_FATAL_FAILURE(compare_ranges()) << "batch " << b;
                ASSERT_NO_FATAL_FAILURE(expect_sound()) << "batch " << b;
                if (HasFailure()) return;
                ASSERT_EQ(report_.members[0].keys, int32_t(map_.size()));
                ASSERT_EQ(fc().map_base != nullptr, GetParam()) << "batch " << b;
            }
            // The tree must have grown past a single leaf for the case to count.
            EXPECT_GE(report_.members[0].levels, 2) << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(reads, tree_model_reads, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "mapped" : "by_read_at";
                         });

}  // namespace
}  // namespace btree_test
