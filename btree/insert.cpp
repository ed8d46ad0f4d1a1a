// btree/insert.cpp - key insertion and node splitting.
#include "btree/insert.h"

#include <algorithm>
#include <cstring>

#include "btree/delete.h"
#include "btree/search.h"
#include "btree/pool.h"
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

// Releases a lock after a failure; the failure's error number.
int16_t release_after_failure(isam::file_control& index, int32_t pos, int16_t failure) {
    isam::release_node_lock(index, pos);
    return failure;
}

// The fatal numbers of an insertion's descent.
constexpr descent_faults insert_faults{isam::fatal::insert_inner_not_found,
                                       isam::fatal::insert_zero_node};

// After a split of a node of the given height (0 = leaf) found no parent
// on its recorded path although it is no longer the root: descends again
// from the current root and points the path at the nodes above that
// height. 0, or a file error.
int16_t find_parent_path(isam::file_control& index, const uint8_t* key, int16_t height) {
    descent_path& path = tree.path;
    for (int32_t attempt = 0; attempt < parent_wait_attempts; ++attempt) {
        const auto [rc, root] = root_of(index);
        if (rc != 0) return rc;
        if (root == 0) return isam::err::node_locked;
        if (int16_t down = descend(index, key, root, insert_faults, &path, read_mode::agreed).status)
            return down;
        if (path.depth > height) {
            path.depth = int16_t(path.depth - height);
            return 0;
        }
        // The level above is still being made by another process.
        isam::end_all_holds();  // no flock is held across a wait
        platform::files->lock_pause();
    }
    return isam::err::node_locked;
}

// Writes a saved image back as the node at pos, through a buffer of its
// own (any buffer still holding the node is forgotten first).
int16_t restore_node(isam::file_control& index, int32_t pos, const uint8_t* image) {
    if (node_buffer* b = find_buffer(pos, index.file_number)) forget(*b);
    const auto [claimed, nb] = claim_buffer(nullptr);
    if (claimed != 0) return claimed;
    bind_buffer(*nb, pos, index.file_number);
    take_index_shape(*nb, index);
    clear_cursor(*nb);
    std::memcpy(nb->image, image, size_t(nb->node_size));
    decode_node_header(*nb);
    set_node_sort(*nb, index, nb->leaf != 0);
    return write_node(*nb, nb->key_count);
}

}  // namespace

