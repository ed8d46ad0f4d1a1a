// btree/node.cpp - reading, writing and allocating nodes through the
// buffer pool, and the primitives that locate and decode entries.
#include "btree/node.h"

#include <cstring>

#include "btree/pool.h"
#include "btree/state.h"
#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"

namespace btree {

tree_state tree;

namespace {

bool shared_file(isam::file_control& index) {
    return isam::opened_shared(isam::host_of(index));
}

}  // namespace

int16_t write_back(node_buffer& nb) {
    isam::file_control& index = isam::engine.files[nb.file_number];
    if (nb.member != index.header.member_number) isam::fatal_error(isam::fatal::write_foreign_member);
    encode_node_header(nb);
    isam::file_control& host = isam::host_of(index);
    if (int16_t rc = isam::write_at(host, nb.position, nb.image, nb.node_size)) {
        forget(nb);
        return rc;
    }
    nb.state = buffer_state::clean;
    if (shared_file(index)) unbind_buffer(nb);
    return 0;
}

namespace {

// Times a node of a shared file is read again when two reads disagree.
constexpr int16_t torn_read_attempts = 100;

}  // namespace

int16_t read_node_image(isam::file_control& host, int32_t pos, uint8_t* image, int16_t node_size,
                        uint8_t* check) {
    const size_t size = size_t(node_size);
    if (int16_t rc = isam::read_at(host, pos, image, node_size)) return rc;
    // A read that held the file's flock cannot have overlapped a write:
    // every writer, ours and the DOS side's, holds it exclusive for the
    // whole transfer. Only a read made without it is read again.
    if (check == nullptr || host.last_read_locked) return 0;
    for (int16_t attempt = 0; attempt < torn_read_attempts; ++attempt) {
        if (int16_t rc = isam::read_at(host, pos, check, node_size)) return rc;
        if (std::memcmp(image, check, size) == 0) return 0;
        std::memcpy(image, check, size);
    }
    return 0;
}

int16_t file_node_size(isam::file_control& index) {
    return isam::host_of(index).node_size;
}

void decode_node_header(node_buffer& nb) {
    nb.right = isam::get_i32(nb.image);
    nb.left = isam::get_i32(nb.image + 4);
    nb.key_count = isam::get_i16(nb.image + 8);
    nb.bytes_used = isam::get_i16(nb.image + 10);
    nb.leaf = nb.image[12];
    nb.member = nb.image[13];
}

void encode_node_header(node_buffer& nb) {
    isam::put_i32(nb.image, nb.right);
    isam::put_i32(nb.image + 4, nb.left);
    isam::put_i16(nb.image + 8, nb.key_count);
    isam::put_i16(nb.image + 10, nb.bytes_used);
    nb.image[12] = nb.leaf;
    nb.image[13] = nb.member;
}

int32_t nodes_in_file(isam::file_control& index) {
    const isam::file_control& host = isam::host_of(index);
    const int32_t size = host.node_size > 0 ? int32_t(host.node_size) : 1;
    const int32_t end = host.header.logical_end;
    return (end > 0 ? end / size : 0) + 1;
}

namespace {}  // namespace

walk_guard::walk_guard(isam::file_control& i, read_mode m)
    : index(i), mode(m), limit(nodes_in_file(i)) {}

int16_t walk_guard::exhausted(int32_t pos) {
    if (mode == read_mode::once) return isam::err::read_failed;  // links from a torn read, perhaps
    if (shared_file(index) && isam::read_header(isam::host_of(index)) == 0) {
        limit = nodes_in_file(index);
        if (taken <= limit) return 0;
    }
    return isam::report_damage(isam::fatal::insert_too_deep, index.file_number, pos);
}

void take_index_shape(node_buffer& nb, isam::file_control& index) {
    nb.key_length = index.header.key_length;
    nb.compression = int16_t(index.header.key_type & compression_bits);
    nb.node_size = file_node_size(index);
}

void set_node_sort(node_buffer& nb, const isam::file_control& index, bool leaf) {
    nb.leaf = leaf ? 1 : 0;
    nb.kind = entry_kind_of(leaf, index.header.duplicates != 0);
    if (leaf) {
        nb.capacity = int16_t(index.header.leaf_max_keys);
        nb.byte_limit = int16_t(index.header.leaf_max_bytes);
    } else {
        nb.capacity = int16_t(index.header.inner_max_keys);
        nb.byte_limit = int16_t(index.header.inner_max_bytes);
    }
}

namespace {

// Nodes lie behind the headers of the file; a position inside them (from
// a damaged link or root) would read, and then write, the headers.
bool inside_headers(isam::file_control& index, int32_t pos) {
    const isam::file_control& host = isam::host_of(index);
    return pos < isam::index_header_region(uint16_t(host.node_size), host.header.member_count);
}

}  // namespace

namespace {

// A node that fails a check in a read_mode::once walk: forgotten, and the
// walk stops with a doubt; its caller finds again agreed, which stops on
// real damage.
int16_t doubtful_node(node_buffer& nb) {
    forget(nb);
    return isam::err::read_failed;
}

// The entries of a compressed node, walked as decode_entry walks them: 0
// when each entry's lead and trail bytes stay within its key and each
// entry within the bytes used, else the check that failed. Every later
// decoding of the node then stays inside it, so that damage on the disk
// is met here, where it can be answered, and never half way through a
// search or a change.
int16_t check_compressed_entries(const node_buffer& nb) {
    const int16_t ptr = pointer_bytes(nb);
    const int16_t k = encoded_length(nb);
    const int16_t plain = plain_position_bytes(nb);
    const bool lead = (nb.compression & leading_compression) != 0;
    const bool trail = (nb.compression & trailing_compression) != 0;
    int32_t offset = 0;
    for (int16_t n = 1; n <= nb.key_count; ++n) {
        const uint8_t* p = nb.entries + offset;
        int32_t len = ptr;
        const int16_t L = lead ? p[len++] : 0;
        const int16_t T = trail ? p[len++] : 0;
        if (L + T > k) return isam::fatal::compression_overflow;
        len += k - L - T + plain;
        if (offset + len > nb.bytes_used) return isam::fatal::compression_overflow;
        offset += len;
    }
    return 0;
}

}  // namespace

int16_t read_node(node_buffer& nb, int32_t pos, isam::file_control& index, read_mode mode) {
    // A single read needs every entry bounded by the checks below, which
    // holds for fixed-size entries only.
    const bool once = mode == read_mode::once && (index.header.key_type & compression_bits) == 0;
    if (inside_headers(index, pos)) {
        if (once) return doubtful_node(nb);
        return isam::report_damage(isam::fatal::node_zero_requested, index.file_number, pos);
    }
    bind_buffer(nb, pos, index.file_number);
    nb.state = buffer_state::clean;
    take_index_shape(nb, index);
    clear_cursor(nb);
    touch_buffer(nb);
    isam::file_control& host = isam::host_of(index);
    const bool agreed = shared_file(index) && !once && mode != read_mode::locked;
    // A single read takes no flock: what it gives is checked (read_mode::once).
    const int16_t read = once ? isam::read_at_unheld(host, pos, nb.image, nb.node_size)
                              : read_node_image(host, pos, nb.image, nb.node_size,
                                                agreed ? tree.check_image : nullptr);
    if (int16_t rc = read) {
        if (once) return doubtful_node(nb);
        forget(nb);   // never to be taken for the node afterwards
        return rc;
    }
    // Whole as read: a node of an unshared file, one read under the flock
    // or the node's lock, or two reads that agreed.
    nb.sound = !shared_file(index) || host.last_read_locked || agreed || mode == read_mode::locked;
    decode_node_header(nb);
    if (nb.member != index.header.member_number) {
        if (once) return doubtful_node(nb);
        forget(nb);
        return isam::report_damage(isam::fatal::read_foreign_member, index.file_number, pos);
    }
    set_node_sort(nb, index, nb.leaf != 0);
    // Entries are read only inside the entry area: a count or a size that
    // would reach past it is damage, stopped here rather than read (fixed-
    // size entries fill exactly the bytes used). So is
    // a negative count, and an inner node without entries: every inner
    // node is written with at least one, and its last names its last child.
    const int32_t area = nb.node_size - node_header_size;
    const int32_t fixed = fixed_entry_size(nb);
    if (nb.bytes_used < 0 || nb.bytes_used > area || nb.key_count < (nb.leaf != 0 ? 0 : 1) ||
        (nb.compression == 0 && int32_t(nb.key_count) * fixed != nb.bytes_used)) {
        if (once) return doubtful_node(nb);
        forget(nb);
        return isam::report_damage(isam::fatal::entry_out_of_range, index.file_number, pos);
    }
    if (nb.compression != 0) {
        if (const int16_t check = check_compressed_entries(nb)) {
            forget(nb);
            return isam::report_damage(check, index.file_number, pos);
        }
    }
    return 0;
}

namespace {

// In a read_mode::once find an inner node of a shared file that the pool
// already holds is used as it stands, without reading it (whole or not: the
// find's check catches a torn one, read_mode::once); in a read_mode::pooled
// descent any node the pool holds whole, inner or leaf. This rests on two
// invariants of the tree, which every writer keeps: nodes are never freed
// or moved (a position, once a node of a level, is that level's node for
// good, a leaf stays a leaf), and a split keeps the lower part of a node
// where it is and moves the upper part to a new node on its right, linked
// into its level before its parent learns of it. So an out-of-date inner
// node still leads to the node that holds the key or to one left of it on
// the same level, and the search follows right links from there. A once
// find always reads its leaf; a pooled descent takes only the leaf's
// position, which its caller reads again under the leaf's lock and moves
// right from. A move to the right shows that a node passed on the way was
// out of date; the walk's owner then forgets the nodes it took this way
// (forget_unread), and a torn inner node kept in the pool is read afresh
// by the agreed find that follows it, which reads every node of its path.
bool reusable(const node_buffer& nb, read_mode mode) {
    if (nb.state != buffer_state::clean) return false;
    if (mode == read_mode::pooled) return nb.sound;
    return mode == read_mode::once && nb.leaf == 0;
}

}  // namespace

status_and<node_buffer*> get_node(int32_t pos, isam::file_control& index, read_mode mode,
                                  unread_nodes* unread) {
    if (pos == 0) return {isam::report_damage(isam::fatal::node_zero_requested, index.file_number, pos)};
    if (node_buffer* nb = find_buffer(pos, index.file_number)) {
        if (nb->state == buffer_state::pending) isam::fatal_error(isam::fatal::node_being_written);
        if (shared_file(index)) {
            if (unread == nullptr || !reusable(*nb, mode)) {
                if (int16_t rc = read_node(*nb, pos, index, mode)) return {rc};
                return {0, nb};
            }
            unread->note(pos);
        }
        touch_buffer(*nb);
        return {0, nb};
    }
    const auto [claimed, victim] = claim_buffer(nullptr);
    if (claimed != 0) return {claimed};
    if (int16_t rc = read_node(*victim, pos, index, mode)) return {rc};
    return {0, victim};
}

int16_t write_node(node_buffer& nb, int16_t key_count) {
    if (key_count < 0) isam::fatal_error(isam::fatal::write_negative_key_count);
    touch_buffer(nb);
    nb.state = buffer_state::pending;
    nb.key_count = key_count;
    return write_back(nb);
}

status_and<node_buffer*> new_node(isam::file_control& index, int32_t& pos, bool first_root,
                                  bool header_locked) {
    pos = 0;
    isam::file_control& host = isam::host_of(index);
    auto give_up = [&](int16_t rc) -> status_and<node_buffer*> {
        if (!header_locked) isam::release_node_lock(index, 0);
        return {rc};
    };
    if (!header_locked) {
        if (int16_t rc = isam::lock_node(index, 0)) return {rc};
        if (int16_t rc = isam::read_header(host)) return give_up(rc);
        if (first_root && index.header.root_position != 0)
            return give_up(isam::err::root_made_elsewhere);
    }
    const auto [grown, p] = isam::extend_file(host, uint16_t(host.node_size));
    if (grown != 0) return give_up(grown);
    if (inside_headers(index, p))
        return give_up(isam::report_damage(isam::fatal::node_zero_requested, index.file_number, p));
    if (int16_t rc = isam::write_header(host)) return give_up(rc);
    const auto [claimed, nb] = claim_buffer(nullptr);
    if (claimed != 0) return give_up(claimed);
    if (!first_root && !header_locked) {
        if (int16_t rc = isam::unlock_node(index, 0)) return {rc};
    }
    pos = p;
    bind_buffer(*nb, p, index.file_number);
    take_index_shape(*nb, index);
    clear_cursor(*nb);
    std::memset(nb->image, 0, size_t(nb->node_size) + size_t(spare_entry_bytes));
    nb->bytes_used = 0;
    nb->key_count = 0;
    nb->right = 0;
    nb->left = 0;
    nb->leaf = 0;
    nb->member = uint8_t(index.header.member_number);
    nb->state = buffer_state::pending;
    touch_buffer(*nb);
    return {0, nb};
}

// The checks below hold for every node this process holds: a node read
// from the disk has had its entries checked (read_node), and the engine's
// own changes keep them. One that fails is a broken invariant.
uint8_t* decode_entry(node_buffer& nb, int16_t n) {
    if (n < 1 || n > nb.key_count + 1) isam::fatal_error(isam::fatal::entry_out_of_range);
    const int16_t ptr = pointer_bytes(nb);
    uint8_t* key = nb.decoded.data() + ptr;
    if (n == nb.current_number) return key;
    int16_t steps;
    if (nb.current_number > 0 && nb.current_number < n) {
        steps = int16_t(n - nb.current_number);
    } else {
        clear_cursor(nb);
        steps = n;
    }
    const int16_t k = encoded_length(nb);
    const bool lead = (nb.compression & leading_compression) != 0;
    const bool trail = (nb.compression & trailing_compression) != 0;
    while (steps-- > 0) {
        ++nb.current_number;
        nb.current_offset = int16_t(nb.current_offset + nb.current_length);
        const uint8_t* p = nb.entries + nb.current_offset;
        int16_t len = 0;
        if (ptr != 0) {
            std::memcpy(nb.decoded.data(), p, 4);
            len = 4;
        }
        int16_t L = 0, T = 0;
        if (lead) L = p[len++];
        if (trail) {
            T = p[len++];
            nb.current_trail = T;
        }
        if (L + T > k) isam::fatal_error(isam::fatal::compression_overflow);
        const int16_t stored = int16_t(k - L - T);
        if (nb.current_offset + len + stored + plain_position_bytes(nb) > nb.bytes_used)
            isam::fatal_error(isam::fatal::compression_overflow);
        std::memcpy(key + L, p + len, size_t(stored));
        len = int16_t(len + stored);
        std::memset(key + k - T, fill_char, size_t(T));
        if (plain_position_bytes(nb) != 0) {
            std::memcpy(key + k, p + len, size_t(pointer_size));
            len = int16_t(len + pointer_size);
        }
        nb.current_length = len;
    }
    return key;
}

int32_t child_pointer(node_buffer& nb, int16_t n) {
    if (nb.kind == entry_kind::duplicates_leaf) isam::fatal_error(isam::fatal::no_child_pointer);
    return isam::get_i32(locate_entry(nb, n) - pointer_size);
}

int32_t record_position(node_buffer& nb, int16_t n) {
    const uint8_t* key = locate_entry(nb, n);
    if (nb.kind != entry_kind::duplicates_leaf) return isam::get_i32(key - pointer_size);
    return isam::get_be32(key + nb.key_length - pointer_size);
}

uint8_t* high_key_slot(node_buffer& nb) {
    return nb.entries + high_key_offset(nb.capacity, stored_key_size(nb.key_length, nb.compression),
                                        nb.kind == entry_kind::duplicates_leaf);
}

void shift_tail_up(node_buffer& nb, int16_t width, int16_t offset) {
    if (nb.bytes_used > offset)
        std::memmove(nb.entries + offset + width, nb.entries + offset, size_t(nb.bytes_used - offset));
}

void shift_tail_down(node_buffer& nb, int16_t width, int16_t offset) {
    if (nb.bytes_used > offset)
        std::memmove(nb.entries + offset - width, nb.entries + offset, size_t(nb.bytes_used - offset));
}

}  // namespace btree
