// btree/node.h - index nodes: their layout on disk, the encoding of their
// entries, and the buffers through which every node is read and written
// (held in the pool, btree/pool.h). Search, insertion and deletion reach
// nodes only through the routines declared here.
//
// An index file holds one index and up to 31 further indexes (members);
// all share the file, its node size and its space. Each node names the
// member it belongs to. The layout is shared with the BBS byte for byte.
//
// A node on disk, node_size bytes, integers little-endian:
//   offset size  field
//      0    4    right sibling, 0 = none
//      4    4    left sibling (leaves only; always 0 in inner nodes)
//      8    2    key count, signed
//     10    2    bytes used in the entry area
//     12    1    leaf flag: 1 leaf, 0 inner node
//     13    1    member number of the index that owns the node
//     14    -    entry area
//
// Entry kinds (fixed by the leaf flag and the index's duplicates byte):
//   1  unique index, leaf and inner: 4-byte pointer (little-endian; the
//      record position in a leaf, the child node above), then the key
//      encoded over all key_length bytes
//   0  duplicates leaf: the first key_length - 4 key bytes encoded, then
//      the last 4 key bytes (the record position, most significant byte
//      first) stored plainly
//   3  duplicates inner: 4-byte child position (little-endian), then as 0
// Call k the number of encoded bytes (key_length for kind 1, else
// key_length - 4).
//
// Key encoding. Uncompressed (key_type bits 2 and 3 clear): the k bytes as
// they are; every entry has the same size. Compressed, in this order:
//   L  lead byte (bit 2, leading compression): the first L bytes equal
//      those of the previous entry of the same node and are not stored;
//      the first entry of a node has L = 0
//   T  trail byte (bit 3, trailing compression): the last T of the k bytes
//      are fill_char (space) and are not stored
//   the remaining k - L - T bytes
// L + T never exceeds k.
//
// A leaf keeps its high key (the largest key it may ever hold),
// uncompressed, at offset leaf_max_bytes of the entry area; the rightmost
// leaf's high key is key_length bytes 0xFF. An inner node's last entry
// plays that part; the rightmost inner node of each level ends with the
// all-0xFF key.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "pager/errors.h"
#include "pager/node_layout.h"

namespace isam {
struct file_control;
}

