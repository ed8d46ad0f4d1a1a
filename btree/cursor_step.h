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

// The record position of the entry ahead steps forward (or back) from the
// cursor of index, through the leaves the pool holds (nothing is read);
// 0 when a leaf on the way is not in the pool or the index ends first. A
// scan prefetches that record; in a shared file the leaves may be out of
// date, which costs only a prefetch of the wrong bytes.
int32_t record_ahead(isam::file_control& index, int16_t ahead, bool forward);

}  // namespace btree
