// btree/cursor_step.h - the short way of a scan through an index: one step
// of the index's cursor from the entry that holds the current record's key,
// instead of a search for the key after (or before) it from the root.
//
// The cursor names a leaf and an entry number, not a key, and in a shared
// file another process may have changed that leaf since the cursor was
// set. So the leaf is read again (in a shared file every node access reads
// the disk; here one read, when it gives back the bytes of the last step)
// and the step is taken only when its entry at the cursor still holds the
// current record's key; otherwise the caller searches. A step
// that is taken gives exactly what the search would give: the next key of
// the index is the next entry of that leaf, or the first entry of the
// nearest non-empty leaf to its right (and likewise to the left), which is
// where the search would end as well.
//
// A run of steps (step_run) takes several such steps in one call under one
// shared hold of the index's flock: no writer's transfer, ours or the DOS
// side's, falls inside it, so the leaf read afresh at the first step stays
// as the disk holds it until the hold ends, and the further steps walk that
// image and the leaves beside it without reading the cursor's leaf again.
// The run gives exactly the keys that as many single steps would give with
// no other process writing between them.
#pragma once
#include <cstdint>

#include "pager/frame.h"

namespace btree {

enum class step_result : uint8_t {
    stepped,   // position (0 past the last or before the first key) and out set
    stale,     // the cursor no longer stands on key: search instead
};

// Moves the cursor of index one key forward (or back) from key, the
// current record's key in this index. On stepped, position is the record
// position of the key found (0 at either end, with out empty) and the
// cursor names that key. On stale nothing has changed: a read that failed
// here is left to the search, which reads the same nodes and reports the
// failure.
step_result step_cursor(isam::file_control& index, const uint8_t* key, bool forward, uint8_t* out,
                        int32_t& position);

// Steps a run takes at most: its hold lasts a few microseconds (a leaf's
// read and the copies of its keys) however long the caller's scan, so that
// the DOS side's LOCK_EX, which Linux flock does not put before new shared
// holders, is never kept waiting long.
constexpr int16_t max_run_steps = 32;

// What a run of steps met.
struct run_result {
    int16_t steps = 0;   // keys met, in keys and positions
    bool end = false;    // the index ran out after them; the cursor names no key
    bool stale = false;  // the first step found the cursor off key: search instead (steps 0)
};

// Up to max (at most max_run_steps) steps of the cursor of index from key,
// the current record's key, as step_cursor takes them one after the other:
// the key met at each step goes to keys (key_length bytes apart) and its
// record position to positions. A step that finds the way unsure (a left
// link that does not lead back, a read that failed) ends the run before
// it; the cursor names the last key met (or, at the end, none), so that a
// single step or the search goes on from there. The hold is taken here and
// ended before the run returns; nothing in the run waits, writes or locks.
// Where the flock cannot be had the steps are single steps, each reading
// its leaf afresh. A read that fails ends the run, as a single step leaves it to the search.
run_result step_run(isam::file_control& index, const uint8_t* key, bool forward, int16_t max,
                    uint8_t* keys, int32_t* positions);

// The record position of the entry ahead steps forward (or back) from the
// cursor of index, through the leaves the pool holds (nothing is read);
// 0 when a leaf on the way is not in the pool or the index ends first. A
// scan prefetches that record; in a shared file the leaves may be out of
// date, which costs only a prefetch of the wrong bytes.
int32_t record_ahead(isam::file_control& index, int16_t ahead, bool forward);

}  // namespace btree