namespace btree {

// The layout numbers the index header's capacities share (pager/node_layout.h).
using isam::compare_left_to_right;
using isam::compare_right_to_left;
using isam::compression_bits;
using isam::high_key_offset;
using isam::key_compare_bits;
using isam::key_type_ignored;
using isam::leading_compression;
using isam::max_key_length;
using isam::node_header_size;
using isam::pointer_size;
using isam::spare_entry_bytes;
using isam::status_and;
using isam::stored_key_size;
using isam::trailing_compression;

constexpr uint8_t fill_char = 0x20;
constexpr int16_t decoded_entry_size = pointer_size + max_key_length;

// Entry kinds, numbered as in the table above.
enum class entry_kind : uint8_t { duplicates_leaf = 0, unique = 1, duplicates_inner = 3 };
constexpr entry_kind entry_kind_of(bool leaf, bool duplicates) {
    if (!duplicates) return entry_kind::unique;
    return leaf ? entry_kind::duplicates_leaf : entry_kind::duplicates_inner;
}

enum class buffer_state : uint8_t { clean, pending };

// One slot of the pool. The current-entry fields form a cursor inside the
// buffer: decoding and locating move it, insertion and deletion keep it
// valid, reading a node clears it.
struct node_buffer {
    int32_t position = -1;          // node held; 0 or -1 = none
    int16_t file_number = -1;       // index (member) owning it; -1 = empty
    // The pool's own links: the slot, the next buffer of the same hash
    // bucket (for a buffer no map holds), and the neighbours in the order
    // of use (-1 = none).
    int16_t slot = 0;
    int16_t chain = -1;
    int16_t newer = -1;
    int16_t older = -1;
    int16_t key_length = 0;
    // Bytes of the node on disk: its index file's node size, which may be
    // below the engine's. Every transfer of the node moves exactly these.
    int16_t node_size = 0;
    int16_t capacity = 0;           // leaf_max_keys or inner_max_keys
    int16_t byte_limit = 0;         // leaf_max_bytes or inner_max_bytes
    int16_t compression = 0;        // key_type & 0x0C
    int16_t current_offset = 0;     // of the current entry in the entry area
    int16_t current_length = 0;     // bytes of the current entry
    buffer_state state = buffer_state::clean;
    uint8_t* entries = nullptr;     // image + node_header_size
    // Room for the engine's largest node plus spare_entry_bytes, whatever
    // the size of the node it holds now.
    uint8_t* image = nullptr;
    entry_kind kind = entry_kind::unique;
    int16_t current_number = 0;     // 0 = no current entry
    int16_t current_trail = 0;      // T of the current entry, as decoded
    // The decoded header; authoritative while the node is in the buffer.
    // (Before the decoded entry, so that a search of the node finds all it
    // reads of the buffer in its first cache lines.)
    int32_t right = 0;
    int32_t left = 0;
    int16_t key_count = 0;
    int16_t bytes_used = 0;
    uint8_t leaf = 0;
    uint8_t member = 0;
    // The image is whole: not a single read of a shared file made without
    // the file's flock, which may have overlapped a write.
    bool sound = false;
    // The current entry expanded: its pointer (kinds 1 and 3), then its key.
    std::array<uint8_t, decoded_entry_size> decoded{};
};


// The node size of an index file (its first index's, fixed at open); its
// members' nodes are of that size too.
int16_t file_node_size(isam::file_control& index);
// Gives a buffer the key length, compression and node size of index.
void take_index_shape(node_buffer& nb, isam::file_control& index);

// --- entry sizes ---------------------------------------------------------
// Encoded bytes of a key of a node: key_length, less the record position
// stored plainly at the end of a duplicates entry.
inline int16_t encoded_length(const node_buffer& nb) {
    return int16_t(nb.kind == entry_kind::unique ? nb.key_length : nb.key_length - pointer_size);
}
// Bytes of the pointer in front of an entry's key, and of the record
// position stored plainly behind it.
inline int16_t pointer_bytes(const node_buffer& nb) {
    return nb.kind == entry_kind::duplicates_leaf ? 0 : pointer_size;
}
inline int16_t plain_position_bytes(const node_buffer& nb) {
    return nb.kind == entry_kind::unique ? 0 : pointer_size;
}
// Bytes of every entry of an uncompressed node.
inline int16_t fixed_entry_size(const node_buffer& nb) {
    return int16_t(pointer_bytes(nb) + nb.key_length);
}

// --- buffers ---------------------------------------------------------------
// How a node of a shared file is read; the caller chooses by what it holds
// and what it checks afterwards. A node of an unshared file is read once in
// every mode: no other process writes it. Searches take no locks, and the
// file system does not keep a read from overlapping another process's
// write of the same node, which can then deliver part of the old node and
// part of the new.
enum class read_mode : uint8_t {
    // Read until two reads in a row agree: a writer may be half way through
    // the node, and a write in progress makes two reads differ. Every walk
    // that acts on what it reads without checking it afterwards.
    agreed,
    // Read once without the file's flock (isam::read_at_unheld), by an
    // exact find whose caller checks what it finds: the record, read whole
    // under the data file's flock, must carry the key, and anything else
    // (no position, a record that cannot be read or does not carry the key)
    // sends the find round again agreed, which answers (search_key,
    // isam::find_record: the only level that retries a find). Only for
    // fixed-size entries, which the header checks bound. A node that fails
    // a check, a walk that looks damaged and a read that fails are a doubt
    // there, never damage: the walk stops with no position. Inner nodes the
    // pool holds are used unread, whole or not (get_node).
    //   The rule it rests on. A read without the flock may come back part
    // old, part new while another process writes the node (or the header's
    // root). Such an image fails a check of the node (a doubt); or leads to
    // a leaf without the key (not found); or gives the key with a position
    // that is not its record's (an entry put together across the tear),
    // and the record read there does not carry the key: keys are unique in
    // a unique index, and a duplicates index's key ends in the record's own
    // position. Each of these is found again agreed. A record that carries
    // the key is the right answer whatever the index's bytes were, and a
    // walk over torn links stays bounded: every entry lies inside its node
    // by the checks, a descent stops after max_reached_levels, a walk after
    // as many nodes as the file held at the last whole read of its header.
    once,
    // Under the node's lock, which the caller holds: no process that keeps
    // the locks can be writing the node, so it is read once.
    locked,
    // The descents of insertion and deletion: every node the pool holds
    // whole (read agreed, under the flock or under a lock) is used unread,
    // any other read as agreed. The leaf reached gives only its position,
    // which the caller reads again under the leaf's lock and moves right
    // from (see get_node for why an out-of-date node still leads the right
    // way).
    pooled,
};

// The nodes one walk used as the pool held them, without reading them
// (read_mode::once and pooled), in the order met: the walk's own list, and
// its owner's to forget (btree/search.h, forget_unread) when one of them
// proved out of date, so that the next walk reads them afresh.
struct unread_nodes {
    static constexpr int16_t room = 11;  // a descent's deepest path and its leaf
    std::array<int32_t, room> positions{};
    int16_t count = 0;
    // The walk moved right past a node, which a split made since one of
    // these nodes was read explains; also set when more were used than
    // listed, so that all are forgotten.
    bool stale = false;
    void note(int32_t pos) {
        if (count < room) {
            positions[std::size_t(count++)] = pos;
        } else {
            stale = true;
        }
    }
};

// The node at pos in a buffer, read as mode says when the file is shared;
// or the failure and nullptr: an I/O error, a damaged node (answered by
// isam::report_damage: error 53, or the application's fatal stop), or the
// doubt of a read_mode::once walk (error 36, as a failed read).
// With unread given, a read_mode::once or pooled walk takes a node the pool
// holds without reading it (as the mode allows) and lists it there; without,
// every node of a shared file is read.
[[nodiscard]] status_and<node_buffer*> get_node(int32_t pos, isam::file_control& index, read_mode mode,
                                                unread_nodes* unread = nullptr);
[[nodiscard]] int16_t read_node(node_buffer& nb, int32_t pos, isam::file_control& index, read_mode mode);
// Reads the node_size bytes of the node at pos of the index file host into
// image. Given room for a second read (check), the node is read until two
// reads in a row agree (read_mode::agreed); without, it is read once. 0 or
// the file error.
[[nodiscard]] int16_t read_node_image(isam::file_control& host, int32_t pos, uint8_t* image,
                                      int16_t node_size, uint8_t* check);
// Stores the key count and writes the node through at once.
[[nodiscard]] int16_t write_node(node_buffer& nb, int16_t key_count);
// Writes the buffer's node through and marks it clean; in a shared file the
// buffer is then unbound, so the next access reads the disk. A failed
// write forgets the buffer too: its image holds a change the disk does not,
// and the operation that made it has failed, so the next access must see
// the disk's node, not this image (nor write it back later). 0 or the
// file error.
[[nodiscard]] int16_t write_back(node_buffer& nb);
// A new empty node at the end of the file, pending, not yet linked. The
// index header is locked while the file is extended; with first_root set it
// stays locked for the caller (err::root_made_elsewhere, -1, and nullptr
// when another process made the first root meanwhile). With header_locked
// the caller already holds the header lock and has re-read the header, and
// keeps the lock. On a failure its number and nullptr (the lock taken here
// released).
[[nodiscard]] status_and<node_buffer*> new_node(isam::file_control& index, int32_t& pos, bool first_root,
                                                bool header_locked = false);

// Counts the nodes one walk (a descent, a move along a level) meets. A
// walk never meets more nodes than the file holds; one that does follows
// links that loop, which is a damaged index (check 240, reported by
// isam::report_damage with pos, the node the walk would go to next). In a
// shared file the count is checked again against a fresh header first, as
// the file may have grown meanwhile. step answers 0 while the walk may go
// on, else why it must stop: damage (53), or the doubt of a
// read_mode::once walk, whose links may come from a torn read (36, as a
// failed read).
struct walk_guard {
    walk_guard(isam::file_control& index, read_mode mode);
    [[nodiscard]] int16_t step(int32_t pos) { return ++taken <= limit ? int16_t(0) : exhausted(pos); }
    int16_t exhausted(int32_t pos);
    isam::file_control& index;
    read_mode mode;
    int32_t taken = 0;
    int32_t limit = 0;
};

// Sets capacity, byte limit and kind for a leaf or an inner node of index.
void set_node_sort(node_buffer& nb, const isam::file_control& index, bool leaf);

// --- entries ---------------------------------------------------------------
// Makes entry n current; the key bytes after its pointer (in the image for
// an uncompressed node, in the decoded entry for a compressed one). Inline,
// as every comparison of a search takes it.
uint8_t* decode_entry(node_buffer& nb, int16_t n);
inline uint8_t* locate_entry(node_buffer& nb, int16_t n) {
    if (nb.compression != 0) return decode_entry(nb, n);
    const int16_t len = fixed_entry_size(nb);
    nb.current_number = n;
    nb.current_length = len;
    nb.current_offset = int16_t((n - 1) * len);
    return nb.entries + nb.current_offset + pointer_bytes(nb);
}
int32_t child_pointer(node_buffer& nb, int16_t n);
// Nodes the index's file holds by its header (the header region counts as one).
int32_t nodes_in_file(isam::file_control& index);
int32_t record_position(node_buffer& nb, int16_t n);
uint8_t* high_key_slot(node_buffer& nb);
// Move entry-area bytes [offset, bytes_used) up or down by width. The
// bytes-used count is the caller's to change.
void shift_tail_up(node_buffer& nb, int16_t width, int16_t offset);
void shift_tail_down(node_buffer& nb, int16_t width, int16_t offset);
inline void clear_cursor(node_buffer& nb) {
    nb.current_number = 0;
    nb.current_offset = 0;
    nb.current_length = 0;
}

// Header fields of a node image.
void decode_node_header(node_buffer& nb);
void encode_node_header(node_buffer& nb);

}  // namespace btree
