// btree/delete.h - removing one key from an index. Only the leaf changes:
// the entry goes (the compression of the entry after it is repaired) and
// the leaf is written back. Leaves are never merged: an emptied leaf stays
// linked, keeps its high key and its place in its parent, and the searches
// step over it.
#pragma once
#include <cstdint>

#include "btree/node.h"

namespace btree {

// Removes key (its last 4 bytes are the position in a duplicates index)
// held for the record at position. 0, or the file error: 54 read-only, 4
// not found, 3 found for another record, or an I/O or lock error.
[[nodiscard]] int16_t delete_key(int16_t file, const uint8_t* key, int32_t position);
[[nodiscard]] int16_t remove_key(isam::file_control& index, const uint8_t* key, int32_t position);
// Takes the buffer's current entry out of the node.
void delete_entry(node_buffer& nb);

}  // namespace btree
