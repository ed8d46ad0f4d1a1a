// btree/state.h - the index subsystem's one state record: the node buffer
// pool and the work areas of one key operation. What a find met on its way
// is its own (btree/search.h), never kept here.
// Everything is fixed-size; the pool is allocated once when the engine
// starts and freed when it stops.
#pragma once
#include <array>
#include <cstdint>

#include "btree/node.h"
#include "btree/search.h"

namespace btree {

using key_bytes = std::array<uint8_t, max_key_length>;

struct tree_state {
    // The pool.
    // Slots are made as they are first needed, buffer_count of buffer_limit
    // so far: a large pool costs memory only for the nodes it has held.
    node_buffer* buffers = nullptr;
    int16_t buffer_count = 0;
    int16_t buffer_limit = 0;
    // Room of each image without the spare: the largest node size a file
    // may have. A buffer's own node_size says how much of it its node uses.
    int16_t max_node_size = 0;
    uint8_t* memory = nullptr;      // every image, one allocation
    // Buffers by the node they hold: heads of the hash chains (-1 = none),
    // bucket_mask + 1 of them; and the order of use, both ends.
    int16_t* buckets = nullptr;
    uint32_t bucket_mask = 0;
    int16_t newest = -1;
    int16_t oldest = -1;
    // A leaf's image from before an insertion that splits it, to put the
    // leaf back when the split cannot be completed (one image, with the pool).
    uint8_t* saved_image = nullptr;
    // Room for a second read of a node of a shared file (see read_node).
    uint8_t* check_image = nullptr;

    // Work areas of one insertion or deletion.
    key_bytes work_key{};
    descent_path path;
    key_bytes separator{};
    key_bytes saved_high_key{};
    int32_t last_new_node = 0;

    // Key assembly: the new and the old key of one record.
    key_bytes new_key{};
    key_bytes old_key{};
};

extern tree_state tree;

// A fresh process's index state: the pool freed, every field as new.
void reset_tree();

}  // namespace btree
