// btree/insert.h - adding a key to an index: the descent that records the
// path, moving right under lock coupling, placing the entry (re-encoding
// its compressed neighbour) and splitting full nodes up to a new root.
//
// A split links the new node into its level before the parent learns of
// it, so a search running meanwhile (here or in another process sharing
// the file) finds every key by moving right. Nodes are written in this
// order: the new node, the split node, the new node's right neighbour,
// then the parent; a new root before the header that names it.
#pragma once
#include <cstdint>

#include "btree/node.h"
#include "btree/search.h"

namespace isam {
struct file_hold;
}

namespace btree {

// Where a full node is split: at the middle, at six sevenths (for
// ascending loads) or at one seventh (descending loads). The numbers are
// those the record layer's callers pass.
constexpr int16_t split_middle = 0;
constexpr int16_t split_ascending = 1;
constexpr int16_t split_descending = 2;

// A node reached on a level, and the place of the key in it; or the
// failure's status and no node.
struct node_search {
    int16_t status = 0;
    node_buffer* node = nullptr;
    search_result at{};
};

// Adds key (key_length bytes; in a duplicates index its last 4 bytes are
// replaced by the record position) for the record at position. 0, or the
// file error: 54 read-only, 28 position 0, 2 already present, or an I/O or
// lock error.
[[nodiscard]] int16_t add_key(int16_t file, const uint8_t* key, int32_t position,
                              int16_t split_mode);

// The internal steps, shared with deletion and the tests.
// From nb (its node lock held) along the level to the node whose range
// holds key, coupling the locks; the lock of the node returned is held,
// none is after a failure.
node_search move_right(const uint8_t* key, isam::file_control& index, node_buffer* nb);
// Places key at the place found in nb (its lock held), splitting nodes up
// the path recorded in tree.path as they overfill, and releases the locks.
// 0 or the file error; a failure leaves the index holding what it held.
// hold, when given, is the index's flock the caller holds for the leaf's
// read and write; it ends before a split.
[[nodiscard]] int16_t insert_and_split(node_buffer* nb, const search_result& at,
                                       isam::file_control& index, const uint8_t* key, int32_t pointer,
                                       int16_t split_mode, isam::file_hold* hold = nullptr);
// 0, -1 (another process made the first root) or a file error.
[[nodiscard]] int16_t new_root(isam::file_control& index, int32_t left_pointer,
                               int32_t right_position, const uint8_t* key);
// Places an entry at the place a search of the node found (at.compare 0:
// after the last entry); the key count is the caller's to change.
void insert_entry(node_buffer& nb, const uint8_t* key, int32_t pointer, const search_result& at);

}  // namespace btree
