// tests/fuzz/regressions_test.cpp - the faults the fuzz targets found, each
// reduced to the smallest files that show it. A damaged file must be
// refused or end in the engine's fatal stop; reading outside a node, or
// undefined behaviour in the checker, is the fault. Each case runs in a
// child process, so that a sanitizer report fails the case and not the
// whole program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "btree/validate.h"
#include "isam/engine.h"
#include "isam/file_set.h"
#include "isam/records.h"
#include "pager/bytes.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "platform/sim/sim.h"
#include "tests/fuzz/engine_sets.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Where a node's fields and an index header's fields lie.
constexpr int64_t node_key_count = 8;
constexpr int64_t node_leaf_flag = 12;
constexpr int64_t node_entries = 14;
constexpr int64_t header_record_length = 4;
constexpr int64_t header_file_type = 10;
constexpr int64_t header_logical_end = 28;
constexpr int64_t header_root = 40;
constexpr int64_t header_leaf_max_keys = 54;

class damaged_index : public testing::Test {
protected:
    void SetUp() override {
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(ZINTRA_TEST_TMP) / "fuzz" / t->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // sim::install goes back to the directory it first saw.
        sim::install();
        fs::current_path(dir_);
        isam::reset_engine();
    }
    void TearDown() override {
        if (isam::engine.initialised) isam::free_engine();
        isam::reset_engine();
    }

    // A ZINTRA-like set of count records, closed, with index nodes of
    // node_sectors x 128 bytes; a tree of two levels from 20 records on.
    // The cases open it under an engine of 512-byte nodes.
    void make_set(int count, int16_t node_sectors = 4) {
        ASSERT_EQ(isam::init_isam(6, 7, node_sectors), 0);
        def_ = fuzz::fuzz_set(false, 0);
        def_.file_name = "SET";
        ASSERT_EQ(isam::create_file_set(def_), 0);
        records_.assign(size_t(count), bytes(fuzz::zintra_length));
        for (int i = 0; i < count; ++i) {
            fuzz::numbered_record(false, i, records_[size_t(i)].data());
            ASSERT_EQ(isam::add_record(def_.file_number_out, records_[size_t(i)].data()), 0);
        }
        ASSERT_EQ(isam::close_file_set(def_), 0);
        ASSERT_EQ(isam::stop_isam(), 0);
        ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
    }
    // The root's position, which must be an inner node.
    int32_t inner_root() {
        std::ifstream in("SET.IDX", std::ios::binary);
        bytes b(std::istreambuf_iterator<char>(in), {});
        const int32_t r = isam::get_i32(b.data() + header_root);
        EXPECT_GT(r, 0);
        EXPECT_EQ(b.at(size_t(r) + node_leaf_flag), 0) << "the root is a leaf";
        return r;
    }
    static void patch(int64_t offset, bytes with, const char* file = "SET.IDX") {
        std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(offset);
        io.write(reinterpret_cast<const char*>(with.data()), std::streamsize(with.size()));
    }

    fs::path dir_;
    isam::isam_file_def def_;
    std::vector<bytes> records_;
};

// Runs body in the child of a death test and ends it with 0 when body
// returned or ended through the engine's fatal stop; with must_stop the
// stop is installed, as the door installs it, and only the stop counts. A
// sanitizer report ends the child otherwise, and the case fails.
template <typename Body>
[[noreturn]] void ends_cleanly(Body body, bool must_stop = false) {
    if (must_stop) isam::fatal_stop.exit = isam::default_fatal_exit;
    try {
        body();
    } catch (const sim::exit_called&) {
        std::_Exit(0);
    }
    std::_Exit(must_stop ? 6 : 0);
}

