// pager/frame.h - the storage engine's frame: the one engine state (control
// blocks, per-file tables, lock table, error variables, the fatal stop's
// hooks), the error numbers every part of the engine reports, the control
// blocks' set-up and the fatal stop.
//
// Everything in the engine is addressed by a file number, an index into the
// table of control blocks. The application never holds a pointer into the
// engine; it passes file numbers and its own record buffers.
//
// Memory: init_isam (isam/engine.cpp) has the index layer make its node
// buffer pool (the slots and their zero-filled node images,
// btree::make_buffer_pool) and then the control blocks here; stop_isam
// frees them in the other order. No other engine operation allocates. This
// layer never calls the index layer: what close_file needs of it comes
// through engine.release_index, which init_isam installs.
#pragma once
#include <array>
#include <cstdint>

#include "pager/header.h"
#include "pager/node_layout.h"
#include "platform/process.h"

namespace isam {

// ---------------------------------------------------------------------------
// Sizes of the engine's tables.
constexpr int16_t max_blocks = 20;        // control blocks at most (file numbers 0-19)
constexpr int16_t max_file_count = 17;    // file_count argument of init_isam at most
constexpr int16_t max_open_files = 5;     // DOS handles of non-permanent files
constexpr int16_t max_members = 31;       // further indexes in one index file
constexpr int16_t max_indexes = 10;       // indexes of one data file
constexpr int16_t max_segments = 5;       // key segments of one index
constexpr int16_t lock_table_size = 32;
// The path field with its NUL. DOS limited paths to 64 characters; the
// directories of a Linux BBS are often deeper, so the field is wider and a
// path that still does not fit is refused (open 12, create 16 or 17).
constexpr int16_t path_size = 256;
constexpr int16_t sector_bytes = 128;     // node_sectors unit
constexpr int16_t format_id_value = 97;   // first word of every header

// File mode bits (the header's file_mode and the mode arguments).
constexpr int16_t mode_shared = 1;        // read-write, deny none; region locks on
constexpr int16_t mode_permanent = 2;     // never closed temporarily, not counted
constexpr int16_t mode_variable = 4;      // variable-length data file (type 2)
constexpr int16_t mode_read_only = 8;     // read-only, deny write; region locks on

// file_type values.
constexpr int16_t type_data = 0;
constexpr int16_t type_index = 1;
constexpr int16_t type_variable = 2;

// ---------------------------------------------------------------------------
// Error numbers. File-level numbers are left in file_error by the file layer
// and the index layer and passed on into isam_error by the record layer;
// ISAM-level numbers are set only in isam_error. The numbers are shared with
// the other programs that report them, so they never change.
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
constexpr int16_t read_only_file = 54;
constexpr int16_t tree_too_deep = 55;  // an index's tree is as deep as the engine walks: no new key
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

// ---------------------------------------------------------------------------
// One control block per file number. The header image is the file's 64-byte
// header decoded field by field (pager/header.h); reading or writing the
// header moves all 64 bytes, so every header field is also a field of the
// block: fc.header.record_length, fc.header.node_size, fc.header.key_length.
struct file_control {
    file_header header;
    char path[path_size] = {};       // path with extension, NUL-terminated
    int32_t cached_position = -1;    // file position after the last transfer; -1 unknown
    int32_t current_node = 0;        // index: leaf of the traversal cursor
    int16_t file_number = 0;         // the block's own number
    uint16_t use_stamp = 0;          // last use; 0 for a permanent or closed file
    int16_t current_entry = 0;       // index: entry of the traversal cursor
    int16_t serial_offset = 0;       // data: 1 + record offset of the serial field, 0 none
    char file_status = 'n';          // 'n' free, 'y' open, 'v' closed to save a handle,
                                     // 'm' member reserved and not yet defined
    int32_t handle = -1;             // platform file handle; -1 for a member or closed
    // The mode bits this process opened the file with (a member carries its
    // host's). Decisions about sharing, locking, re-reading and the handle
    // budget use these, never header.file_mode: that field is re-read from
    // the disk with the header and records the last open by any process.
    int16_t open_mode = 0;
    // An index file's node size (in the host's block), taken from its header
    // when the file is created or opened and checked then. Every node of
    // the file and its members is read, written, allocated and locked by
    // it; the header is read again later (another process may change its
    // counts), but never changes this.
    int16_t node_size = 0;
    bool written = false;            // written since the last flush_dos_buffers
    // The read-only mapping reads of the file go through (pager/file_io.h),
    // on the block that owns the handle: its start and length (nullptr and
    // 0 while none is made). map_refused once a map or a copy out of the
    // mapping failed: the file is read by read_at until it is opened anew.
    bool map_refused = false;
    const uint8_t* map_base = nullptr;
    int64_t map_length = 0;
};

// How this process has the file open (by the host's open_mode).
inline bool opened_shared(const file_control& host) { return (host.open_mode & mode_shared) != 0; }
inline bool opened_read_only(const file_control& host) {
    return (host.open_mode & mode_read_only) != 0;
}

constexpr char status_free = 'n';
constexpr char status_open = 'y';
constexpr char status_parked = 'v';     // temporarily closed
constexpr char status_reserved = 'm';   // member not yet defined

// A key segment as the engine keeps it for an index (copied from the
// application's key_segment_def); offset -1 ends a table of fewer than 5.
struct segment_entry {
    int16_t offset = -1;
    int16_t length = 0;
    int16_t mode = 0;
};

// Per-index tables, by the index's file number.
struct index_table {
    int16_t data_file = -1;          // the data file the index belongs to
    uint8_t pad_char = ' ';          // the null-key test's pad character
    bool null_key = false;           // a key of pad characters only is not entered
    bool unverifiable = false;       // a segment of a variable part: no key re-check
    std::array<segment_entry, max_segments> segments{};
};

// Per-data-file tables, by the data file's number.
struct data_table {
    // File numbers of the indexes in definition order; -1 ends a shorter list.
    std::array<int16_t, max_indexes> index_list{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int32_t current_position = 0;            // 0 = no current record
    // The caller's buffer given to the last successful find, add or rewrite:
    // the old image of the current record. Never copied.
    const uint8_t* current_buffer = nullptr;
    const char* first_field_name = nullptr;  // kept from the definition, unused
    const char* last_field_name = nullptr;
};

struct lock_entry {
    int16_t file = -1;               // -1 = free
    int16_t mode = 0;                // lock_mode under which it was made
    int32_t position = 0;
};

// The fatal stop reaches the application through these hooks: the door
// installs its caller-log writer and its fatal exit at start-up. Until
// then nothing is logged and the process ends with status 1.
struct fatal_hooks {
    void (*log)(int16_t number, const char* text);
    ZINTRA_NORETURN_HOOK void (*exit)();
};
void default_fatal_log(int16_t number, const char* text);
[[noreturn]] void default_fatal_exit();

// The node buffer pool holds at least this many buffers whatever init_isam
// is asked for (the door asks for 6): a pool that keeps a tree's inner
// nodes between look-ups saves a read per level on every find of an
// unshared file, and of a shared one where that is safe (btree/node.cpp).
// 16384 hold the inner nodes of a million-record index of 512-byte nodes;
// buffers cost memory only once used. Tests lower it to exercise a small
// pool.
constexpr int16_t default_min_node_buffers = 16384;

// The engine's whole state; reset_engine() makes it a fresh process's.
struct engine_state {
    bool initialised = false;

