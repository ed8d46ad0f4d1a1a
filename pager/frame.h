// pager/frame.h - the storage engine's frame: the file layer's state (the
// control blocks, the application's settings, file_error and the damage
// record, the fatal stop's hooks), the control blocks' set-up and the fatal
// stop. The error numbers are pager/errors.h's; the record layer keeps its
// own tables and error variables (isam/state.h), the index layer its pool
// (btree/state.h).
//
// Everything in the engine is addressed by a file number, an index into the
// table of control blocks. The application never holds a pointer into the
// engine; it passes file numbers and its own record buffers.
//
// Memory: init_isam (isam/engine.cpp) has the index layer make its node
// buffer pool (the slots and their zero-filled node images,
// btree::make_buffer_pool) and then the control blocks here; stop_isam
// frees them in the other order. Beyond that only the pool's map of an
// open index file from node to buffer allocates: when the file is first
// read and as it grows, never in a look-up of a node it already counts;
// it is freed when the file closes. This
// layer never calls the index layer: what close_file needs of it comes
// through engine.release_index, which init_isam installs.
#pragma once
#include <array>
#include <cstdint>

#include "pager/errors.h"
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
    // On the block that owns the handle: the file's flock held for several
    // transfers of one engine call (file_hold, pager/file_io.h): 0 none,
    // 1 shared (reads), 2 exclusive (reads and writes); and whether the
    // last read held the flock, so that no writer's transfer can have
    // overlapped it.
    uint8_t flock_held = 0;
    bool last_read_locked = false;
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

// The fatal stop is the application's choice: the door installs its
// caller-log writer and its fatal exit at start-up, and from then on a
// damaged node met on the disk ends the run as a broken invariant does.
// Without an exit hook (the sysop's tools) damage is answered as error 53
// with the damage record below, and a broken invariant of the engine's own
// tables ends the process with status 1 and a line on standard error,
// never the door's banner.
struct fatal_hooks {
    void (*log)(int16_t number, const char* text);
    ZINTRA_NORETURN_HOOK void (*exit)();
};
// The last damage met: the fatal number of the check that failed, the
// file number of the index and the node's position (0 when the walk that
// met it had no node yet).
struct damage_record {
    int16_t check = 0;
    int16_t file = -1;
    int32_t node = 0;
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
// The processor's largest cache where the system names none.
constexpr int64_t default_cache_bytes = int64_t(32) << 20;

// The file layer's state; reset_engine() makes it a fresh process's.
struct engine_state {
    bool initialised = false;

    // Set by the application before or after init_isam; init_isam keeps them.
    fatal_hooks fatal_stop{nullptr, nullptr};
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

    // The processor's largest cache (platform::process), taken at init: a
    // file larger than it is mostly not in it, and a scan starts the
    // records ahead on their way (file_io.h, prefetch_at).
    int64_t cache_bytes = default_cache_bytes;

    uint16_t use_counter = 0;        // use stamps of control blocks
    int16_t open_file_count = 0;     // open files without mode_permanent

    int32_t last_serial = 0;         // serial number of the last allocation

    int16_t file_error = 0;
    damage_record damage{};
};
extern engine_state engine;

// The fatal stop's hooks, the pool's floor and the mapping's switch, by
// their usual names.
inline fatal_hooks& fatal_stop = engine.fatal_stop;
inline int16_t& min_node_buffers = engine.min_node_buffers;
inline bool& map_reads = engine.map_reads;

// The file-level error number of the record layer's last public operation,
// by its usual name (set there with isam_error and isam_error_file,
// isam/state.h; the file layer itself answers its status as its value).
inline int16_t& file_error = engine.file_error;

// The control blocks' part of init_isam (isam/engine.cpp). The first
// checks the arguments and that the engine is not started: 0, or 11 or 125.
// The second makes file_count + 3 control blocks for a pool of buffer_count
// node buffers of node_sectors x 128 bytes and marks the engine started: 0
// or 10. free_file_tables undoes it.
[[nodiscard]] int16_t check_engine_arguments(int16_t buffer_count, int16_t file_count,
                                             int16_t node_sectors);
[[nodiscard]] int16_t make_file_tables(int16_t buffer_count, int16_t file_count, int16_t node_sectors);
void free_file_tables();

// A fresh process's engine state, whatever was there (the control blocks
// are freed; the node pool is the index layer's, btree::reset_tree).
void reset_engine();

// With the application's fatal stop installed: writes "\nqeltra fatal
// error #<code>.\n" and 14 BELs to standard output, logs <code> "Fatal" and
// ends the run through fatal_stop.exit. Without: one line on standard
// error and status 1.
[[noreturn]] void fatal_error(int16_t code);

// Damage met reading the node at node of the index numbered file, which
// failed the check numbered check (a fatal number): the fatal stop when
// the application installed one, else the damage is recorded and the
// answer is err::index_damaged.
[[nodiscard]] int16_t report_damage(int16_t check, int16_t file, int32_t node);

}  // namespace isam
