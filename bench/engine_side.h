// bench/engine_side.h - our engine as the benchmark drives it: the USERS
// file set exactly as the door defines it (with DUMMYLOK as file number 0,
// the lock file), opened with the door's engine sizes, and the door's way
// of writing (lock mode 2 around each add and rewrite).
//
// The engine makes every add and rewrite durable before it returns. The
// benchmark's modes without durability switch that off underneath the
// engine, in the platform's file table (set_durable_writes: its sync and
// sync_many return at once), so that the same engine code is timed with
// and without the price of the flush.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "isam/file_set.h"

namespace bench {

enum class run_mode : uint8_t { shared, durable, exclusive };
const char* mode_name(run_mode m);

// Installs the Linux platform with the benchmark's switchable flush.
void install_platform();
// true: the engine's flush reaches the disk (fdatasync); false: it returns
// at once.
void set_durable_writes(bool on);
// For comparison only (--serial-syncs): a flush of several files syncs
// them one after the other instead of overlapping them.
void set_serial_syncs(bool on);

// The most the engine's node pool grows to with the door's sizes: its
// least number of buffers times the node size, in bytes.
int64_t engine_pool_bytes();

struct engine_side {
    std::string dir;
    run_mode mode = run_mode::shared;
    std::string dummylok_stem, users_stem;
    isam::isam_file_def dummylok{};
    isam::isam_file_def users{};
    int16_t data = -1, user_index = -1, level_index = -1;
    bool open = false;
    uint32_t count = 0;   // records added: record numbers 0 ... count - 1
};

// Creates (when missing) and opens the file sets in dir. 0 or the ISAM error.
[[nodiscard]] int16_t engine_open(engine_side& e, const std::string& dir, run_mode mode);
void engine_close(engine_side& e);
// Closes the files and removes them.
void engine_remove(engine_side& e);

[[nodiscard]] int16_t engine_add(engine_side& e, uint8_t* rec);
[[nodiscard]] int16_t engine_find(engine_side& e, const uint8_t* key, uint8_t* out);
// Finds the record by key and rewrites it with the level changed; work
// receives the new contents (it must differ from found, the old image).
[[nodiscard]] int16_t engine_rewrite(engine_side& e, const uint8_t* key, int16_t level,
                                     uint8_t* found, uint8_t* work);

// A scan through user_index that wraps round at the end, as the door and
// the tools scan: a run of records a call (isam/batch.h) read into the
// room, handed out one at a time. The engine copies each record once, into
// the room, as the peers copy each out once.
struct engine_scan {
    std::vector<uint8_t> room;
    std::vector<int32_t> positions;
    int16_t count = 0;   // records of the last batch
    int16_t given = 0;   // of them handed out
    int16_t status = 0;  // the last batch's (101: the scan ran off the end)
};
// The next record of the scan in user_index order (the first after the
// last): 0 and out pointing into the room, or the engine's error.
[[nodiscard]] int16_t engine_scan_next(engine_side& e, engine_scan& s, const uint8_t*& out);

std::string users_data_path(const engine_side& e);
std::string users_index_path(const engine_side& e);

}  // namespace bench
