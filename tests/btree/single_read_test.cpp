// tests/btree/single_read_test.cpp - the single-read search: in a shared
// file it reads each node once and takes inner nodes the pool holds unread,
// gives the answers find_key gives (out-of-date inner nodes included), and
// a node that fails a check, a torn last leaf or a read that fails gives no
// position (a doubt for its caller to find again), never a wrong one and
// never the fatal stop, which the agreed search still makes on real damage.
// The record layer's retry on top of it: tests/isam/find_retry_test.cpp.
#include "tests/btree/fixture.h"

namespace btree_test {
namespace {

// The last leaf read once while another process writes its split: the
// header still old (no right link), the high key already the new one, below
// the key looked for.
struct torn_leaf {
    platform::file_ops real{};
    int32_t position = 0;
    int32_t high_key_at = 0;
    std::vector<uint8_t> high_key;
    bool armed = false;
};
torn_leaf leaf_read;

int32_t read_with_new_high_key(int32_t h, int64_t pos, uint8_t* buf, int32_t len) {
    const int32_t n = leaf_read.real.read_at(h, pos, buf, len);
    if (leaf_read.armed && pos == leaf_read.position && n == len) {
        leaf_read.armed = false;
        std::copy(leaf_read.high_key.begin(), leaf_read.high_key.end(), buf + leaf_read.high_key_at);
    }
    return n;
}

class single_read : public tree_test {
protected:
    // A shared index three levels deep or more (128-byte nodes).
    void grow(int count, int16_t buffers = 6) {
        open_index({.key_length = 8, .node_sectors = 1, .buffers = buffers,
                    .mode = isam::mode_shared | isam::mode_permanent});
        for (int i = 0; i < count; ++i) ASSERT_EQ(add("K" + std::to_string(1000 + i), 0x100 + i), 0);
    }
    static void empty_pool() {
        for (int16_t i = 0; i < btree::tree.buffer_count; ++i) btree::forget(btree::tree.buffers[i]);
    }
    btree::key_search search_once(const std::string& t) {
        return btree::search_key(index_file, key(t).data(), btree::read_mode::once);
    }
    int32_t once(const std::string& t) {
        const btree::key_search s = search_once(t);
        EXPECT_EQ(s.reads, btree::read_mode::once) << t;
        return s.answer.position;
    }
    static int32_t reads() { return sim::calls(sim::file_op::read); }
    // Every read through read_with_new_high_key, none through the mapping,
    // until the test puts leaf_read.real back.
    platform::file_ops wrapped_{};
    platform::file_ops& wrap_reads() {
        wrapped_ = *platform::files;
        wrapped_.read_at = read_with_new_high_key;
        wrapped_.map = nullptr;
        wrapped_.copy_mapped = nullptr;
        platform::files = &wrapped_;
        return wrapped_;
    }
};

TEST_F(single_read, finds_what_find_key_finds_with_one_read_per_node) {
    grow(300);
    for (int i = 0; i < 300; i += 7) {
        const std::string t = "K" + std::to_string(1000 + i);
        const int32_t before = reads();
        ASSERT_EQ(find(t), 0x100 + i) << t;
        const int32_t twice = reads() - before;
        empty_pool();
        ASSERT_EQ(once(t), 0x100 + i) << t;
        const int32_t single = reads() - before - twice;
        // One header read, then every node once: a read that holds the
        // file's flock meets no write half done, so the agreed find reads
        // no node twice either.
        EXPECT_EQ(single, twice) << t;
        EXPECT_GE(single, 4) << "depth";
        // The cursor names the entry found.
        const isam::file_control& cursor = isam::engine.files[index_file];
        EXPECT_EQ(btree::record_position(
                      *btree::get_node(cursor.current_node, fc(), btree::read_mode::agreed).value,
                      cursor.current_entry),
                  0x100 + i)
            << t;
        // Again: the inner nodes come from the pool; the header and the
        // leaf are read.
        const int32_t warm = reads();
        ASSERT_EQ(once(t), 0x100 + i) << t;
        EXPECT_EQ(reads() - warm, 2) << t;
    }
    // A key not there is no position, and the search does not look again:
    // that is its caller's to do.
    empty_pool();
    int32_t before = reads();
    const btree::key_search miss = search_once("K0999");
    EXPECT_EQ(miss.reads, btree::read_mode::once);
    EXPECT_EQ(miss.answer.position, 0);
    EXPECT_EQ(miss.answer.status, 0) << "none is not a failure";
    const int32_t single_miss = reads() - before;
    empty_pool();
    before = reads();
    EXPECT_EQ(find("K0999"), 0);
    EXPECT_EQ(single_miss, reads() - before) << "one pass, each node read once";
}

TEST_F(single_read, inner_nodes_out_of_date_still_lead_to_every_key) {
    grow(300, 64);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(once("K" + std::to_string(1000 + i)), 0x100 + i);
    // The inner nodes this process holds, kept while "another process"
    // splits nodes under them; then put back into the pool as they were.
    struct held {
        int32_t position;
        std::vector<uint8_t> image;
    };
    std::vector<held> kept;
    for (int16_t i = 0; i < btree::tree.buffer_count; ++i) {
        const btree::node_buffer& nb = btree::tree.buffers[i];
        if (nb.file_number == index_file && nb.leaf == 0)
            kept.push_back({nb.position, std::vector<uint8_t>(nb.image, nb.image + 128)});
    }
    ASSERT_GE(kept.size(), 4u);
    for (int i = 300; i < 900; ++i) ASSERT_EQ(add("K" + std::to_string(1000 + i), 0x100 + i), 0);
    size_t out_of_date = 0;
    for (const held& h : kept) {
        if (btree::node_buffer* nb = btree::find_buffer(h.position, index_file)) btree::forget(*nb);
        btree::node_buffer* nb = btree::claim_buffer(nullptr).value;
        ASSERT_NE(nb, nullptr);
        btree::bind_buffer(*nb, h.position, index_file);
        std::memcpy(nb->image, h.image.data(), h.image.size());
        btree::decode_node_header(*nb);
        btree::set_node_sort(*nb, fc(), false);
        btree::touch_buffer(*nb);
        if (node_on_disk(h.position) != h.image) ++out_of_date;
    }
    ASSERT_GT(out_of_date, 0u);
    for (int i = 0; i < 900; ++i) {
        const std::string t = "K" + std::to_string(1000 + i);
        ASSERT_EQ(once(t), 0x100 + i) << t;
        // The cursor names the entry found.
        const isam::file_control& cursor = isam::engine.files[index_file];
        btree::node_buffer* leaf = btree::find_buffer(cursor.current_node, index_file);
        ASSERT_NE(leaf, nullptr) << t;
        EXPECT_EQ(btree::record_position(*leaf, cursor.current_entry), 0x100 + i) << t;
    }
    // Nodes found out of date on the way were forgotten and read afresh
    // (one that only names more children than it has now can stay: every
    // child it names still leads on).
    size_t renewed = 0;
    for (const held& h : kept) {
        const btree::node_buffer* nb = btree::find_buffer(h.position, index_file);
        if (nb == nullptr || std::vector<uint8_t>(nb->image, nb->image + 128) != h.image) ++renewed;
    }
    EXPECT_GT(renewed, 0u);
    expect_sound();
}

TEST_F(single_read, a_failed_read_gives_no_position_never_a_wrong_one) {
    grow(300);
    const int32_t base = reads();
    (void)once("K1150");
    const int32_t per_find = reads() - base;
    for (int32_t nth = 1; nth <= per_find; ++nth) {
        // The nth read from now fails, once.
        sim::fail_nth(sim::file_op::read, nth, 5);
        const int32_t found = once("K1150");
        EXPECT_TRUE(found == 0 || found == 0x100 + 150) << "read " << nth << ": " << found;
        sim::clear_faults();
        EXPECT_EQ(once("K1150"), 0x100 + 150) << "read " << nth;
    }
}

TEST_F(single_read, a_last_leaf_read_during_its_split_is_a_doubt) {
    grow(300);
    uint8_t k[8];
    ASSERT_EQ(btree::last_key(index_file, k).position, 0x100 + 299);
    btree::node_buffer* last = btree::get_node(fc().current_node, fc(), btree::read_mode::agreed).value;
    ASSERT_EQ(last->right, 0);
    leaf_read = {.real = *platform::files,
                 .position = last->position,
                 .high_key_at = int32_t(btree::high_key_slot(*last) - last->image),
                 .high_key = key("K1000"),
                 .armed = true};
    wrap_reads();
    try {
        EXPECT_EQ(once("K1299"), 0);
        EXPECT_EQ(find("K1299"), 0x100 + 299);
    } catch (const fatal_stop_called& f) {
        ADD_FAILURE() << "fatal stop " << f.number;
    }
    platform::files = &leaf_read.real;
    EXPECT_FALSE(leaf_read.armed);
}

// A read of a node made without the file's flock (the system has none to
// give) comes back torn once, its second half not yet written: the agreed
// find reads each node until two reads agree and answers right; with the
// flock it reads each node once.
TEST_F(single_read, only_a_read_without_the_flock_is_read_again) {
    grow(300);
    const int32_t root = fc().header.root_position;
    const int32_t half = btree::file_node_size(fc()) / 2;
    leaf_read = {.real = *platform::files,
                 .position = root,
                 .high_key_at = half,
                 .high_key = std::vector<uint8_t>(size_t(half), 0x5A),
                 .armed = false};
    platform::file_ops& files = wrap_reads();
    empty_pool();
    int32_t before = reads();
    EXPECT_EQ(find("K1150"), 0x100 + 150);
    const int32_t held = reads() - before;
    files.hold_transfer = nullptr;
    files.release_transfer = nullptr;
    empty_pool();
    leaf_read.armed = true;
    before = reads();
    try {
        EXPECT_EQ(find("K1150"), 0x100 + 150);
    } catch (const fatal_stop_called& f) {
        ADD_FAILURE() << "fatal stop " << f.number;
    }
    const int32_t unheld = reads() - before;
    platform::files = &leaf_read.real;
    EXPECT_FALSE(leaf_read.armed);
    // Unheld: every node twice, the torn root a third time (the header once).
    EXPECT_EQ(unheld - 1, 2 * (held - 1) + 1);
}

TEST_F(single_read, real_damage_is_a_doubt_and_stops_the_agreed_search) {
    grow(300);
    const int32_t root = fc().header.root_position;
    stop();
    patch_byte(index_path(), root + 10, 0x7F);   // bytes used past the node
    ASSERT_EQ(isam::init_isam(6, 7, 1), 0);
    ASSERT_EQ(isam::open_file(0, path("LOCK.DAT").c_str(), isam::mode_shared | isam::mode_permanent), 0);
    reopen(isam::mode_shared | isam::mode_permanent);
    try {
        EXPECT_EQ(once("K1150"), 0);
    } catch (const fatal_stop_called& f) {
        ADD_FAILURE() << "fatal stop " << f.number << " on a single read";
    }
    try {
        (void)find("K1150");
        FAIL() << "no fatal stop";
    } catch (const fatal_stop_called& f) {
        EXPECT_EQ(f.number, isam::fatal::entry_out_of_range);
    }
}

}  // namespace
}  // namespace btree_test
