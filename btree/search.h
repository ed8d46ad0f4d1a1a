// btree/search.h - key order, the search inside one node, the descent from
// the root to a leaf, and the key-level look-ups and cursor walk of an
// index. No look-up takes a lock: in a shared file every node is read
// fresh and splits made meanwhile by other processes are followed through
// right links.
//
// Every key-level operation takes the index's file number first and
// answers a key_found: the record position stored with the key, or no such
// key, or a failure's status. Out keys receive
// key_length bytes, or a first byte of 0 when nothing is found. The cursor
// (current_node, current_entry) of the index's control block is what
// next_key and previous_key move.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "btree/node.h"
#include "pager/frame.h"

namespace btree {

enum class search_mode : uint8_t { locate, exact, at_least };

// Answers of search_node besides an entry number.
constexpr int16_t beyond_node = -1;   // go to the right sibling
constexpr int16_t no_entry = -2;
constexpr int16_t damaged_node = -3;  // damage met, reported: err::index_damaged

// What a search of one node found, and where the key goes in it: the
// place insert_entry takes. compare 0 with an insertion puts the entry
// after the node's last one.
struct search_result {
    int16_t answer = no_entry;  // entry number, beyond_node or no_entry
    int16_t slot = 0;           // entry found or insertion point
    int16_t compare = 0;        // key vs. the slot's entry; 1 when beyond the node
    int16_t prev_compare = 0;   // key vs. the entry before the slot (> 0) or 0
    int16_t prev_trail = 0;     // T of the entry before the slot
};
// The place behind a node's last entry for an entry that shares no leading
// bytes with it: the first entry of a new node, or one that follows it.
constexpr search_result after_last_entry{
    .answer = no_entry, .slot = 0, .compare = 0, .prev_compare = 0, .prev_trail = 0};

// Where a descent or leaf search ended: the leaf, the place in it, and the
// record position stored with the key found (0 = none), or the failure's
// status and position 0; and whether a node the walk took from the pool
// unread proved out of date (the walk has forgotten those nodes).
struct leaf_search {
    int16_t status = 0;
    int32_t found = 0;
    int32_t leaf = 0;
    search_result at{};
    bool stale = false;
};

// Fatal numbers a descent stops with on a damaged tree, which tell the
// operation that met the damage.
struct descent_faults {
    int16_t inner_not_found;  // an inner node without an entry for the key
    int16_t zero_node;        // a link that names no node
};

// Non-leaf levels a tree may have; the insertion path records one position
// per level.
constexpr int16_t max_inner_levels = 9;
// Non-leaf levels a tree can reach: the root split of a tree with nine
// makes a tenth, and such a tree takes no more keys. A descent through
// more follows child pointers that loop.
constexpr int16_t max_reached_levels = max_inner_levels + 1;

// The inner nodes a descent passed, nodes[1 ... depth] from the root down,
// kept by an insertion to tell each parent of a split (nodes[0] = 0: the
// root has none).
struct descent_path {
    std::array<int32_t, max_inner_levels + 1> nodes{};
    int16_t depth = 0;
};

// compare_keys for the left-to-right types over n bytes.
inline int16_t compare_left_first(const uint8_t* a, const uint8_t* b, int16_t n) {
    int16_t j = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: the lowest differing byte of the two words
        // is the first differing byte of the keys.
        for (; j + 8 <= n; j += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + j, 8);
            std::memcpy(&y, b + j, 8);
            if (x != y) {
                j = int16_t(j + (std::countr_zero(x ^ y) >> 3));
                return int16_t(a[j] > b[j] ? j + 1 : -(j + 1));
            }
        }
    }
    for (; j < n; ++j) {
        if (a[j] != b[j]) return int16_t(a[j] > b[j] ? j + 1 : -(j + 1));
    }
    return 0;
}

// The key types compare_keys orders by (the ignored bit cleared): the
// left-to-right types 0, 4, 8 and 12, and 1.
constexpr bool known_key_type(int16_t type) {
    return (type & ~compression_bits) == compare_left_to_right || type == compare_right_to_left;
}

