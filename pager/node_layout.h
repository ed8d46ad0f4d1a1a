// pager/node_layout.h - the numbers an index node's layout rests on, shared
// by the index header (whose capacities bound every node) and the index
// layer that fills the nodes: the node header, the largest key, the key
// type bits, the stored size of a key and the place of a leaf's high key.
// The node's own byte table is with the index layer (btree/node.h).
#pragma once
#include <cstdint>

namespace isam {

// Bytes of the header at the start of every node.
constexpr int16_t node_header_size = 14;
constexpr int16_t max_key_length = 64;
// Bytes of a child or record position in an entry.
constexpr int16_t pointer_size = 4;

// Bits of an index header's key_type. The low two select how keys compare
// (2 and 3 are not supported); bit 0x10 is not this engine's and is
// ignored.
constexpr int16_t key_compare_bits = 0x03;
constexpr int16_t compare_left_to_right = 0;
constexpr int16_t compare_right_to_left = 1;
constexpr int16_t leading_compression = 4;
constexpr int16_t trailing_compression = 8;
constexpr int16_t compression_bits = leading_compression | trailing_compression;
constexpr int16_t key_type_ignored = 0x10;

// Room behind a node image for one more entry of the largest size
// (pointer, lead and trail bytes, the longest key), which an insertion
// places before the node is split.
constexpr int16_t spare_entry_bytes = pointer_size + 2 + max_key_length;

// Largest stored size of a key without its pointer: key_length and one
// byte per compression bit (the lead and the trail byte).
constexpr int32_t stored_key_size(int32_t key_length, int32_t key_type) {
    return key_length + ((key_type & leading_compression) != 0 ? 1 : 0) +
           ((key_type & trailing_compression) != 0 ? 1 : 0);
}

// Offset in a leaf's entry area of its high key, stored_size bytes wide:
// behind room for leaf_max_keys - 1 entries of the largest size (with
// their pointers in a unique index; a duplicates leaf stores none, the
// record position being the key's last bytes). It is also the leaf's byte
// limit, leaf_max_bytes.
constexpr int32_t high_key_offset(int32_t leaf_max_keys, int32_t stored_size, bool duplicates) {
    return duplicates ? (leaf_max_keys - 1) * stored_size
                      : (leaf_max_keys - 1) * (stored_size + pointer_size) + pointer_size;
}

}  // namespace isam
