// pager/errors.h - the numbers every layer of the storage engine answers
// with: the file-level and ISAM-level error numbers, the numbers of the
// fatal stop's checks, and the answer of a routine that finds a value.
// No state: each layer keeps its own.
#pragma once
#include <cstdint>

namespace isam {

// clang-format off
// Error numbers. File-level numbers are the answers of the file layer and
// the index layer; the record layer passes them on into isam_error (and
// file_error). ISAM-level numbers are the record layer's alone. The
// numbers are shared with the other programs that report them, so they
// never change.
namespace err {
// File level.
constexpr int16_t key_exists = 2;              // add key: key (and position) already there
constexpr int16_t key_position_differs = 3;    // delete key: found, other record position
constexpr int16_t key_not_found = 4;           // delete key: not there (or empty index)
constexpr int16_t delete_needs_position = 5;   // delete by key alone in a duplicates index
constexpr int16_t out_of_memory = 10;
constexpr int16_t bad_init_arguments = 11;
constexpr int16_t open_failed = 12;
constexpr int16_t bad_file_type = 13;
constexpr int16_t file_in_update = 14;         // update flag set, or members on a non-index
constexpr int16_t file_update_99 = 15;         // update flag holds 99
constexpr int16_t index_create_failed = 16;
constexpr int16_t data_create_failed = 17;
constexpr int16_t index_exists = 18;
constexpr int16_t data_exists = 19;
constexpr int16_t node_too_small = 20;         // fewer than 3 keys per inner node
constexpr int16_t record_too_short = 21;       // record length below 5
constexpr int16_t bad_file_number = 22;
constexpr int16_t bad_member = 23;             // member count/number, or closing a member
constexpr int16_t close_failed = 24;
constexpr int16_t not_open = 26;
constexpr int16_t zero_key_position = 28;      // add key with record position 0
constexpr int16_t zero_position = 29;
constexpr int16_t beyond_end = 30;
constexpr int16_t chain_broken = 31;           // deleted chain head lacks the mark
constexpr int16_t already_deleted = 32;        // record heads the deleted chain
constexpr int16_t no_buffer = 33;
constexpr int16_t previous_link_lost = 34;     // previous key: left link never led back
constexpr int16_t seek_failed = 35;
constexpr int16_t read_failed = 36;
constexpr int16_t write_failed = 37;
constexpr int16_t reopen_failed = 38;          // temporarily closed file not reopened
constexpr int16_t file_too_large = 39;         // beyond 2^31 - 1 bytes
constexpr int16_t node_too_large = 40;         // file's node size above the engine's
constexpr int16_t record_unlock_failed = 41;
constexpr int16_t record_locked = 42;          // held by another process
constexpr int16_t bad_format_id = 43;
constexpr int16_t serial_exhausted = 44;
constexpr int16_t key_too_long = 45;
constexpr int16_t file_in_use = 46;
constexpr int16_t not_initialised = 47;
constexpr int16_t wrong_file_kind = 48;
constexpr int16_t extend_reopen_failed = 49;
constexpr int16_t node_locked = 50;            // node lock refused after all retries
constexpr int16_t node_unlock_failed = 51;
constexpr int16_t bad_key_type = 52;           // key type 2 or 3
// An index node read fails a check of its layout (the engine's damage
// record names the file, the node and the check).
constexpr int16_t index_damaged = 53;
constexpr int16_t read_only_file = 54;
constexpr int16_t tree_too_deep = 55;          // the tree is as deep as the engine walks: no new key
constexpr int16_t root_made_elsewhere = -1;    // internal: another process made the first root
// ISAM level.
constexpr int16_t no_file_numbers = 46;        // no free run for a file set, or requested run taken
constexpr int16_t not_data_file = 48;
constexpr int16_t no_current_record = 100;
constexpr int16_t record_not_found = 101;
constexpr int16_t file_count_over_20 = 104;
constexpr int16_t undo_failed = 105;           // an index may disagree with the data file
constexpr int16_t too_many_indexes = 107;
constexpr int16_t too_many_segments = 109;
constexpr int16_t locks_still_held = 112;
constexpr int16_t lock_table_full = 113;
constexpr int16_t key_length_mismatch = 115;
constexpr int16_t member_count_mismatch = 124;
constexpr int16_t already_initialised = 125;
constexpr int16_t record_changed = 160;        // deleted or no longer carries its key
constexpr int16_t file_count_over_17 = 182;
}  // namespace err

// Fatal stops: broken invariants of the engine's files and tables.
namespace fatal {
constexpr int16_t dirty_buffer_at_close = 206;
constexpr int16_t search_bounds_crossed = 207;
constexpr int16_t node_being_written = 208;
constexpr int16_t no_child_pointer = 209;
constexpr int16_t unknown_key_type = 210;
constexpr int16_t negative_key_count_previous = 211;
constexpr int16_t first_key_zero_node = 212;
constexpr int16_t last_key_zero_node = 213;
constexpr int16_t search_inner_not_found = 214;
constexpr int16_t search_zero_node = 215;
constexpr int16_t write_negative_key_count = 216;
constexpr int16_t insert_inner_not_found = 218;
constexpr int16_t insert_zero_node = 219;
constexpr int16_t delete_inner_not_found = 220;
constexpr int16_t delete_zero_node = 221;
constexpr int16_t bad_file_status = 222;
constexpr int16_t unknown_segment_mode = 226;
constexpr int16_t write_foreign_member = 230;
constexpr int16_t read_foreign_member = 231;
constexpr int16_t entry_out_of_range = 232;
constexpr int16_t compression_overflow = 233;
constexpr int16_t insert_out_of_order = 235;
constexpr int16_t insert_prefix_overflow = 236;
constexpr int16_t node_zero_requested = 237;
constexpr int16_t delete_nothing_to_remove = 238;
constexpr int16_t insert_too_deep = 240;
}  // namespace fatal
// clang-format on

// The answer of a routine that finds a value: status 0 and the value, or
// the error number of the failure (and the value's default). Every routine
// of the engine answers its status as its value, this way where a value
// comes with it; only the record layer's public operations leave it in the
// error variables as well.
template <class T>
struct status_and {
    int16_t status = 0;
    T value{};
    friend bool operator==(const status_and&, const status_and&) = default;
};

}  // namespace isam
