// isam/state.h - the record layer's one state record: the tables of the
// open file sets by file number (each index's key segments, each data
// file's indexes and current record), the record lock table, the key of the
// last find and the two ISAM-level error variables, which only the public
// operations set (report, below). init_isam starts it fresh; the file
// layer's control blocks and settings are pager/frame.h's.
#pragma once
#include <array>
#include <cstdint>

#include "pager/errors.h"
#include "pager/frame.h"

namespace isam {

constexpr int16_t lock_table_size = 32;

// A key segment as the engine keeps it for an index (copied from the
// application's key_segment_def); offset -1 ends a table of fewer than 5.
struct segment_entry {
    int16_t offset = -1;
    int16_t length = 0;
    int16_t mode = 0;
};

// Per-index tables, by the index's file number.
struct index_table {
    int16_t data_file = -1;     // the data file the index belongs to
    uint8_t pad_char = ' ';     // the null-key test's pad character
    bool null_key = false;      // a key of pad characters only is not entered
    bool unverifiable = false;  // a segment of a variable part: no key re-check
    std::array<segment_entry, max_segments> segments{};
};

// Per-data-file tables, by the data file's number.
struct data_table {
    // File numbers of the indexes in definition order; -1 ends a shorter list.
    std::array<int16_t, max_indexes> index_list{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int32_t current_position = 0;  // 0 = no current record
};

struct lock_entry {
    int16_t file = -1;  // -1 = free
    int16_t mode = 0;   // lock_mode under which it was made
    int32_t position = 0;
};

struct record_state {
    // Per file number tables (file sets, record operations).
    std::array<bool, max_blocks> set_marker{};
    std::array<index_table, max_blocks> indexes{};
    std::array<data_table, max_blocks> data{};

    // Record locks.
    std::array<lock_entry, lock_table_size> lock_table{};
    int16_t lock_mode = 0;      // 0 none, 2 exclusive, 6 shared, 3 suspended
    bool fresh_record = false;  // the next lock request is for a record new_record locked

    // The key of the last find, checked against the record read.
    std::array<uint8_t, max_key_length> search_key{};

    int16_t isam_error = 0;
    int16_t isam_error_file = 0;
};
extern record_state record_layer;

// A fresh process's record layer (init_isam starts from it too).
void reset_record_layer();

// The two error variables, by their usual names.
inline int16_t& isam_error = record_layer.isam_error;
inline int16_t& isam_error_file = record_layer.isam_error_file;

// Sets isam_error and isam_error_file; the code. (For the application's
// own answers; the record layer sets them through report below.)
int16_t set_isam_error(int16_t code, int16_t file);

// What a step of the record layer answers: its status (0, or an error
// number), the file it concerns (isam_error_file's number) and the
// file-level error behind it (the status of the file or index layer that
// failed, 0 for the record layer's own refusals; after a change that
// stands, the failed flush's 37).
struct isam_status {
    int16_t status = 0;
    int16_t file = 0;
    int16_t cause = 0;
};
// A failure of the file or index layer (rc) concerning file.
constexpr isam_status file_failure(int16_t rc, int16_t file) { return {rc, file, rc}; }
// A refusal of the record layer itself (code) concerning file.
constexpr isam_status isam_failure(int16_t code, int16_t file) { return {code, file, 0}; }
// The answer of a public operation of the record layer: isam_error,
// isam_error_file and file_error set from the step's, once; the status.
int16_t report(const isam_status& outcome);

}  // namespace isam
