// tools/isamcheck/sets.h - the shapes of the door's three file sets
// (DUMMYLOK, USERS, ZINTRA) as the checking tool, the stress program and
// their tests know them: record lengths, growth steps and the index
// definitions with their key segments.
//
// The index definitions are the door's own (door/records.h); the tool takes
// them from there without linking the door.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "isam/file_set.h"

namespace isamcheck {

struct set_shape {
    const char* name = nullptr;        // stem: <name>.DAT, <name>.IDX
    int16_t file_number = -1;          // 0 for the lock file set, else the engine's choice
    int16_t record_length = 0;
    int16_t data_extension = 0;
    int16_t index_count = 0;
    int16_t index_extension = 0;
    const isam::isam_index_def* indexes = nullptr;
    const char* first_field_name = nullptr;
    const char* last_field_name = nullptr;
};

constexpr size_t lock_set = 0, users_set = 1, zintra_set = 2;
extern const std::array<set_shape, 3> door_sets;

// The door's engine takes index nodes of at most this many 128-byte
// sectors; it refuses an index file with larger nodes (error 40).
constexpr int16_t door_node_sectors = 4;

// Offsets of the user record fields the stress and crash programs change.
constexpr int16_t user_length = 652;
constexpr int16_t user_level_offset = 128;

// A definition of the shape with the given stem (which must outlive it)
// and mode bits for both files.
isam::isam_file_def make_def(const set_shape& shape, const char* stem, int16_t mode);

// The files of a set in dir (an existing file's own spelling of the name).
std::string data_path(const std::string& dir, const set_shape& shape);
std::string index_path(const std::string& dir, const set_shape& shape);

// Fills the engine's per-index tables of a set whose data file is open as
// s and whose index file is open as s + 1, from the shape: the same tables
// that opening the set as a whole fills.
void set_up_tables(int16_t s, const set_shape& shape);

}  // namespace isamcheck
