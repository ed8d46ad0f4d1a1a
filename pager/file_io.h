// pager/file_io.h - the engine's only contact with the file system: opening
// and creating files with DOS-style sharing, the budget of open handles
// (least recently used files are closed temporarily and reopened on
// demand), transfers at 32-bit positions, flushing, and the one-byte region
// locks on the lock file (file number 0) that serialise the processes
// sharing a file.
//
// Sharing (the mapping to the platform): mode_shared opens read-write,
// deny none; mode_read_only opens read-only, deny write; neither opens
// read-write, deny all. The platform emulates these with a non-waiting
// lock on one reserved byte of the file far beyond its data (a read lock
// for deny none and deny write, a write lock for deny all), held while the
// file is open, so an exclusive open fails while another process has the
// file open and a shared one fails while another holds it exclusively; no
// flock is held for it, and the DOS side's reads and writes never meet the
// byte. Each transfer of a shared or read-only file holds the file's flock
// for its own length, or a file_hold (below) spanning several of one call
// (shared to read, exclusive to write), as the DOS side
// under its emulator does around each of its transfers, so that no read
// meets a write half done: a node across a page boundary is otherwise
// copied in two steps that a read can fall between.
// A file created here stays open with compatibility sharing (no lock) until
// it is closed. The lock file (file number 0) is opened with compatibility
// sharing: every process holds it open at once, and its bytes belong to
// the region locks alone. Its region locks are open-file-description locks
// on its handle, so closing other handles of the process never drops them.
//
// Reads through a mapping: every data and index file is read through a
// read-only MAP_SHARED mapping of it when the platform offers one (and
// engine.map_reads is set, as it is unless the application clears it),
// shared and exclusive opens alike. On Linux the mapping shares the page
// cache with every process's writes, so a copy out of it is exactly as
// fresh as a pread, and it makes no system call: the checks that make a
// single read safe in a shared file (the node's structure, the record
// carrying its key, the second read on doubt) hold for it unchanged. The
// first read maps the file up to its size; a read beyond the mapped length
// looks at the size again and maps up to it, and a read beyond the size
// goes to read_at, which reports the short read as before. The mapping
// never reaches past the size last seen. A copy that fails (another
// process cut the file short, so its pages are gone) is the failed read a
// short read_at gives (file error 36), and the file is read by read_at
// until it is opened anew. Writes, locks and flushes never touch the
// mapping; closing the handle, also temporarily for the handle budget,
// gives it up. A file that grows keeps its handle, and with it the mapping
// and the node buffers: no byte of it changes by being closed and opened.
//
// Lock offsets: a position p of file f (the host's number for index
// members) locks the byte q | (f << 23) of the lock file, where q = p /
// node_size for index nodes, p / record_length for records of a fixed-length
// data file, and p itself for a file of type 2. Position 0 is the header.
#pragma once
#include <cstdint>

#include "pager/frame.h"