    // Set by the application before or after init_isam; init_isam keeps them.
    fatal_hooks fatal_stop{default_fatal_log, default_fatal_exit};
    int16_t min_node_buffers = default_min_node_buffers;
    // Reads of data and index files through a mapping of each (when the
    // platform offers one); false reads them by read_at alone.
    bool map_reads = true;

    // Gives back the node buffers of an index file that close_file is
    // closing (writing back what is pending); 0 or a file error that stops
    // the close. init_isam installs the index layer's; none: nothing held.
    int16_t (*release_index)(file_control& host) = nullptr;

    file_control* files = nullptr;   // block_count blocks
    int16_t block_count = 0;         // file_count + 3; 0 when not initialised
    int16_t file_count = 0;          // automatic file numbers use 0 ... file_count

    // The node buffer pool itself is the index layer's (btree::tree);
    // init_isam makes it and stop_isam frees it.
    int16_t buffer_count = 0;
    int16_t node_sectors = 0;
    // node_sectors * 128: the node size of every index file this engine
    // creates, and the largest it opens (each file's own is its header's,
    // file_control::node_size); the node buffers are made this large.
    uint16_t node_size = 0;

    uint16_t use_counter = 0;        // use stamps of control blocks
    int16_t open_file_count = 0;     // open files without mode_permanent

    // Per file number tables (file sets, record operations).
    std::array<bool, max_blocks> set_marker{};
    std::array<index_table, max_blocks> indexes{};
    std::array<data_table, max_blocks> data{};

    // Record locks of the record layer.
    std::array<lock_entry, lock_table_size> lock_table{};
    int16_t lock_mode = 0;           // 0 none, 2 exclusive, 6 shared, 3 suspended
    bool fresh_record = false;       // the next lock request is for a record new_record locked

    // The key of the last find, checked against the record read.
    std::array<uint8_t, max_key_length> search_key{};
    int32_t last_serial = 0;         // serial number of the last allocation

    int16_t file_error = 0;
    int16_t isam_error = 0;
    int16_t isam_error_file = 0;
};
extern engine_state engine;

// The fatal stop's hooks, the pool's floor and the mapping's switch, by
// their usual names.
inline fatal_hooks& fatal_stop = engine.fatal_stop;
inline int16_t& min_node_buffers = engine.min_node_buffers;
inline bool& map_reads = engine.map_reads;

// The three error variables, by their usual names.
inline int16_t& file_error = engine.file_error;
inline int16_t& isam_error = engine.isam_error;
inline int16_t& isam_error_file = engine.isam_error_file;

// The control blocks' part of init_isam (isam/engine.cpp). The first
// checks the arguments and that the engine is not started: 0, or 11 or 125
// (also in file_error). The second makes file_count + 3 control blocks for
// a pool of buffer_count node buffers of node_sectors x 128 bytes and marks
// the engine started: 0 or 10. free_file_tables undoes it.
[[nodiscard]] int16_t check_engine_arguments(int16_t buffer_count, int16_t file_count,
                                             int16_t node_sectors);
[[nodiscard]] int16_t make_file_tables(int16_t buffer_count, int16_t file_count, int16_t node_sectors);
void free_file_tables();

// A fresh process's engine state, whatever was there (the control blocks
// are freed; the node pool is the index layer's, btree::reset_tree).
void reset_engine();

int16_t set_file_error(int16_t code);
int16_t set_isam_error(int16_t code, int16_t file);

// Writes "\nqeltra fatal error #<code>.\n" and 14 BELs to standard output,
// logs <code> "Fatal" and ends the run through fatal_stop.exit.
[[noreturn]] void fatal_error(int16_t code);

}  // namespace isam