// The index file's node size, from its first header, governs every node of
// the file; the node buffers are the engine's size. A header whose node
// size is not a whole number of 128-byte sectors, is below one sector or
// above the engine's, or whose capacities (its own or a member's) are not
// those its key gives in that node size, is refused at open with its
// number, before anything else of the file is read.
TEST_F(damaged_index, open_refuses_index_headers_of_a_bad_node_size) {
    struct header_case {
        const char* what;
        int64_t offset;
        bytes with;
        int16_t want;
    };
    // A set of 256-byte nodes: its 32-byte unique key gets 6 keys a node.
    const header_case cases[] = {
        {"not whole sectors", 2, {0x40, 0x01}, 40},
        {"above the engine's", 2, {0, 4}, 40},
        {"zero", 2, {0, 0}, 20},
        {"below one sector", 2, {0x7F, 0}, 20},
        {"the capacities of 256 bytes in 384", 2, {0x80, 0x01}, 20},
        {"the capacities of 256 bytes in 128", 2, {0x80, 0}, 20},
        {"leaf keys above the key's", 54, {7, 0}, 20},
        {"inner keys below the key's", 56, {5, 0}, 20},
        {"member's leaf bytes above its key's", 64 + 50, {0xFF, 0}, 20},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("SET.DAT");
        fs::remove("SET.IDX");
        make_set(20, 2);
        patch(c.offset, c.with);
        auto body = [&] {
            const int16_t rc = isam::open_file_set(def_);
            if (rc == 0) {
                bytes buf(fuzz::zintra_length);
                (void)isam::last_record(int16_t(def_.file_number_out + 1), buf.data());
                std::_Exit(3);   // opened: the fault
            }
            // Nothing else is open: the set takes file numbers 0 to 2.
            if (rc != c.want || isam::isam_error_file != 1) std::_Exit(4);
        };
        EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "");
        isam::free_engine();
        isam::reset_engine();
    }
}

// A sound header of 128-byte nodes over nodes the file holds 256 bytes
// long: the engine reads half nodes, whose counts and sizes reach past
// what it read. Every node must be refused as it is read (or the walk
// stop), never read or decoded past its 128 bytes.
TEST_F(damaged_index, a_header_smaller_than_the_nodes_written_stops_cleanly) {
    make_set(40, 2);
    bytes patched(64 * 2);
    {
        std::ifstream in("SET.IDX", std::ios::binary);
        in.read(reinterpret_cast<char*>(patched.data()), std::streamsize(patched.size()));
    }
    const struct { size_t at; int16_t key; } heads[] = {{0, 32}, {64, 14}};
    for (const auto& h : heads) {
        isam::index_capacity cap;
        ASSERT_TRUE(isam::compute_capacity(128, h.key, 0, false, cap));
        isam::put_u16(patched.data() + h.at + 2, 128);
        isam::put_u16(patched.data() + h.at + 50, cap.leaf_max_bytes);
        isam::put_u16(patched.data() + h.at + 52, cap.inner_max_bytes);
        isam::put_u16(patched.data() + h.at + 54, cap.leaf_max_keys);
        isam::put_u16(patched.data() + h.at + 56, cap.inner_max_keys);
    }
    patch(0, patched);
    auto body = [&] {
        if (isam::open_file_set(def_) != 0) return;
        bytes buf(fuzz::zintra_length);
        for (const int16_t index : {int16_t(def_.file_number_out + 1), int16_t(def_.file_number_out + 2)}) {
            for (int16_t rc = isam::first_record(index, buf.data()); rc == 0;
                 rc = isam::next_record(index, buf.data())) {
            }
        }
        // The first index's key is the record's first 32 bytes.
        (void)isam::find_record(int16_t(def_.file_number_out + 1), records_[7].data(), buf.data());
        bytes r(fuzz::zintra_length);
        fuzz::numbered_record(false, 77, r.data());
        (void)isam::add_record(def_.file_number_out, r.data());
        btree::validate_report report;
        (void)btree::validate_index_file(int16_t(def_.file_number_out + 1), report);
    };
    EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "");
}

// Every record read or write moves the data file's record length through
// the caller's buffer, which holds the definition's: a header that claims
// longer records overruns it. The open must refuse the set.
TEST_F(damaged_index, open_refuses_records_longer_than_the_definition) {
    make_set(4);
    patch(header_record_length, {100, 0}, "SET.DAT");
    auto body = [&] {
        if (isam::open_file_set(def_) == 0) {
            std::vector<uint8_t> buf(fuzz::zintra_length);   // exactly the record, on the heap
            (void)isam::first_record(def_.file_number_out, buf.data());
            std::_Exit(7);   // opened: the fault
        }
    };
    EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "");
}

// The same with the data file marked variable-length (file type 2), which
// the open accepts too: its record length must be held to the definition's
// as well.
TEST_F(damaged_index, open_refuses_variable_records_longer_than_the_definition) {
    make_set(4);
    patch(header_record_length, {100, 0}, "SET.DAT");
    patch(header_file_type, {2, 0}, "SET.DAT");
    auto body = [&] {
        if (isam::open_file_set(def_) == 0) {
            std::vector<uint8_t> buf(fuzz::zintra_length);
            (void)isam::first_record(def_.file_number_out, buf.data());
            uint8_t key[32] = {'N', '0', '0', '1'};
            (void)isam::find_ge_record(int16_t(def_.file_number_out + 1), key, buf.data());
            std::_Exit(7);   // opened: the fault
        }
    };
    EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "");
}