namespace isam {

// Attempts at a header or node lock before giving up, with a short pause
// between two attempts; record locks get one attempt.
constexpr int32_t header_lock_attempts = 3002;

// Opens fc.path with the sharing of mode; the handle, negative on failure.
[[nodiscard]] int32_t open_handle(file_control& fc, int16_t mode);
// Creates (or truncates) fc.path read-write; the handle, negative on failure.
[[nodiscard]] int32_t create_handle(file_control& fc);
// Closes the handle; 0 or the negative close result.
int32_t close_handle(file_control& fc);
// Gives up the block's mapping, if it has one.
void drop_mapping(file_control& fc);
// Makes every engine file written since the last flush durable, syncing
// them all at once (each once). 0, or file error 37 when any sync failed
// (every file is still synced, and none counts as written afterwards).
int16_t flush_dos_buffers();

// The block of an open file (reopening a temporarily closed one); or the
// failure (47, 22, 26, 38) and nullptr. Gives the file a new stamp.
[[nodiscard]] status_and<file_control*> get_file_control(int16_t number);
// Closes the least recently used non-permanent file temporarily; 1 when one
// was closed, else 0.
int16_t close_least_used();
// Gives the block (its host) a new use stamp.
void stamp_use(file_control& fc);

// Positions the block's handle at p for the next transfer: transfers carry
// their position, so this only keeps the cached position. 0, or 35 for a
// negative position.
[[nodiscard]] int16_t seek_to(file_control& fc, int32_t position);
// Read or write length bytes at position; length 0 means the record
// length. fc owns the handle (the host for a member). 0 or file error 35
// and 36 (read) or 37 (write).
[[nodiscard]] int16_t read_at(file_control& fc, int32_t position, uint8_t* buffer, int16_t length);
[[nodiscard]] int16_t write_at(file_control& fc, int32_t position, const uint8_t* buffer,
                               int16_t length);
// read_at without the shared file's flock, for a read whose bytes are
// checked afterwards (the single-read find, btree/search.h): the bytes may
// come from the middle of another process's write, and last_read_locked
// says so. Inside a hold the read is covered as any other.
[[nodiscard]] int16_t read_at_unheld(file_control& fc, int32_t position, uint8_t* buffer,
                                     int16_t length);

// --- one flock for several transfers --------------------------------------
// A file_hold keeps the flock of a shared file (fc owns the handle: the
// host for a member) across the transfers that follow, so that an index's
// header and the nodes of one descent, a data file's header, its growth
// and its header write, or the leaves of a scan's run of steps and then
// its records, cost one flock pair instead of one each. A shared
// hold covers reads, an exclusive one reads and writes. Each read made
// inside a hold is still whole with respect to every writer's transfer,
// ours and the DOS side's, which take the flock exclusive. The rules of a
// hold, which every holder keeps:
//  - it lives inside one engine call and ends before the call returns. A
//    flock held from one call to the next deadlocks a process that waits
//    between the calls for another that writes the file, and starves the
//    DOS side: Linux flock gives a waiting exclusive lock no priority over
//    new shared holders, so its LOCK_EX waits as long as the holds overlap.
//  - it is taken after any region lock that may wait, and ends before any
//    wait: a region lock that has to pause for another process
//    (region_lock ends every hold before it pauses), a sleep, the
//    caller-log hook of the fatal stop (which waits up to ten seconds for
//    the log's lock; fatal_error ends every hold first).
//  - a shared hold ends before a write of the same file (transfer ends it:
//    a shared flock is not made exclusive in place, the conversion drops
//    it first and then waits), and every hold before the handle is closed.
//  - it is short: one descent or one allocation, a few microseconds.
// A hold taken while the file is already held is a no-op: the outer one
// owns the flock. A file opened without sharing takes no flock at all.
struct file_hold {
    // A hold taken at once; or one to be taken later (take), where the
    // caller keeps a hold that a routine below takes at the right moment.
    file_hold(file_control& file, bool exclusive) { take(file, exclusive); }
    file_hold() = default;
    ~file_hold() { end(); }
    file_hold(const file_hold&) = delete;
    file_hold& operator=(const file_hold&) = delete;
    // Takes the flock (nothing when the hold has it, or the file is held
    // already or not shared).
    void take(file_control& file, bool exclusive);
    // Gives the flock back now (when this hold took it).
    void end();
    file_control* fc = nullptr;
    bool owner = false;
};
// Ends every hold of the process (before a wait).
void end_all_holds();

// Starts bringing length bytes at position of a mapped file (length 0:
// the record length) into the processor's cache for a read that follows
// shortly, such as the record a find has just found; nothing is read and
// nothing happens where the bytes lie beyond the mapping.
void prefetch_at(const file_control& fc, int32_t position, int16_t length);
// True when the file's mapping is larger than the processor's largest
// cache (engine.cache_bytes): its records are then mostly not in the cache,
// and a scan prefetches the records ahead. In a smaller file they are, and
// the prefetches only cost their time.
inline bool larger_than_cache(const file_control& fc) { return fc.map_length > engine.cache_bytes; }

// The byte of the lock file that stands for position p of fc.
int32_t lock_offset(file_control& fc, int32_t position, bool node);
// True when region locks are placed for the file (shared or read-only).
bool locking_active(const file_control& fc);

// Node locks of an index (or member); position 0 is the index header.
// 0 or file error 35, 50 / 35, 51.
[[nodiscard]] int16_t lock_node(file_control& fc, int32_t position);
int16_t unlock_node(file_control& fc, int32_t position);
// Record locks of a data file; position 0 is the header (waited for).
// 0 or file error 35, 42 / 35, 41.
[[nodiscard]] int16_t lock_data_record(file_control& fc, int32_t position);
int16_t unlock_data_record(file_control& fc, int32_t position);
// The lock given back by cleanup after a failure, or at the end of a run:
// a failure to release is not reported (the failure being cleaned up after
// is the answer).
void release_node_lock(file_control& fc, int32_t position);
void release_record_lock(file_control& fc, int32_t position);

}  // namespace isam
