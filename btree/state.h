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
#include "pager/frame.h"

namespace btree {

using key_bytes = std::array<uint8_t, max_key_length>;

// The buffers of one open index file by node number (the node's position
// divided by the file's node size), shared by the file's members: a node
// names its member, and a buffer the member it was read for. Grown as the
// file grows, never beyond the nodes its header counts (plus room for
// growth); freed when the file closes.
struct node_map {
    int16_t* slots = nullptr;  // the buffer holding each node, -1 = none
    int32_t length = 0;        // node numbers covered
    // The file's node size while the map is in use (0: not yet), and its
    // division as a multiplication: number = position * multiplier >> shift,
    // exact for every position of a file (below 2^31).
    int16_t node_size = 0;
    uint8_t shift = 0;
    uint64_t multiplier = 0;
};

constexpr std::array<int8_t, isam::max_blocks> no_map_hosts() {
    std::array<int8_t, isam::max_blocks> hosts{};
    hosts.fill(-1);
    return hosts;
}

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
    // Buffers by the node they hold: the map of each open index file (by
    // the host's file number), and which host's map a file number's
    // buffers are in (-1: none yet). A buffer the map cannot hold (its
    // position off the file's nodes or beyond its end, another buffer in
    // the node's place, no memory to grow the map) is in a hash chain
    // instead: heads of the chains (-1 = none), bucket_mask + 1 of them,
    // and the number of buffers in them. Then the order of use, both ends.
    std::array<node_map, isam::max_blocks> maps{};
    std::array<int8_t, isam::max_blocks> map_host = no_map_hosts();
    int16_t* buckets = nullptr;
    uint32_t bucket_mask = 0;
    int16_t chained = 0;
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