// A data file whose logical end lies inside its header region: the next
// add takes the position after it, inside the header, and the record
// overwrites the header (its record length first). The open must refuse
// it, or the add must leave the header alone.
TEST_F(damaged_index, add_never_writes_into_the_data_header) {
    make_set(0);
    patch(header_logical_end, {0, 0, 0, 0}, "SET.DAT");
    auto body = [&] {
        if (isam::open_file_set(def_) != 0) return;
        bytes r(fuzz::zintra_length, 0xA1);
        (void)isam::add_record(def_.file_number_out, r.data());
        (void)isam::close_file_set(def_);
        std::ifstream in("SET.DAT", std::ios::binary);
        bytes b(std::istreambuf_iterator<char>(in), {});
        if (b.size() < 64 || isam::get_u16(b.data() + header_record_length) != fuzz::zintra_length)
            std::_Exit(8);
    };
    EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "");
}

// The same in an index file: the first root of an empty index is placed
// after the logical end, inside the headers, when the file says the space
// is allocated already. Node and header writes then overwrite each other
// (key lengths read back from such a header overrun the key buffers).
TEST_F(damaged_index, first_root_never_lands_in_the_index_headers) {
    make_set(0);
    // Logical end 0, with room allocated up to byte 1535.
    patch(header_logical_end, {0, 0, 0, 0, 0xFF, 0x05, 0, 0});
    auto body = [&] {
        if (isam::open_file_set(def_) != 0) return;
        bytes r(fuzz::zintra_length);
        fuzz::numbered_record(false, 1, r.data());
        (void)isam::add_record(def_.file_number_out, r.data());
        const int32_t root = isam::engine.files[def_.file_number_out + 1].header.root_position;
        constexpr int32_t node_bytes = 512;   // also the header region of a two-index file
        if (root != 0 && (root < node_bytes || root % node_bytes != 0)) std::_Exit(9);
    };
    EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "");
}

// The capacities of an index header place the high key of every leaf and
// bound the entries; a header whose capacities are not those of its node
// size and key sends every search outside the node buffer. The open must
// refuse it.
TEST_F(damaged_index, open_refuses_index_header_capacities_beyond_the_node) {
    make_set(4);
    patch(header_leaf_max_keys, {0x20, 0x08});   // 2080 keys in a 512-byte node
    auto body = [&] {
        const int16_t rc = isam::open_file_set(def_);
        if (rc == 0) {
            uint8_t key[32] = {'N', '0', '0', '1'};
            bytes buf(fuzz::zintra_length);
            (void)isam::find_record(int16_t(def_.file_number_out + 1), key, buf.data());
            std::_Exit(3);   // opened: the fault
        }
    };
    EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "");
}

// An inner node read with no entries, or a negative count, has no last
// child: walking to the last record must stop (fatal 232), not take a
// child position from the bytes in front of the node (which lie in the
// pool's memory, so only the first buffer's shows as a sanitizer report).
TEST_F(damaged_index, inner_node_without_entries_stops_the_walk) {
    make_set(40);
    const int32_t r = inner_root();
    for (bytes count : {bytes{0, 0}, bytes{0xFF, 0xFF}}) {
        patch(r + node_key_count, count);
        auto body = [&] {
            if (isam::open_file_set(def_) != 0) std::_Exit(4);
            bytes buf(fuzz::zintra_length);
            isam::fatal_stop.log = [](int16_t number, const char*) {
                std::fprintf(stderr, "fatal %d\n", int(number));
            };
            (void)isam::last_record(int16_t(def_.file_number_out + 1), buf.data());
        };
        EXPECT_EXIT(ends_cleanly(body, true), testing::ExitedWithCode(0), "fatal 232");
    }
}