void insert_entry(node_buffer& nb, const uint8_t* key, int32_t pointer, const search_result& at) {
    if (at.compare > 0 || at.prev_compare < 0) isam::fatal_error(isam::fatal::insert_out_of_order);
    const int16_t k = encoded_length(nb);
    const int16_t ptr = pointer_bytes(nb);
    const bool lead = (nb.compression & leading_compression) != 0;
    const bool trail = (nb.compression & trailing_compression) != 0;
    const int16_t plain = plain_position_bytes(nb);

    int16_t T = 0;
    if (trail) {
        while (T < k && key[k - 1 - T] == fill_char) ++T;
    }
    int16_t L = 0;
    if (lead) {
        L = int16_t(std::clamp<int>(at.prev_compare - 1, 0, k - T));
        if (trail) L = int16_t(std::min<int>(L, k - at.prev_trail));
    }
    const int16_t size = int16_t(ptr + (lead ? 1 : 0) + (trail ? 1 : 0) + (k - L - T) + plain);

    int16_t offset;
    if (at.compare == 0) {
        // Append: right behind the last entry; the cursor stays.
        offset = nb.bytes_used;
    } else {
        // In front of the entry at the slot, which is (made) current.
        (void)locate_entry(nb, at.slot);
        offset = nb.current_offset;
        const int16_t o = nb.current_offset;
        int16_t g = 0, lf = 0;
        if (lead) {
            const int16_t tf = trail ? nb.current_trail : 0;
            g = int16_t(-at.compare - 1);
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

    uint8_t* p = nb.entries + offset;
    if (ptr != 0) {
        isam::put_i32(p, pointer);
        p += pointer_size;
    }
    if (lead) *p++ = uint8_t(L);
    if (trail) *p++ = uint8_t(T);
    std::memcpy(p, key + L, size_t(k - L - T));
    p += k - L - T;
    if (plain != 0) std::memcpy(p, key + k, size_t(plain));
    nb.bytes_used = int16_t(nb.bytes_used + size);
}

node_search move_right(const uint8_t* key, isam::file_control& index, node_buffer* nb) {
    walk_guard walk(index, read_mode::locked);
    auto fail = [&index](int32_t locked, int16_t failure) -> node_search {
        return {.status = release_after_failure(index, locked, failure)};
    };
    for (;;) {
        const search_result at = search_node(*nb, key, search_mode::locate);
        const int32_t here = nb->position;
        if (at.answer == damaged_node) return fail(here, isam::err::index_damaged);
        if (at.answer != beyond_node) return {.node = nb, .at = at};
        const int32_t right = nb->right;
        if (right == 0)
            return fail(here,
                        isam::report_damage(isam::fatal::node_zero_requested, index.file_number, here));
        if (int16_t stop = walk.step(right)) return fail(here, stop);
        if (int16_t rc = isam::lock_node(index, right)) return fail(here, rc);
        if (int16_t rc = isam::unlock_node(index, here)) return fail(right, rc);
        const auto [rc, next] = get_node(right, index, read_mode::locked);
        if (rc != 0) return fail(right, rc);
        nb = next;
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
        if (int16_t rc = isam::read_header(host)) return release_after_failure(index, 0, rc);
        if (index.header.root_position != left_pointer) {
            if (int16_t rc = isam::unlock_node(index, 0)) return rc;
            return not_the_root;
        }
    }
    int32_t pos = 0;
    const auto [made, nb] = new_node(index, pos, first, !first);
    if (made != 0) {
        if (!first) isam::release_node_lock(index, 0);
        return made;
    }
    set_node_sort(*nb, index, first);
    insert_entry(*nb, key, left_pointer, after_last_entry);
    const int16_t kl = index.header.key_length;
    int16_t count = 1;
    if (first) {
        std::memset(high_key_slot(*nb), 0xFF, size_t(kl));
    } else {
        key_bytes top;
        std::memset(top.data(), 0xFF, size_t(kl));
        (void)locate_entry(*nb, 1);
        insert_entry(*nb, top.data(), right_position, after_last_entry);
        count = 2;
    }
    if (int16_t rc = write_node(*nb, count)) return release_after_failure(index, 0, rc);
    const int32_t before = index.header.root_position;
    index.header.root_position = pos;
    if (int16_t rc = isam::write_header(host)) {
        index.header.root_position = before;   // the disk still names the old root
        return release_after_failure(index, 0, rc);
    }
    if (int16_t rc = isam::unlock_node(index, 0)) {
        // The root is in place; a failed add takes its key out again (the
        // caller does so after a root split).
        isam::release_node_lock(index, 0);
        if (first) (void)remove_key(index, key, left_pointer);
        return rc;
    }
    return 0;
}

namespace {

// Where an overfull node of n entries (the new one placed) is cut: entries
// 1 to the answer stay, the rest move to the new node.
int16_t split_point(node_buffer& node, int16_t n, int16_t split_mode) {
    int16_t e = int16_t(n / 2);
    if (split_mode == split_ascending) e = int16_t((6 * n) / 7);
    if (split_mode == split_descending) e = int16_t(n / 7 + 1);
    if (e < 1 || e >= n) e = int16_t(n / 2);
    (void)locate_entry(node, e);
    if (node.current_offset + node.current_length > node.byte_limit) e = int16_t(n / 2);
    return e;
}

struct split_result {
    int16_t rc = 0;
    int32_t new_pos = 0;
    int32_t neighbour = 0;  // the old node's right neighbour, now the new node's
};

// Splits an overfull node of n entries into itself and a new node on its
// right, links the new node into its level from the left, and writes the
// new node, then the old one. The separator (the old node's new last key)
// is left in tree.separator. On a failure before the old node is written
// its buffer is forgotten: it holds changes the disk does not.
split_result split_node(node_buffer& node, isam::file_control& index, int16_t n, int16_t split_mode) {
    const int16_t kl = index.header.key_length;
    const bool is_leaf = node.leaf != 0;
    const int32_t old_pos = node.position;
    split_result out;
    const auto [made, nn] = new_node(index, out.new_pos, false);
    if (made != 0) {
        forget(node);
        return {.rc = made};
    }
    set_node_sort(*nn, index, is_leaf);
    // One entry never overfills a node (the capacities are checked at
    // the open): a node that does holds more bytes than its entries.
    if (n < 2) isam::fatal_error(isam::fatal::entry_out_of_range);
    const int16_t e = split_point(node, n, split_mode);
    std::memcpy(tree.separator.data(), locate_entry(node, e), size_t(kl));

    // The first moved entry is re-encoded without a lead; the others
    // keep their bytes, as their predecessors do not change.
    key_bytes first;
    std::memcpy(first.data(), locate_entry(node, int16_t(e + 1)), size_t(kl));
    const int32_t first_ptr = record_position(node, int16_t(e + 1));
    const int16_t first_at = node.current_offset;
    const int16_t rest_at = int16_t(node.current_offset + node.current_length);
    insert_entry(*nn, first.data(), first_ptr, after_last_entry);
    const int16_t rest = int16_t(node.bytes_used - rest_at);
    std::memcpy(nn->entries + nn->bytes_used, node.entries + rest_at, size_t(rest));
    nn->bytes_used = int16_t(nn->bytes_used + rest);
    node.bytes_used = first_at;
    clear_cursor(node);

    if (is_leaf) {
        std::memcpy(high_key_slot(*nn), tree.saved_high_key.data(), size_t(kl));
        std::memcpy(high_key_slot(node), tree.separator.data(), size_t(kl));
    }
    nn->right = node.right;
    nn->left = is_leaf ? old_pos : 0;
    node.right = out.new_pos;
    out.neighbour = nn->right;
    tree.last_new_node = out.new_pos;

    if (int16_t rc = write_node(*nn, int16_t(n - e))) {
        forget(node);
        out.rc = rc;
        return out;
    }
    out.rc = write_node(node, e);
    return out;
}

struct link_result {
    int16_t rc = 0;
    bool linked = false;       // the left link is written (only its unlock failed)
    int32_t still_locked = 0;  // the neighbour, when a failure left its lock held
};

// Points the left link of a split leaf's right neighbour at the new leaf,
// under the neighbour's lock. The new leaf is reachable from the left once
// the split leaf is written; without this link it would not be from the
// right, so a failure before the link is written puts the split leaf back
// as it was. A failed unlock after it keeps the split: it is complete on
// the leaf level, and the parent is not told, which the searches and the
// next split of the level handle.
link_result link_right_neighbour(isam::file_control& index, int32_t old_pos, int32_t new_pos,
                                 int32_t neighbour) {
    int16_t rc = isam::lock_node(index, neighbour);
    int32_t locked = rc == 0 ? neighbour : 0;
    if (rc == 0) {
        const auto [read, rn] = get_node(neighbour, index, read_mode::locked);
        rc = read;
        if (rc == 0) {
            rn->left = new_pos;
            rc = write_node(*rn, rn->key_count);
        }
    }
    if (rc == 0) {
        if (int16_t urc = isam::unlock_node(index, neighbour))
            return {.rc = urc, .linked = true, .still_locked = neighbour};
        return {};
    }
    (void)restore_node(index, old_pos, tree.saved_image);
    return {.rc = rc, .linked = false, .still_locked = locked};
}

struct parent_result {
    int16_t rc = 0;
    int32_t locked = 0, also_locked = 0;  // locks a failure leaves held
    bool root_made = false;               // the split node's level had no parent: a new root names both
    node_search parent{};                 // else the parent, locked, at the place for the separator
    int32_t child = 0;                    // the pointer the separator's entry takes
};

// Tells the level above of a split of the node at old_pos (of the given
// height, 0 = leaf; its lock held): (separator, old node) goes in front of
// the entry that covered the old node, which now names the new node. The
// parent is the next node up the recorded path, found again from the root
// when the path has none although the node is no longer the root, and
// reached by moving right under its lock. A parent is returned locked with
// the old node's lock released; its new entry is the caller's to place.
parent_result tell_parent(isam::file_control& index, int32_t old_pos, int32_t new_pos, int16_t height) {
    descent_path& path = tree.path;
    int32_t parent = path.nodes[size_t(path.depth)];
    if (path.depth > 0) --path.depth;
    if (parent == 0) {
        const int16_t rc = new_root(index, old_pos, new_pos, tree.separator.data());
        if (rc != not_the_root) {
            if (rc != 0) return {.rc = rc, .locked = old_pos};
            return {.root_made = true};
        }
        if (int16_t frc = find_parent_path(index, tree.separator.data(), height))
            return {.rc = frc, .locked = old_pos};
        parent = path.nodes[size_t(path.depth)];
        --path.depth;
    }
    if (int16_t rc = isam::lock_node(index, parent)) return {.rc = rc, .locked = old_pos};
    const auto [read, parent_node] = get_node(parent, index, read_mode::locked);
    if (read != 0) return {.rc = read, .locked = old_pos, .also_locked = parent};
    const node_search found = move_right(tree.separator.data(), index, parent_node);
    if (found.status != 0) return {.rc = found.status, .locked = old_pos};
    node_buffer* const pn = found.node;
    const int32_t child = child_pointer(*pn, found.at.slot);
    if (int16_t rc = isam::unlock_node(index, old_pos))
        return {.rc = rc, .locked = pn->position, .also_locked = old_pos};
    uint8_t* covering = pn->compression != 0 ? pn->decoded.data()
                                             : locate_entry(*pn, found.at.slot) - pointer_size;
    isam::put_i32(covering, new_pos);
    if (pn->compression != 0) isam::put_i32(pn->entries + pn->current_offset, new_pos);
    return {.parent = found, .child = child};
}

}  // namespace

int16_t insert_and_split(node_buffer* nb, const search_result& found, isam::file_control& index,
                         const uint8_t* key_in, int32_t pointer, int16_t split_mode,
                         isam::file_hold* hold) {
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
        if (locked != 0) isam::release_node_lock(index, locked);
        if (also_locked != 0) isam::release_node_lock(index, also_locked);
        if (key_in_tree) (void)remove_key(index, leaf_key.data(), leaf_pointer);
        return rc;
    };

    int32_t ptr = pointer;
    node_buffer* node = nb;
    search_result at = found;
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
        // A key past the node's last entry is appended.
        if (at.slot == 0 || at.slot > node->key_count) at.compare = 0;
        insert_entry(*node, key.data(), ptr, at);

        if (node->bytes_used <= node->byte_limit) {
            if (int16_t rc = write_node(*node, n)) return fail(rc, old_pos, 0);
            // Written: an error from here on takes the key out again, so a
            // failed add has changed nothing.
            key_in_tree = true;
            if (int16_t rc = isam::unlock_node(index, old_pos)) return fail(rc, old_pos, 0);
            return 0;
        }

        // A split locks the header and waits for other processes' locks on
        // its way up: the hold of the leaf's read and write ends here.
        if (hold != nullptr) hold->end();
        const split_result split = split_node(*node, index, n, split_mode);
        if (split.rc != 0) return fail(split.rc, old_pos, 0);
        if (is_leaf && split.neighbour != 0) {
            const link_result link = link_right_neighbour(index, old_pos, split.new_pos,
                                                          split.neighbour);
            if (link.linked) key_in_tree = true;
            if (link.rc != 0) return fail(link.rc, old_pos, link.still_locked);
        }
        if (is_leaf) key_in_tree = true;

        const parent_result up = tell_parent(index, old_pos, split.new_pos, height);
        if (up.rc != 0) return fail(up.rc, up.locked, up.also_locked);
        if (up.root_made) {
            if (int16_t urc = isam::unlock_node(index, old_pos)) return fail(urc, old_pos, 0);
            return 0;
        }
        std::memcpy(key.data(), tree.separator.data(), size_t(kl));
        ptr = up.child;
        node = up.parent.node;
        at = up.parent.at;
        ++height;
    }
}

