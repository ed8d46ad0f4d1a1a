// bench/engine_side.cpp - opening the door's file sets for the benchmark
// and the operations it times on them.
#include "bench/engine_side.h"

#include <cstring>

#include "bench/workload.h"
#include "door/records.h"

#include "btree/cursor_step.h"
#include "isam/batch.h"
#include "isam/engine.h"
#include "isam/records.h"
#include "pager/frame.h"
#include "platform/platform.h"

namespace bench {

namespace {

// The door's engine sizes: 6 node buffers, 7 file numbers, 512-byte nodes.
constexpr int16_t node_buffers = door::engine_node_buffers;
constexpr int16_t file_numbers = door::engine_file_numbers;
constexpr int16_t node_sectors = door::engine_node_sectors;

constexpr int16_t shared_permanent = isam::mode_shared | isam::mode_permanent;

// The USERS file set as the door defines it.
constexpr isam::key_segment_def user_index_segments[] = {{16, 16, 0}, {0, 16, 0}};
// The level index key takes two bytes at record offset 128, then the 16 bytes at offset 16. The
// user index above starts with those same 16 bytes and then adds the 16 at offset 0, so its
// segments fill the key length of 32 given below.
constexpr isam::key_segment_def level_index_segments[] = {{128, 2, 0x18}, {16, 16, 0}};
constexpr isam::isam_index_def users_indexes[] = {
    {32, 0, 0, 1, 0x20, 2, user_index_segments, "user_index"},
    {22, 0, 1, 1, 0x20, 2, level_index_segments, "level_index"},
};

platform::file_ops switchable_files{};
// The table that platform::use_linux installed. It is null until install_platform has run, so the
// two sync functions below may be reached with durable writes on only after that.
const platform::file_ops* linux_files = nullptr;
bool durable_writes = true;
bool serial_syncs = false;   // for comparison: one sync after the other

int32_t switchable_sync(int32_t handle) {
    return durable_writes ? linux_files->sync(handle) : 0;
}

// Without durability nothing is handed to the platform's sync helpers
// either, so that the modes without it carry no cost of the flush at all.
int32_t switchable_sync_many(const int32_t* handles, int32_t count) {
    // Returning 0 here reports success for the whole set of handles without reading the array.
    if (!durable_writes) return 0;
    // sync_many is optional in a platform table, so a null entry leads to the same one-by-one loop
    // that serial_syncs asks for.
    if (linux_files->sync_many != nullptr && !serial_syncs)
        return linux_files->sync_many(handles, count);
    int32_t r = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t one = linux_files->sync(handles[i]);
        // The first error is kept while the loop goes on, so a failure on one file does not leave
        // the later ones unflushed. Results of 0, 5 and 7 return 5 after all three syncs were
        // tried.
        if (r == 0) r = one;
    }
    return r;
}

int16_t open_set(isam::isam_file_def& def, const std::string& stem) {
    // Only the .DAT file decides whether the set exists. When it is there, creation is skipped and
    // the set is opened with the contents it has.
    if (platform::files->file_missing((stem + ".DAT").c_str())) {
        if (int16_t rc = isam::create_file_set(def)) return rc;
        // Created without sharing; opened again below with the set's modes.
        (void)isam::close_file_set(def);
    }
    return isam::open_file_set(def);
}

}  // namespace

const char* mode_name(run_mode m) {
    switch (m) {
    case run_mode::shared: return "shared";
    case run_mode::durable: return "durable";
    case run_mode::exclusive: return "exclusive";
    }
    return "?";
}

void install_platform() {
    platform::use_linux();
    // The original table must be saved before platform::files is pointed at the copy. Otherwise
    // switchable_sync would find itself behind linux_files and call itself without end.
    linux_files = platform::files;
    switchable_files = *linux_files;
    switchable_files.sync = switchable_sync;
    switchable_files.sync_many = switchable_sync_many;
    platform::files = &switchable_files;
}

int64_t engine_pool_bytes() {
    const int64_t buffers = node_buffers > isam::min_node_buffers ? node_buffers
                                                                   : isam::min_node_buffers;
    return buffers * node_sectors * isam::sector_bytes;
}

void set_durable_writes(bool on) { durable_writes = on; }

void set_serial_syncs(bool on) { serial_syncs = on; }

