// btree/insert.cpp - key insertion and node splitting.
#include "btree/insert.h"

#include <algorithm>
#include <cstring>

#include "btree/delete.h"
#include "btree/search.h"
#include "btree/state.h"
#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"
#include "platform/files.h"

namespace btree {

namespace {

// new_root's answer when the node it was to put under a new root is no
// longer the root: another process has grown the tree meanwhile.
constexpr int16_t not_the_root = -2;
// How often a split whose level has no parent yet (another process is
// installing the new root) looks again before giving up with error 50.
constexpr int32_t parent_wait_attempts = 3002;

// Releases a lock after a failure, keeping the failure's error number.
int16_t release_after_failure(isam::file_control& index, int32_t pos) {
    const int16_t rc = isam::file_error;
    (void)isam::unlock_node(index, pos);
    isam::file_error = rc;
    return rc;
}

// Descends from the root to the leaf for key, recording the inner nodes
// passed in insert_path[1 ...] and their number in depth. The leaf's
// position, or 0 after a read failure.
int32_t descend_recording(isam::file_control& index, const uint8_t* key, int32_t pos) {
    tree.depth = 0;
    tree.insert_path[0] = 0;
    walk_guard walk(index);
    for (;;) {
        walk.step();
        node_buffer* nb = get_node(pos, index);
        if (nb == nullptr) return 0;
        if (nb->leaf != 0) return pos;
        const int16_t r = search_node(*nb, key, search_mode::locate);
        if (r == beyond_node) {
            pos = nb->right;
        } else if (r == no_entry) {
            isam::fatal_error(isam::fatal::insert_inner_not_found);
        } else {
            if (++tree.depth > max_inner_levels) isam::fatal_error(isam::fatal::insert_too_deep);
            tree.insert_path[size_t(tree.depth)] = pos;
            pos = child_pointer(*nb, r);
        }
        if (pos == 0) isam::fatal_error(isam::fatal::insert_zero_node);
    }
}

// After a split of a node of the given height (0 = leaf) found no parent
// on its recorded path although it is no longer the root: descends again
// from the current root and points insert_path at the nodes above that
// height. 0, or a file error.
int16_t find_parent_path(isam::file_control& index, const uint8_t* key, int16_t height) {
    for (int32_t attempt = 0; attempt < parent_wait_attempts; ++attempt) {
        const int32_t root = root_of(index);
        if (root == 0) return isam::file_error != 0 ? isam::file_error : isam::set_file_error(isam::err::node_locked);
        if (descend_recording(index, key, root) == 0) return isam::file_error;
        if (tree.depth > height) {
            tree.depth = int16_t(tree.depth - height);
            return 0;
        }
        // The level above is still being made by another process.
        platform::files->lock_pause();
    }
    return isam::set_file_error(isam::err::node_locked);
}

// Writes a saved image back as the node at pos, through a buffer of its
// own (any buffer still holding the node is forgotten first).
int16_t restore_node(isam::file_control& index, int32_t pos, const uint8_t* image) {
    if (node_buffer* b = find_buffer(pos, index.file_number)) forget(*b);
    node_buffer* nb = claim_buffer(nullptr);
    if (nb == nullptr) return isam::file_error;
    bind_buffer(*nb, pos, index.file_number);
    take_index_shape(*nb, index);
    clear_cursor(*nb);
    std::memcpy(nb->image, image, size_t(nb->node_size));
    decode_node_header(*nb);
    set_node_sort(*nb, index, nb->leaf != 0);
    return write_node(*nb, nb->key_count);
}

}  // namespace

void insert_entry(node_buffer& nb, const uint8_t* key, int32_t pointer) {
    if (tree.slot_compare > 0 || tree.prev_compare < 0) isam::fatal_error(isam::fatal::insert_out_of_order);
    const int16_t k = encoded_length(nb);
    const int16_t ptr = pointer_bytes(nb);
    const bool lead = (nb.compression & leading_compression) != 0;
    const bool trail = (nb.compression & trailing_compression) != 0;
    const int16_t plain = nb.kind == 1 ? 0 : 4;

    int16_t T = 0;
    if (trail) {
        while (T < k && key[k - 1 - T] == fill_char) ++T;
    }
    int16_t L = 0;
    if (lead) {
        L = int16_t(std::clamp<int>(tree.prev_compare - 1, 0, k - T));
        if (trail) L = int16_t(std::min<int>(L, k - tree.prev_trail));
    }
    const int16_t size = int16_t(ptr + (lead ? 1 : 0) + (trail ? 1 : 0) + (k - L - T) + plain);

    int16_t at;
    if (tree.slot_compare == 0) {
        // Append: right behind the last entry; the cursor stays.
        at = nb.bytes_used;
    } else {
        // In front of the entry at the slot, which is (made) current.
        (void)locate_entry(nb, tree.slot_number);
        at = nb.current_offset;
        const int16_t o = nb.current_offset;
        int16_t g = 0, lf = 0;
        if (lead) {
            const int16_t tf = trail ? nb.current_trail : 0;
            g = int16_t(-tree.slot_compare - 1);
            g = int16_t(std::min<int>(g, k - tf));
            g = int16_t(std::min<int>(g, k - T));
            lf = nb.entries[o + ptr];
        }
        if (lead && g > lf) {
            // The following entry now shares g leading bytes with the new
            // key: it drops d stored bytes, its lead and trail bytes move d
            // bytes on, and the hole is closed.
            const int16_t d = int16_t(g - lf);
            if (d > size) isam::fatal_error(isam::fatal::insert_prefix_overflow);
            uint8_t* head = nb.entries + o + ptr;
            const uint8_t tf_byte = trail ? head[1] : 0;
            head[d] = uint8_t(g);
            if (trail) head[d + 1] = tf_byte;
            nb.current_length = int16_t(nb.current_length - d);
            if (ptr != 0) {
                shift_tail_down(nb, d, int16_t(o + ptr + d));
                nb.bytes_used = int16_t(nb.bytes_used - d);
                shift_tail_up(nb, size, o);
            } else {
                shift_tail_up(nb, int16_t(size - d), int16_t(o + d));
                nb.bytes_used = int16_t(nb.bytes_used - d);
            }
        } else {
            shift_tail_up(nb, size, o);
        }
        ++nb.current_number;
        nb.current_offset = int16_t(nb.current_offset + size);
    }

    uint8_t* p = nb.entries + at;
    if (ptr != 0) {
        isam::put_i32(p, pointer);
        p += 4;
    }
    if (lead) *p++ = uint8_t(L);
    if (trail) *p++ = uint8_t(T);
    std::memcpy(p, key + L, size_t(k - L - T));
    p += k - L - T;
    if (plain != 0) std::memcpy(p, key + k, 4);
    nb.bytes_used = int16_t(nb.bytes_used + size);
}

node_buffer* move_right(const uint8_t* key, isam::file_control& index, node_buffer* nb) {
    walk_guard walk(index);
    for (;;) {
        if (search_node(*nb, key, search_mode::locate) != beyond_node) return nb;
        walk.step();
        const int32_t here = nb->position;
        const int32_t right = nb->right;
        if (right == 0) isam::fatal_error(isam::fatal::node_zero_requested);
        if (isam::lock_node(index, right) != 0) {
            release_after_failure(index, here);
            return nullptr;
        }
        if (isam::unlock_node(index, here) != 0) {
            release_after_failure(index, right);
            return nullptr;
        }
        nb = get_locked_node(right, index);
        if (nb == nullptr) {
            release_after_failure(index, right);
            return nullptr;
        }
    }
}

int16_t new_root(isam::file_control& index, int32_t left_pointer, int32_t right_position,
                 const uint8_t* key) {
    const bool first = right_position == 0;
    isam::file_control& host = isam::host_of(index);
    if (!first) {
        // The node split must still be the root, else the tree has grown
        // meanwhile and the separator belongs to a level that exists.
        if (int16_t rc = isam::lock_node(index, 0)) return rc;
        if (isam::read_header(host) != 0) return release_after_failure(index, 0);
        if (index.header.root_position != left_pointer) {
            if (int16_t rc = isam::unlock_node(index, 0)) return rc;
            return not_the_root;
        }
    }
    int32_t pos = 0;
    node_buffer* nb = new_node(index, pos, first, !first);
    if (nb == nullptr) {
        if (!first) release_after_failure(index, 0);
        return isam::file_error;
    }
    set_node_sort(*nb, index, first);
    tree.slot_compare = 0;
    tree.prev_compare = 0;
    insert_entry(*nb, key, left_pointer);
    const int16_t kl = index.header.key_length;
    int16_t count = 1;
    if (first) {
        std::memset(high_key_slot(*nb), 0xFF, size_t(kl));
    } else {
        key_bytes top;
        std::memset(top.data(), 0xFF, size_t(kl));
        (void)locate_entry(*nb, 1);
        insert_entry(*nb, top.data(), right_position);
        count = 2;
    }
    if (write_node(*nb, count) != 0) return release_after_failure(index, 0);
    const int32_t before = index.header.root_position;
    index.header.root_position = pos;
    if (isam::write_header(host) != 0) {
        index.header.root_position = before;   // the disk still names the old root
        return release_after_failure(index, 0);
    }
    if (int16_t rc = isam::unlock_node(index, 0)) {
        // The root is in place; a failed add takes its key out again (the
        // caller does so after a root split).
        (void)isam::unlock_node(index, 0);
        if (first) (void)remove_key(index, key, left_pointer);
        return isam::set_file_error(rc);
    }
    return 0;
}

int16_t insert_and_split(node_buffer* nb, isam::file_control& index, const uint8_t* key_in,
                         int32_t pointer, int16_t split_mode) {
    const int16_t kl = index.header.key_length;
    key_bytes key;
    std::memcpy(key.data(), key_in, size_t(kl));
    // The leaf's own key and pointer, to take the key out again when the
    // insertion fails after the key has reached the leaves, so that a
    // failed add leaves the index holding what it held.
    const key_bytes leaf_key = key;
    const int32_t leaf_pointer = pointer;
    bool key_in_tree = false;
    auto fail = [&](int16_t rc, int32_t locked, int32_t also_locked) -> int16_t {
        if (locked != 0) (void)isam::unlock_node(index, locked);
        if (also_locked != 0) (void)isam::unlock_node(index, also_locked);
        if (key_in_tree) (void)remove_key(index, leaf_key.data(), leaf_pointer);
        return isam::set_file_error(rc);
    };

    int32_t ptr = pointer;
    node_buffer* node = nb;
    int16_t height = 0;
    for (;;) {
        const int32_t old_pos = node->position;
        const int16_t n = int16_t(node->key_count + 1);
        const bool is_leaf = node->leaf != 0;
        if (is_leaf) {
            std::memcpy(tree.saved_high_key.data(), high_key_slot(*node), size_t(kl));
            encode_node_header(*node);
            std::memcpy(tree.saved_image, node->image, size_t(node->node_size));
        }
        if (tree.slot_number == 0 || tree.slot_number > node->key_count) tree.slot_compare = 0;
        insert_entry(*node, key.data(), ptr);

        if (node->bytes_used <= node->byte_limit) {
            if (int16_t rc = write_node(*node, n)) return fail(rc, old_pos, 0);
            // Written: an error from here on takes the key out again, so a
            // failed add has changed nothing.
            key_in_tree = true;
            if (int16_t rc = isam::unlock_node(index, old_pos)) return fail(rc, old_pos, 0);
            return isam::set_file_error(0);
        }

        // Split: entries 1 to e stay, e + 1 to n move to a new right node.
        // Until the node is written its buffer holds changes the disk does
        // not: a failure before then forgets it.
        int32_t new_pos = 0;
        node_buffer* nn = new_node(index, new_pos, false);
        if (nn == nullptr) {
            forget(*node);
            return fail(isam::file_error, old_pos, 0);
        }
        set_node_sort(*nn, index, is_leaf);
        // One entry never overfills a node (the capacities are checked at
        // the open): a node that does holds more bytes than its entries.
        if (n < 2) isam::fatal_error(isam::fatal::entry_out_of_range);
        int16_t e = int16_t(n / 2);
        if (split_mode == 1) e = int16_t((6 * n) / 7);
        if (split_mode == 2) e = int16_t(n / 7 + 1);
        if (e < 1 || e >= n) e = int16_t(n / 2);
        (void)locate_entry(*node, e);
        if (node->current_offset + node->current_length > node->byte_limit) e = int16_t(n / 2);
        std::memcpy(tree.separator.data(), locate_entry(*node, e), size_t(kl));

        // The first moved entry is re-encoded without a lead; the others
        // keep their bytes, as their predecessors do not change.
        key_bytes first;
        std::memcpy(first.data(), locate_entry(*node, int16_t(e + 1)), size_t(kl));
        const int32_t first_ptr = record_position(*node, int16_t(e + 1));
        const int16_t first_at = node->current_offset;
        const int16_t rest_at = int16_t(node->current_offset + node->current_length);
        tree.slot_compare = 0;
        tree.prev_compare = 0;
        insert_entry(*nn, first.data(), first_ptr);
        const int16_t rest = int16_t(node->bytes_used - rest_at);
        std::memcpy(nn->entries + nn->bytes_used, node->entries + rest_at, size_t(rest));
        nn->bytes_used = int16_t(nn->bytes_used + rest);
        node->bytes_used = first_at;
        clear_cursor(*node);

        if (is_leaf) {
            std::memcpy(high_key_slot(*nn), tree.saved_high_key.data(), size_t(kl));
            std::memcpy(high_key_slot(*node), tree.separator.data(), size_t(kl));
        }
        nn->right = node->right;
        nn->left = is_leaf ? old_pos : 0;
        node->right = new_pos;
        const int32_t neighbour = nn->right;
        tree.last_new_node = new_pos;

        if (int16_t rc = write_node(*nn, int16_t(n - e))) {
            forget(*node);
            return fail(rc, old_pos, 0);
        }
        if (int16_t rc = write_node(*node, e)) return fail(rc, old_pos, 0);
        if (is_leaf && neighbour != 0) {
            // The new node is reachable from the left now; without the
            // neighbour's left link it would not be from the right, so a
            // failure here puts the leaf back as it was.
            int16_t rc = isam::lock_node(index, neighbour);
            int32_t locked = rc == 0 ? neighbour : 0;
            if (rc == 0) {
                node_buffer* rn = get_locked_node(neighbour, index);
                if (rn == nullptr) {
                    rc = isam::file_error;
                } else {
                    rn->left = new_pos;
                    rc = write_node(*rn, rn->key_count);
                }
            }
            if (rc == 0) {
                // The split is complete on the leaf level: a failed unlock
                // keeps it (the parent is not told, which the searches
                // and the next split of the level handle) and takes the
                // key out again.
                if (int16_t urc = isam::unlock_node(index, neighbour)) {
                    key_in_tree = true;
                    return fail(urc, old_pos, neighbour);
                }
                locked = 0;
            }
            if (rc != 0) {
                (void)restore_node(index, old_pos, tree.saved_image);
                return fail(rc, old_pos, locked);
            }
        }
        if (is_leaf) key_in_tree = true;

        // Tell the parent: (separator, old node) goes in front of the entry
        // that covered the old node, which now names the new node.
        int32_t parent = tree.insert_path[size_t(tree.depth)];
        if (tree.depth > 0) --tree.depth;
        if (parent == 0) {
            const int16_t rc = new_root(index, old_pos, new_pos, tree.separator.data());
            if (rc != not_the_root) {
                if (rc != 0) return fail(rc, old_pos, 0);
                if (int16_t urc = isam::unlock_node(index, old_pos)) return fail(urc, old_pos, 0);
                return isam::set_file_error(0);
            }
            if (int16_t frc = find_parent_path(index, tree.separator.data(), height))
                return fail(frc, old_pos, 0);
            parent = tree.insert_path[size_t(tree.depth)];
            --tree.depth;
        }
        if (int16_t rc = isam::lock_node(index, parent)) return fail(rc, old_pos, 0);
        node_buffer* pn = get_locked_node(parent, index);
        if (pn == nullptr) return fail(isam::file_error, old_pos, parent);
        pn = move_right(tree.separator.data(), index, pn);
        if (pn == nullptr) return fail(isam::file_error, old_pos, 0);
        const int32_t child = child_pointer(*pn, tree.slot_number);
        if (int16_t rc = isam::unlock_node(index, old_pos)) return fail(rc, pn->position, old_pos);
        uint8_t* covering = pn->compression != 0 ? pn->decoded.data() : locate_entry(*pn, tree.slot_number) - 4;
        isam::put_i32(covering, new_pos);
        if (pn->compression != 0) isam::put_i32(pn->entries + pn->current_offset, new_pos);
        std::memcpy(key.data(), tree.separator.data(), size_t(kl));
        ptr = child;
        node = pn;
        ++height;
    }
}

int16_t add_key(int16_t file, const uint8_t* key, int32_t position, int16_t split_mode) {
    isam::file_error = 0;
    isam::file_control* fc = isam::get_file_control(file);
    if (fc == nullptr) return isam::file_error;
    if (isam::opened_read_only(isam::host_of(*fc)))
        return isam::set_file_error(isam::err::read_only_file);
    if (position == 0) return isam::set_file_error(isam::err::zero_key_position);
    const int16_t kl = fc->header.key_length;
    std::memcpy(tree.work_key.data(), key, size_t(kl));
    if (fc->header.duplicates != 0) isam::put_be32(tree.work_key.data() + kl - 4, position);
    tree.depth = 0;

    int32_t root = root_of(*fc);
    if (root == 0 && isam::file_error != 0) return isam::file_error;
    if (root == 0) {
        const int16_t rc = new_root(*fc, position, 0, tree.work_key.data());
        if (rc != isam::err::root_made_elsewhere) return isam::set_file_error(rc);
        isam::file_error = 0;
        root = root_of(*fc);
        if (root == 0) return isam::file_error;
    }

    const int32_t leaf = descend_recording(*fc, tree.work_key.data(), root);
    if (leaf == 0) return isam::file_error;
    if (int16_t rc = isam::lock_node(*fc, leaf)) return rc;
    node_buffer* nb = get_locked_node(leaf, *fc);
    if (nb == nullptr) return release_after_failure(*fc, leaf);
    nb = move_right(tree.work_key.data(), *fc, nb);
    if (nb == nullptr) return isam::file_error;
    if (tree.slot_compare == 0) {
        if (int16_t rc = isam::unlock_node(*fc, nb->position)) return rc;
        return isam::set_file_error(isam::err::key_exists);
    }
    return insert_and_split(nb, *fc, tree.work_key.data(), position, split_mode);
}

}  // namespace btree