int16_t add_key(int16_t file, const uint8_t* key, int32_t position, int16_t split_mode) {
    const auto [looked, fc] = isam::get_file_control(file);
    if (looked != 0) return looked;
    if (isam::opened_read_only(isam::host_of(*fc))) return isam::err::read_only_file;
    if (position == 0) return isam::err::zero_key_position;
    const int16_t kl = fc->header.key_length;
    std::memcpy(tree.work_key.data(), key, size_t(kl));
    if (fc->header.duplicates != 0) isam::put_be32(tree.work_key.data() + kl - pointer_size, position);
    tree.path = descent_path{};

    change_descent down = descend_for_change(*fc, tree.work_key.data(), insert_faults, &tree.path);
    if (down.status != 0) return down.status;
    if (down.leaf == 0) {
        // An empty index: the key becomes the first root's entry, unless
        // another process made a root meanwhile.
        const int16_t rc = new_root(*fc, position, 0, tree.work_key.data());
        if (rc != isam::err::root_made_elsewhere) return rc;
        down = descend_for_change(*fc, tree.work_key.data(), insert_faults, &tree.path);
        if (down.status != 0) return down.status;
        if (down.leaf == 0) return isam::err::read_failed;
    }
    const int32_t leaf = down.leaf;
    if (int16_t rc = isam::lock_node(*fc, leaf)) return rc;
    // The leaf's read under its lock and, when it takes the key without a
    // split, its write hold the index's flock once, exclusive: taken after
    // the leaf's lock, ended before a split (which locks and may wait) and
    // before return; a lock that has to wait on the way right ends it too
    // (the rules of a hold: pager/file_io.h).
    isam::file_hold hold(isam::host_of(*fc), true);
    const auto [read, nb] = get_node(leaf, *fc, read_mode::locked);
    if (read != 0) return release_after_failure(*fc, leaf, read);
    const node_search found = move_right(tree.work_key.data(), *fc, nb);
    if (found.status != 0) return found.status;
    // A move right shows a node of the descent out of date.
    if (found.node->position != leaf || down.unread.stale)
        forget_unread(down.unread, *fc, found.node->position);
    if (found.at.compare == 0) {
        if (int16_t rc = isam::unlock_node(*fc, found.node->position)) return rc;
        return isam::err::key_exists;
    }
    return insert_and_split(found.node, found.at, *fc, tree.work_key.data(), position, split_mode,
                            &hold);
}

}  // namespace btree