int16_t engine_open(engine_side& e, const std::string& dir, run_mode mode) {
    e.dir = dir;
    e.mode = mode;
    // Both stems are stored in e before the definitions are built, because those hold c_str()
    // pointers into them. While the sets are in use, e must not be moved or copied elsewhere and
    // its stems must not change.
    e.dummylok_stem = dir + "/DUMMYLOK";
    e.users_stem = dir + "/USERS";
    // The run mode changes the sharing of USERS alone; DUMMYLOK is opened shared and permanent in
    // every mode.
    const int16_t set_mode = mode == run_mode::exclusive ? isam::mode_permanent : shared_permanent;
    e.dummylok = isam::isam_file_def{e.dummylok_stem.c_str(), 0, 128, 0, shared_permanent, 0, 0,
                                     0, nullptr, "delflag", "delflag", -1};
    e.users = isam::isam_file_def{e.users_stem.c_str(), -1, record_bytes, 4096, set_mode, 2, 4096,
                                  set_mode, users_indexes, "first", "fmes", -1};
    if (int16_t rc = isam::init_isam(node_buffers, file_numbers, node_sectors)) return rc;
    if (int16_t rc = open_set(e.dummylok, e.dummylok_stem)) return rc;
    if (int16_t rc = open_set(e.users, e.users_stem)) return rc;
    // The engine reports the number it gave the data file, and the indexes follow it in the order
    // of users_indexes. If the data file got 1, user_index is 2 and level_index is 3.
    e.data = e.users.file_number_out;
    e.user_index = int16_t(e.data + 1);
    e.level_index = int16_t(e.data + 2);
    e.open = true;
    return 0;
}

void engine_close(engine_side& e) {
    if (!e.open) return;
    (void)isam::stop_isam();
    e.open = false;
}

void engine_remove(engine_side& e) {
    engine_close(e);
    for (const std::string& stem : {e.users_stem, e.dummylok_stem}) {
        // A side that was never opened has empty stems. Without this test the loop would go on to
        // remove files named just .DAT and .IDX in the current directory.
        if (stem.empty()) continue;
        (void)platform::files->remove((stem + ".DAT").c_str());
        (void)platform::files->remove((stem + ".IDX").c_str());
    }
    e.count = 0;
}

int16_t engine_add(engine_side& e, uint8_t* rec) {
    // The lock mode is a setting of the engine, not an argument of the add. It goes back to none
    // whether or not the add worked, so that later finds do not inherit it.
    isam::set_lock_mode(isam::lock_exclusive);
    const int16_t rc = isam::add_record(e.data, rec);
    isam::set_lock_mode(isam::lock_none);
    return rc;
}

int16_t engine_find(engine_side& e, const uint8_t* key, uint8_t* out) {
    return isam::find_record(e.user_index, key, out);
}

int16_t engine_rewrite(engine_side& e, const uint8_t* key, int16_t level, uint8_t* found,
                       uint8_t* work) {
    if (int16_t rc = isam::find_record(e.user_index, key, found)) return rc;
    std::memcpy(work, found, size_t(record_bytes));
    set_record_level(work, level);
    isam::set_lock_mode(isam::lock_exclusive);
    const int16_t rc = isam::rewrite_record(e.data, found, work);
    isam::set_lock_mode(isam::lock_none);
    return rc;
}

int16_t engine_scan_next(engine_side& e, engine_scan& s, const uint8_t*& out) {
    if (s.room.empty()) {
        s.room.resize(size_t(btree::max_run_steps) * size_t(record_bytes));
        s.positions.resize(size_t(btree::max_run_steps));
    }
    if (s.given == s.count) {
        // On from the last record handed out; from the first at the start
        // and after the end.
        // The step starts from the last record handed out, in the room.
        const bool on = s.count > 0 && s.status != isam::err::record_not_found;
        const uint8_t* current = on ? s.room.data() + size_t(s.count - 1) * size_t(record_bytes)
                                    : nullptr;
        isam::records_read r = on ? isam::next_records(e.user_index, current, s.room, s.positions)
                                  : isam::records_read{isam::err::record_not_found, 0};
        if (r.count == 0 && r.status == isam::err::record_not_found)
            r = isam::first_records(e.user_index, s.room, s.positions);
        if (r.count == 0) return r.status != 0 ? r.status : isam::err::record_not_found;
        s.count = r.count;
        s.status = r.status;
        s.given = 0;
    }
    out = s.room.data() + size_t(s.given++) * size_t(record_bytes);
    return 0;
}

std::string users_data_path(const engine_side& e) { return e.users_stem + ".DAT"; }
std::string users_index_path(const engine_side& e) { return e.users_stem + ".IDX"; }

}  // namespace bench