// An uncompressed leaf whose bytes-used is far above what its count of
// entries takes: an insertion finds it full, splits it at entry 0 and
// copies a separator from in front of the node. The node must be refused
// when read.
TEST_F(damaged_index, leaf_bytes_used_that_disagree_with_its_count_stop) {
    make_set(3);
    const int32_t leaf = [&] {
        std::ifstream in("SET.IDX", std::ios::binary);
        bytes b(std::istreambuf_iterator<char>(in), {});
        return isam::get_i32(b.data() + header_root);
    }();
    patch(leaf + node_key_count, {0, 0, 0xF1, 0x01});   // no entries, 497 bytes used
    auto body = [&] {
        if (isam::open_file_set(def_) != 0) std::_Exit(4);
        bytes r(fuzz::zintra_length);
        fuzz::numbered_record(false, 7, r.data());
        (void)isam::add_record(def_.file_number_out, r.data());
    };
    EXPECT_EXIT(ends_cleanly(body, true), testing::ExitedWithCode(0), "");
}

// A child pointer that names the root itself: the search descends from the
// root to the root for ever. A descent that meets more nodes than the file
// holds is damage and must stop (the child of the death test is killed by
// its alarm otherwise).
TEST_F(damaged_index, descent_into_a_cycle_stops) {
    make_set(40);
    const int32_t r = inner_root();
    patch(r + node_entries, {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)});
    auto body = [&] {
        ::alarm(10);
        if (isam::open_file_set(def_) != 0) std::_Exit(4);
        bytes buf(fuzz::zintra_length);
        (void)isam::find_record(int16_t(def_.file_number_out + 1), records_[0].data(), buf.data());
    };
    EXPECT_EXIT(ends_cleanly(body, true), testing::ExitedWithCode(0), "");
}

// Without the fatal stop (the sysop's tools) the same damage is the
// operation's answer: error 53, with the index, the node and the check
// that failed it, and no banner on standard output.
TEST_F(damaged_index, without_the_fatal_stop_damage_is_answered_with_its_node) {
    enum class op : uint8_t { last, add, find };
    struct damage_case {
        const char* what;
        int records;  // 3 make a tree of one leaf, 40 one of two levels
        int64_t field;
        bytes with;
        op run;
        int16_t check;
    };
    const damage_case cases[] = {
        {"inner node without entries", 40, node_key_count, {0, 0}, op::last, 232},
        {"leaf bytes used against its count", 3, node_key_count, {0, 0, 0xF1, 0x01}, op::add, 232},
        {"child pointer naming the root", 40, node_entries, {}, op::find, 240},
    };
    for (const damage_case& c : cases) {
        fs::remove("SET.DAT");
        fs::remove("SET.IDX");
        make_set(c.records);
        std::ifstream in("SET.IDX", std::ios::binary);
        const bytes b(std::istreambuf_iterator<char>(in), {});
        const int32_t root = isam::get_i32(b.data() + header_root);
        bytes with = c.with;
        if (with.empty())
            with = {uint8_t(root), uint8_t(root >> 8), uint8_t(root >> 16), uint8_t(root >> 24)};
        patch(root + c.field, with);
        auto body = [&] {
            ::alarm(10);
            if (isam::open_file_set(def_) != 0) std::_Exit(4);
            const int16_t index = int16_t(def_.file_number_out + 1);
            bytes buf(fuzz::zintra_length);
            fuzz::numbered_record(false, 7, buf.data());
            int16_t rc = 0;
            if (c.run == op::last) rc = isam::last_record(index, buf.data());
            if (c.run == op::add) rc = isam::add_record(def_.file_number_out, buf.data());
            if (c.run == op::find) rc = isam::find_record(index, records_[0].data(), buf.data());
            const isam::damage_record d = isam::damage_met();
            if (rc != isam::err::index_damaged || isam::isam_error != rc) std::_Exit(5);
            if (d.file != index || d.check != c.check || d.node != root) std::_Exit(6);
            if (!sim::stdout_text().empty()) std::_Exit(7);
            std::_Exit(0);
        };
        EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "") << c.what;
        isam::free_engine();
        isam::reset_engine();
    }
}

// A child pointer that names a node already met (here the root itself)
// leaves the checker's next level empty; it must report the loop.
TEST_F(damaged_index, validator_reports_a_child_that_names_the_root) {
    make_set(40);
    const int32_t r = inner_root();
    patch(r + node_entries, {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)});
    auto body = [&] {
        if (isam::open_file_set(def_) != 0) std::_Exit(4);
        btree::validate_report report;
        (void)btree::validate_index_file(int16_t(def_.file_number_out + 1), report);
        if (report.sound()) std::_Exit(5);
    };
    EXPECT_EXIT(ends_cleanly(body), testing::ExitedWithCode(0), "");
}

}  // namespace
