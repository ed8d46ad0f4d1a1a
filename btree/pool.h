// btree/pool.h - the pool of node buffers: one allocation made when the
// engine starts, holding the slots and their node images; a map of each
// open index file from node to buffer (a hash for what no map holds); and
// the order of use, from which the least recent buffer is taken when a
// node needs one. Node I/O (btree/node.h) reads and writes nodes through
// these buffers.
#pragma once
#include <cstdint>

#include "btree/node.h"
#include "btree/state.h"

namespace btree {

// --- the pool's life (called by the engine's start and stop) -----------
// Makes room for count buffers, each made when first claimed, whose images
// hold nodes of up to max_node_size bytes: index files of any node size up
// to that share the pool. 0, or 10 when memory cannot be had (nothing is
// left allocated then).
[[nodiscard]] int16_t make_buffer_pool(int16_t count, int16_t max_node_size);
void free_buffer_pool();
// Gives back every buffer of the index file whose host block is given (the
// host and all its members) when the file closes. A buffer not yet written
// is written first when the header's update flag is set, and is fatal 206
// when it is clear. 0 or the file error of that write.
[[nodiscard]] int16_t give_back_buffers(isam::file_control& host);

// --- buffers -------------------------------------------------------------
// Frees a buffer for reuse (the least recent one when nb is nullptr),
// writing it first when it is pending; the failure of that write and
// nullptr. Slots never used go first, then emptied buffers, then the least
// recent.
[[nodiscard]] status_and<node_buffer*> claim_buffer(node_buffer* nb);
// Empties the buffer: whatever it held is read from the disk next time.
void forget(node_buffer& nb);
// The buffer made to hold the node at pos of the index with this file
// number; and the buffer made to hold none, its image and place in the
// order of use kept.
void bind_buffer(node_buffer& nb, int32_t pos, int16_t file_number);
void unbind_buffer(node_buffer& nb);

// --- the look-up and the order of use, met at every node access ----------
// They are here, inline, because every access to a node takes them.

// The node number of a position in a file of the map's node size:
// position / node_size, by a multiplication (set_node_size sets it up).
void set_node_size(node_map& m, int16_t node_size);
inline uint32_t node_number(const node_map& m, int32_t pos) {
    return uint32_t((uint64_t(uint32_t(pos)) * m.multiplier) >> m.shift);
}

// The map's place for the node at pos of the index with this file number;
// nullptr where the map has none (no map yet, a node number beyond it).
inline int16_t* map_entry(int32_t pos, int16_t file_number) {
    if (pos <= 0 || uint16_t(file_number) >= uint16_t(isam::max_blocks)) return nullptr;
    const int8_t host = tree.map_host[size_t(file_number)];
    if (host < 0) return nullptr;
    const node_map& m = tree.maps[size_t(host)];
    const uint32_t n = node_number(m, pos);
    return n < uint32_t(m.length) ? &m.slots[n] : nullptr;
}

// The hash bucket of a node, for the buffers the maps do not hold.
inline uint32_t bucket_of(int32_t pos, int16_t file_number) {
    uint32_t h = uint32_t(pos) * 0x9E3779B1u ^ uint32_t(uint16_t(file_number)) * 0x85EBCA77u;
    h ^= h >> 15;
    return h & tree.bucket_mask;
}

node_buffer* find_chained(int32_t pos, int16_t file_number);

// The buffer holding the node at pos of the index with this file number,
// nullptr when none does. The image of a buffer the map names starts on
// its way to the cache at once, beside the buffer's own fields: a search of
// the node that follows reads both, and its halving would otherwise wait
// for one line of the image after the other.
inline node_buffer* find_buffer(int32_t pos, int16_t file_number) {
    if (const int16_t* entry = map_entry(pos, file_number); entry != nullptr && *entry >= 0) {
        const size_t stride = size_t(tree.max_node_size) + size_t(spare_entry_bytes);
        const uint8_t* image = tree.memory + size_t(*entry) * stride;
        for (int32_t at = 0; at < tree.max_node_size; at += 64) __builtin_prefetch(image + at);
        node_buffer& nb = tree.buffers[*entry];
        if (nb.position == pos && nb.file_number == file_number) return &nb;
    }
    return tree.chained > 0 ? find_chained(pos, file_number) : nullptr;
}

// The moves in the order of use, for a buffer not already at that end.
void make_newest(node_buffer& nb);
void make_oldest(node_buffer& nb);

// Makes the buffer the most recently used; demote_buffer makes it the
// next to be taken (for a leaf of a shared file, which is read afresh on
// every use anyway, once the operation that read it no longer needs it).
inline void touch_buffer(node_buffer& nb) {
    if (tree.newest != nb.slot) make_newest(nb);
}

inline void demote_buffer(node_buffer& nb) {
    if (tree.oldest != nb.slot) make_oldest(nb);
}

}  // namespace btree