// 0 when equal, else the sign of a - b over key_length bytes. For the
// left-to-right types (0, 4, 8, 12) the magnitude is 1 + the number of
// leading bytes the keys share; type 1 compares from the last byte and
// gives the difference of the first differing bytes. Other types are
// damage, which search_node meets before it compares (210); a comparison
// of such a type is a broken invariant. Inline, as every step of a search
// takes it.
inline int16_t compare_keys(const uint8_t* a, const uint8_t* b, const isam::file_control& index) {
    const int16_t n = index.header.key_length;
    switch (index.header.key_type & ~key_type_ignored) {
    case compare_left_to_right:
    case compare_left_to_right | leading_compression:
    case compare_left_to_right | trailing_compression:
    case compare_left_to_right | compression_bits: return compare_left_first(a, b, n);
    case compare_right_to_left:
        for (int16_t j = int16_t(n - 1); j >= 0; --j) {
            if (a[j] != b[j]) return int16_t(int16_t(a[j]) - int16_t(b[j]));
        }
        return 0;
    default: isam::fatal_error(isam::fatal::unknown_key_type);
    }
}

// Whether two keys of the index are equal: the same key_length bytes, by
// whatever type the index orders its keys (compared a word at a time).
inline bool same_key(const uint8_t* a, const uint8_t* b, const isam::file_control& index) {
    return compare_left_first(a, b, index.header.key_length) == 0;
}

// The search of one node, for every kind of node. Answers:
//   beyond_node  the key lies beyond what the node may hold (above a leaf's
//                high key, an inner node's last entry, or, at_least, past
//                the last entry of a node with a right sibling): go right;
//   n            exact and locate: the entry equal to key; locate and
//                at_least also the first entry above it;
//   no_entry     no such entry here (an empty node, exact without an equal
//                entry, or a key above every entry of the last node);
//   damaged_node the node or its index's header is damaged (an unknown key
//                type, 210, or search bounds that cross, 207): reported by
//                isam::report_damage, and the caller answers
//                err::index_damaged without using the node.
// Whatever the answer but the last, slot, compare, prev_compare and prev_trail say where
// the key goes in the node, as insert_entry takes them; and the entry
// compared last is the node's current entry afterwards (its key decoded in
// a compressed node), which the insertion and a compressed node's next
// search rely on. Fixed-size entries are halved to three, then scanned; a
// compressed node is scanned from its current entry when the key lies
// beyond it. For an uncompressed node of a left-to-right key type the
// comparison of each step is compare_left_first at the entry's computed
// place, inline.
search_result search_node(node_buffer& nb, const uint8_t* key, search_mode mode);
// The root position (re-reading the header of a shared file), 0 = empty;
// or the read's failure.
[[nodiscard]] status_and<int32_t> root_of(isam::file_control& index);
// From the node at pos down the inner levels to the leaf for key, moving
// right past nodes the key lies beyond; recording the inner nodes passed
// in path when one is given; every node read as reads says, the nodes the
// pool gives unread listed in unread (none without it; unread->stale when
// the walk moved right). The leaf, as read; or the failure and nullptr: a
// read failure, damage, or the doubt of a read_mode::once descent (36).
// A descent through more than max_reached_levels inner levels is damage
// (240); a path deeper than max_inner_levels is error 55.
[[nodiscard]] status_and<node_buffer*> descend(isam::file_control& index, const uint8_t* key,
                                               int32_t pos, const descent_faults& faults,
                                               descent_path* path, read_mode reads,
                                               unread_nodes* unread = nullptr);
