// tests/fuzz/engine_seeds.cpp - writes the engine target's seed inputs: file
// sets made by the engine itself (empty, a few records, enough records for
// a tree of two levels), each with a few operation scripts.
//
//   engine_seeds OUTPUT_DIR
//
// It works in OUTPUT_DIR and leaves only the seed files there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "isam/file_set.h"
#include "isam/frame.h"
#include "isam/records.h"
#include "platform/sim/sim.h"
#include "tests/fuzz/engine_sets.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes read_all(const char* p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// The set's two files after adding count records with distinct keys.
bool make_set(bool users, int count, bytes& dat, bytes& idx) {
    fs::remove("SET.DAT");
    fs::remove("SET.IDX");
    isam::engine = isam::engine_state{};
    if (isam::init_isam(6, 7, 4) != 0) return false;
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
        if (isam::delete_record(def.file_number_out) != 0) return false;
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

    struct set_shape { const char* name; bool users; int count; };
    const set_shape shapes[] = {
        {"zintra-empty", false, 0}, {"zintra-small", false, 4}, {"zintra-deep", false, 40},
        {"users-small", true, 4},
    };
    for (const set_shape& s : shapes) {
        bytes dat, idx;
        if (!make_set(s.users, s.count, dat, idx)) {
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
    fs::remove("SET.DAT");
    fs::remove("SET.IDX");
    fs::remove("LOCK.DAT");
    return 0;
}
