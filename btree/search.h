// btree/search.h - key order, the search inside one node, the descent from
// the root to a leaf, and the key-level look-ups and cursor walk of an
// index. No look-up takes a lock: in a shared file every node is read
// fresh and splits made meanwhile by other processes are followed through
// right links.
//
// Every key-level operation takes the index's file number first, clears
// file_error and returns the record position stored with the key, 0 when
// there is none (or on failure, with file_error set). Out keys receive
// key_length bytes, or a first byte of 0 when nothing is found. The cursor
// (current_node, current_entry) of the index's control block is what
// next_key and previous_key move.
#pragma once
#include <cstdint>

#include "btree/node.h"

namespace btree {

enum class search_mode : uint8_t { locate, exact, at_least };

// Answers of search_node besides an entry number.
constexpr int16_t beyond_node = -1;   // go to the right sibling
constexpr int16_t no_entry = -2;

// 0 when equal, else the sign of a - b over key_length bytes. For the
// left-to-right types (0, 4, 8, 12) the magnitude is 1 + the number of
// leading bytes the keys share; type 1 compares from the last byte and
// gives the difference of the first differing bytes. Other types: fatal 210.
int16_t compare_keys(const uint8_t* a, const uint8_t* b, const isam::file_control& index);

// The entry number for key in the node, beyond_node or no_entry; leaves
// the search state in tree (btree/state.h).
int16_t search_node(node_buffer& nb, const uint8_t* key, search_mode mode);
// The root position (re-reading the header of a shared file), 0 = empty
// or a read failure (file_error set).
int32_t root_of(isam::file_control& index);
int32_t descend_to_leaf(isam::file_control& index, const uint8_t* key, search_mode mode);
int32_t search_leaf(node_buffer* leaf, isam::file_control& index, const uint8_t* key,
                    search_mode mode);

int32_t find_key(int16_t file, const uint8_t* key);
// find_key for a caller that checks the found record's key itself (and
// finds again with find_key when it differs): in a shared file each node is
// read once instead of until two reads agree; a node that fails a check, or
// a key not found, makes it find again with the double read.
int32_t find_key_once(int16_t file, const uint8_t* key);
int32_t find_key_ge(int16_t file, const uint8_t* key, uint8_t* out);
int32_t find_key_gt(int16_t file, const uint8_t* key, uint8_t* out);
int32_t find_key_lt(int16_t file, const uint8_t* key, uint8_t* out);
int32_t find_key_le(int16_t file, const uint8_t* key, uint8_t* out);
int32_t first_key(int16_t file, uint8_t* out);
int32_t last_key(int16_t file, uint8_t* out);
int32_t next_key(int16_t file, uint8_t* out);
int32_t previous_key(int16_t file, uint8_t* out);

}  // namespace btree
