// btree/pool.h - the pool of node buffers: one allocation made when the
// engine starts, holding the slots and their node images; a hash of the
// buffers by the node they hold; and the order of use, from which the
// least recent buffer is taken when a node needs one. Node I/O
// (btree/node.h) reads and writes nodes through these buffers.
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

// The hash bucket of a node.
inline uint32_t bucket_of(int32_t pos, int16_t file_number) {
    uint32_t h = uint32_t(pos) * 0x9E3779B1u ^ uint32_t(uint16_t(file_number)) * 0x85EBCA77u;
    h ^= h >> 15;
    return h & tree.bucket_mask;
}

// The buffer holding the node at pos of the index with this file number,
// nullptr when none does.
inline node_buffer* find_buffer(int32_t pos, int16_t file_number) {
    if (tree.buckets == nullptr) return nullptr;
    for (int16_t i = tree.buckets[bucket_of(pos, file_number)]; i >= 0; i = tree.buffers[i].chain) {
        node_buffer& nb = tree.buffers[i];
        if (nb.position == pos && nb.file_number == file_number) return &nb;
    }
    return nullptr;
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