static_assert(unread_nodes::room >= max_reached_levels + 1, "a descent's path and its leaf");
// Forgets the nodes a walk took from the pool unread, all but the buffer of
// keep (the node its owner goes on with); every inner node of the index
// when more were taken than listed.
void forget_unread(const unread_nodes& unread, const isam::file_control& index, int32_t keep = 0);
// The descent of an insertion or a deletion to the leaf for key, from the
// root the header names now: the leaf's position, to be read again under
// its lock (moving right from it); 0 for an empty index, or the failure's
// status and 0. Nodes the pool holds whole are used
// unread (read_mode::pooled) and listed, for the caller to forget when its
// move right under the locks shows one out of date; the header and the
// nodes read hold the index's flock once. path as for descend.
struct change_descent {
    int16_t status = 0;
    int32_t leaf = 0;
    unread_nodes unread;
};
change_descent descend_for_change(isam::file_control& index, const uint8_t* key,
                                  const descent_faults& faults, descent_path* path);
// The search from the root to the leaf for key, and along the leaves; the
// key of the entry found to found_key when one is given (key_length bytes).
// A read_mode::once search takes inner nodes from the pool and forgets
// them again when one proved out of date or nothing was found.
leaf_search descend_to_leaf(isam::file_control& index, const uint8_t* key, search_mode mode,
                            read_mode reads, uint8_t* found_key = nullptr);
leaf_search search_leaf(node_buffer* leaf, isam::file_control& index, const uint8_t* key,
                        search_mode mode, read_mode reads, unread_nodes* unread, uint8_t* found_key);

// The inner levels of the tree along its left edge (0: an empty tree or a
// leaf root), counted up to max_reached_levels + 1; or a read's failure.
[[nodiscard]] status_and<int16_t> inner_levels(isam::file_control& index);
// Whether the index takes a new key: 0, or err::tree_too_deep for a tree
// of max_reached_levels inner levels, whose insertion descent cannot
// record its path (or a read error). A split leaves each half of an inner
// node at least half its capacity, two children at the least (but for the
// last node of a level), so a file of fewer than that fanout to the power
// max_reached_levels nodes holds no tree that deep and is not read: with
// 512-byte nodes no file ever does. Should a tree be that deep all the
// same, the insertion's own descent refuses the key with the same error
// and the record layer undoes the change.
[[nodiscard]] int16_t tree_room(int16_t file);

// The answer of a key-level look-up: status 0 and the record position
// stored with the key found, 0 when there is no such key; or the file
// error of a failure and position 0.
struct key_found {
    int16_t status = 0;
    int32_t position = 0;
};

// The exact look-up of key as reads says, and what it met on the way. An
// index without fixed-size entries, or a file opened without sharing, is
// read agreed whatever is asked (reads tells how it was read). A
// read_mode::once search (see btree/node.h for the rule it rests on)
// answers a candidate: a position whose record the caller checks, or none
// (not found, or a doubt), which the caller confirms with an agreed search
// before answering; it retries nothing itself. An agreed search of a
// shared file holds the index's flock once for the whole pass. Either way
// the leaf's buffer of a shared file goes first in the pool's reuse order
// afterwards (it is read afresh next time), and the cursor names the entry
// found.
struct key_search {
    key_found answer;
    read_mode reads = read_mode::agreed;
    // A node taken from the pool unread proved out of date (the walk moved
    // right past it); the search has forgotten what it so took.
    bool stale = false;
};
[[nodiscard]] key_search search_key(int16_t file, const uint8_t* key, read_mode reads);
// search_key agreed: the answer.
[[nodiscard]] key_found find_key(int16_t file, const uint8_t* key);
[[nodiscard]] key_found find_key_ge(int16_t file, const uint8_t* key, uint8_t* out);
[[nodiscard]] key_found find_key_gt(int16_t file, const uint8_t* key, uint8_t* out);
[[nodiscard]] key_found find_key_lt(int16_t file, const uint8_t* key, uint8_t* out);
[[nodiscard]] key_found find_key_le(int16_t file, const uint8_t* key, uint8_t* out);
[[nodiscard]] key_found first_key(int16_t file, uint8_t* out);
[[nodiscard]] key_found last_key(int16_t file, uint8_t* out);
[[nodiscard]] key_found next_key(int16_t file, uint8_t* out);
[[nodiscard]] key_found previous_key(int16_t file, uint8_t* out);

}  // namespace btree
