// tests/fuzz/engine_seeds.cpp - writes the engine target's seed inputs: file
// sets made by the engine itself (empty, a few records, enough records for
// a tree of two levels; index nodes of the target's 512 bytes and smaller),
// each with a few operation scripts; and index headers whose node size or
// capacities the open must refuse, or whose node size is not the one the
// file's nodes were written with.
//
//   engine_seeds OUTPUT_DIR
//
// It works in OUTPUT_DIR and leaves only the seed files there.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

bytes read_all(const char* p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// The set's two files after adding count records with distinct keys, with
// index nodes of node_sectors x 128 bytes.
bool make_set(bool users, int count, int16_t node_sectors, bytes& dat, bytes& idx) {
    fs::remove("SET.DAT");
    fs::remove("SET.IDX");
    isam::reset_engine();
    if (isam::init_isam(6, 7, node_sectors) != 0) return false;
    isam::isam_file_def def = fuzz::fuzz_set(users, 0);
    def.file_name = "SET";
    if (isam::create_file_set(def) != 0) return false;
    std::vector<bytes> kept;
    for (int i = 0; i < count; ++i) {
        bytes r(size_t(def.record_length), 0);
        fuzz::numbered_record(users, i, r.data());
        kept.push_back(r);
        if (isam::add_record(def.file_number_out, kept.back().data()) != 0) return false;
    }
    if (count > 2) {
        // One deleted record, so that the chain is not empty.
        bytes found(size_t(def.record_length));
        if (isam::first_record(def.file_number_out, found.data()) != 0) return false;
        if (isam::delete_record(def.file_number_out, found.data()) != 0) return false;
    }
    if (isam::close_file_set(def) != 0) return false;
    (void)isam::stop_isam();
    dat = read_all("SET.DAT");
    idx = read_all("SET.IDX");
    return true;
}

void write_seed(const fs::path& p, uint8_t flags, const bytes& dat, const bytes& idx,
                const bytes& ops) {
    bytes in{flags, uint8_t(dat.size() & 0xFF), uint8_t(dat.size() >> 8),
             uint8_t(idx.size() & 0xFF), uint8_t(idx.size() >> 8)};
    in.insert(in.end(), dat.begin(), dat.end());
    in.insert(in.end(), idx.begin(), idx.end());
    in.insert(in.end(), ops.begin(), ops.end());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine_seeds OUTPUT_DIR\n");
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    fs::create_directories(out);
    fs::current_path(out);
    sim::install();

    using namespace fuzz;
    // Walks through every file of the set in both directions.
    const bytes walk = {op_first, 1, op_next, 1, op_next, 1, op_next, 1, op_last, 2,
                        op_previous, 2, op_previous, 2, op_first, 0, op_next, 0, op_last, 0,
                        op_previous, 0, op_counts};
    // Finds, adds, rewrites and deletes with keys that meet the stored ones.
    const bytes change = {op_find, 0, 1, 5, op_find_ge, 1, 2, 9, op_add, 3, 17, op_add, 4, 40,
                          op_add, 7, 7, op_rewrite, 5, 33, op_find_le, 0, 6, 2, op_delete,
                          op_reread, op_position, op_last, 1, op_delete, op_first, 2, op_next,
                          2, op_rewrite, 2, 200, op_counts};
    // The same under lock mode 2, suspended and resumed on the way.
    bytes locked = {op_lock_mode, 2};
    locked.insert(locked.end(), change.begin(), change.end());
    locked.insert(locked.end(), {op_lock_mode, 3, op_first, 1, op_lock_mode, 4, op_next, 1,
                                 op_delete, op_lock_mode, 0});

    struct set_shape { const char* name; bool users; int count; int16_t node_sectors; };
    const set_shape shapes[] = {
        {"zintra-empty", false, 0, 4}, {"zintra-small", false, 4, 4}, {"zintra-deep", false, 40, 4},
        {"users-small", true, 4, 4},
        // Smaller nodes than the target's engine makes: the file's own size
        // governs every node of it.
        {"zintra-deep-128", false, 20, 1}, {"zintra-deep-256", false, 24, 2},
        {"users-deep-384", true, 12, 3},
    };
    for (const set_shape& s : shapes) {
        bytes dat, idx;
        if (!make_set(s.users, s.count, s.node_sectors, dat, idx)) {
            std::fprintf(stderr, "engine_seeds: cannot make %s (isam_error %d)\n", s.name,
                         int(isam::isam_error));
            return 1;
        }
        const uint8_t shape = s.users ? flag_users : 0;
        write_seed(out / (std::string(s.name) + "-walk"), shape, dat, idx, walk);
        write_seed(out / (std::string(s.name) + "-change"), uint8_t(shape | flag_exclusive), dat,
                   idx, change);
        write_seed(out / (std::string(s.name) + "-locked"), shape, dat, idx, locked);
    }

    // Index headers of a set of 256-byte nodes, changed: the open refuses
    // the first five; the last is a sound header of 128-byte nodes over
    // nodes written 256 bytes long.
    bytes dat, idx;
    if (!make_set(false, 24, 2, dat, idx)) return 1;
    struct header_patch { const char* name; size_t offset; bytes with; };
    const header_patch patches[] = {
        {"header-node-size-not-whole-sectors", 2, {0x40, 0x01}},
        {"header-node-size-0", 2, {0, 0}},
        {"header-node-size-above-the-engine", 2, {0, 8}},
        {"header-capacities-of-another-node-size", 2, {0x80, 0x01}},
        {"header-member-leaf-keys-off", 64 + 54, {0xFF, 0x00}},
        // 128-byte nodes and the capacities of a 32-byte unique key in them
        // (for both indexes: the member's 14-byte key gets its own).
        {"header-128-over-256-byte-nodes", 2, {0x80, 0x00}},
    };
    for (const header_patch& p : patches) {
        bytes changed = idx;
        std::copy(p.with.begin(), p.with.end(), changed.begin() + long(p.offset));
        if (std::string(p.name) == "header-128-over-256-byte-nodes") {
            isam::index_capacity cap;
            const struct { size_t at; int16_t key; } heads[] = {{0, 32}, {64, 14}};
            for (const auto& h : heads) {
                if (!isam::compute_capacity(128, h.key, 0, false, cap)) return 1;
                isam::put_u16(changed.data() + h.at + 2, 128);
                isam::put_u16(changed.data() + h.at + 50, cap.leaf_max_bytes);
                isam::put_u16(changed.data() + h.at + 52, cap.inner_max_bytes);
                isam::put_u16(changed.data() + h.at + 54, cap.leaf_max_keys);
                isam::put_u16(changed.data() + h.at + 56, cap.inner_max_keys);
            }
        }
        write_seed(out / p.name, 0, dat, changed, walk);
    }
    fs::remove("SET.DAT");
    fs::remove("SET.IDX");
    fs::remove("LOCK.DAT");
    return 0;
}
