// btree/search.cpp - key order, node search, descent and the key-level
// look-ups and cursor walk.
#include "btree/search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "btree/pool.h"
#include "btree/state.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"

namespace btree {

namespace {

// Times previous_key re-reads its node when the left neighbour's right link
// does not lead back to it (another process is splitting meanwhile).
constexpr int16_t previous_key_retries = 10;

void copy_key(uint8_t* out, const uint8_t* key, int16_t key_length) {
    if (out != nullptr) std::memcpy(out, key, size_t(key_length));
}

void empty_key(uint8_t* out) {
    if (out != nullptr) out[0] = 0;
}

// The inner nodes a single-read find took from the pool unread, after it
// met one out of date or could not answer: read afresh next time.
void forget_reused(const isam::file_control& index) {
    for (int16_t i = 0; i < tree.reused_count; ++i) {
        node_buffer* nb = find_buffer(tree.reused[size_t(i)], index.file_number);
        if (nb != nullptr && nb->state == buffer_state::clean) forget(*nb);
    }
    if (tree.reused_stale && tree.reused_count == int16_t(tree.reused.size())) {
        // More than could be listed: every inner node of the index goes.
        for (int16_t i = 0; i < tree.buffer_count; ++i) {
            node_buffer& nb = tree.buffers[i];
            if (nb.file_number == index.file_number && nb.leaf == 0 &&
                nb.state == buffer_state::clean)
                forget(nb);
        }
    }
    tree.reused_count = 0;
    tree.reused_stale = false;
}

// From the node ln (named by b's left link) along right links to the node
// whose right link is b; the last node of the level when none is (its
// right link is not b then), nullptr after a read failure.
node_buffer* neighbour_to_the_left_of(isam::file_control& fc, node_buffer* ln, int32_t b) {
    walk_guard walk(fc);
    while (ln->right != b && ln->right != 0) {
        walk.step();
        ln = get_node(ln->right, fc);
        if (ln == nullptr) return nullptr;
    }
    return ln;
}

}  // namespace

namespace {

// search_node for an uncompressed node of a left-to-right key type, the
// nodes of most indexes: the same steps and answers with the comparison
// and the entries' places worked out inline, and the same entry current
// afterwards (the one compared last).
search_result search_fixed(node_buffer& nb, const uint8_t* key, search_mode mode) {
    const int16_t kl = nb.key_length;
    const int16_t stride = fixed_entry_size(nb);
    const uint8_t* const keys = nb.entries + pointer_bytes(nb);  // entry 1's key
    int16_t last = 0;
    auto compare = [&](int16_t n) {
        last = n;
        return compare_left_first(key, keys + (n - 1) * stride, kl);
    };
    search_result r;
    auto done = [&]() {
        if (last > 0) (void)locate_entry(nb, last);
        return r;
    };
    auto beyond = [&]() {
        r.compare = 1;
        r.slot = 0;
        r.answer = beyond_node;
        return done();
    };
    int16_t lo = 1;
    int16_t hi = nb.key_count;
    if (nb.leaf != 0) {
        if (compare_left_first(key, high_key_slot(nb), kl) > 0) return beyond();
        if (mode == search_mode::at_least && nb.key_count == 0 && nb.right != 0) return beyond();
    } else if (nb.key_count > 0) {
        if (compare(nb.key_count) > 0) return beyond();
    }
    if (nb.key_count == 0) {
        r.slot = 0;
        r.compare = -1;
        r.answer = no_entry;
        return done();
    }
    while (hi - lo + 1 > 3) {
        const int16_t mid = int16_t(lo + (hi - lo + 1) / 2);
        r.slot = mid;
        const int16_t c = compare(mid);
        r.compare = c;
        if (c > 0) {
            lo = int16_t(mid + 1);
        } else if (c == 0) {
            r.answer = mid;
            return done();
        } else {
            hi = mid;
        }
    }
    if (hi < lo) isam::fatal_error(isam::fatal::search_bounds_crossed);
    for (int16_t n = lo; n <= hi; ++n) {
        const int16_t c = compare(n);
        r.compare = c;
        r.slot = n;
        if (c > 0) {
            r.prev_compare = c;
            r.prev_trail = nb.current_trail;
        } else if (c == 0) {
            r.answer = n;
            return done();
        } else {
            r.answer = mode == search_mode::exact ? no_entry : n;
            return done();
        }
    }
    if (mode == search_mode::at_least && nb.right != 0) return beyond();
    r.compare = r.prev_compare;
    r.slot = int16_t(nb.key_count + 1);
    r.answer = no_entry;
    return done();
}

}  // namespace

search_result search_node(node_buffer& nb, const uint8_t* key, search_mode mode) {
    const isam::file_control& index = isam::engine.files[nb.file_number];
    const bool compressed = nb.compression != 0;
    if (!compressed && (index.header.key_type & ~key_type_ignored) == compare_left_to_right)
        return search_fixed(nb, key, mode);
    search_result r;
    int16_t lo = 1;
    int16_t hi = nb.key_count;

    auto beyond = [&r]() {
        r.compare = 1;
        r.slot = 0;
        r.answer = beyond_node;
        return r;
    };

    // 1. The node's upper bound.
    if (nb.leaf != 0) {
        if (compare_keys(key, high_key_slot(nb), index) > 0) return beyond();
        if (mode == search_mode::at_least && nb.key_count == 0 && nb.right != 0) return beyond();
    } else if (!compressed && nb.key_count > 0) {
        if (compare_keys(key, locate_entry(nb, nb.key_count), index) > 0) return beyond();
    }

    // 2. An empty node.
    if (nb.key_count == 0) {
        r.slot = 0;
        r.compare = -1;
        r.answer = no_entry;
        return r;
    }

    // 3. Narrow the range: halving for fixed-size entries; a compressed
    // node starts after its current entry when the key lies beyond it.
    if (!compressed) {
        while (hi - lo + 1 > 3) {
            const int16_t mid = int16_t(lo + (hi - lo + 1) / 2);
            r.slot = mid;
            const int16_t c = compare_keys(key, locate_entry(nb, mid), index);
            r.compare = c;
            if (c > 0) {
                lo = int16_t(mid + 1);
            } else if (c == 0) {
                r.answer = mid;
                return r;
            } else {
                hi = mid;
            }
        }
        if (hi < lo) isam::fatal_error(isam::fatal::search_bounds_crossed);
    } else if (nb.current_number > 0) {
        const int16_t c = compare_keys(key, nb.decoded.data() + pointer_bytes(nb), index);
        r.prev_compare = c;
        r.prev_trail = nb.current_trail;
        if (c > 0) {
            lo = int16_t(nb.current_number + 1);
        } else if (c == 0) {
            r.compare = 0;
            r.prev_compare = -1;
            r.slot = nb.current_number;
            r.answer = nb.current_number;
            return r;
        } else {
            r.prev_compare = 0;
        }
    }

    // 4. Scan.
    for (int16_t n = lo; n <= hi; ++n) {
        const int16_t c = compare_keys(key, locate_entry(nb, n), index);
        r.compare = c;
        r.slot = n;
        if (c > 0) {
            r.prev_compare = c;
            r.prev_trail = nb.current_trail;
        } else if (c == 0) {
            r.answer = n;
            return r;
        } else {
            r.answer = mode == search_mode::exact ? no_entry : n;
            return r;
        }
    }

    // 5. The key is greater than every entry.
    if ((mode == search_mode::at_least && nb.right != 0) || (compressed && nb.leaf == 0))
        return beyond();
    r.compare = r.prev_compare;
    r.slot = int16_t(nb.key_count + 1);
    r.answer = no_entry;
    return r;
}

int32_t root_of(isam::file_control& index) {
    isam::file_control& host = isam::host_of(index);
    if (isam::opened_shared(host)) {
        if (isam::read_header(host) != 0) return 0;
    }
    return index.header.root_position;
}

leaf_search search_leaf(node_buffer* leaf, isam::file_control& index, const uint8_t* key,
                        search_mode mode) {
    const search_mode leaf_mode = mode == search_mode::exact ? search_mode::exact
                                                             : search_mode::at_least;
    walk_guard walk(index);
    for (;;) {
        const int32_t visited = leaf->position;
        const search_result r = search_node(*leaf, key, leaf_mode);
        if (r.answer == beyond_node) {
            if (tree.reused_count > 0) tree.reused_stale = true;
            walk.step();
            if (tree.suspect) return {.found = 0, .leaf = 0, .at = r};
            // The last leaf bounds every key. Read once, it may have met a
            // split being written (the old header, the new high key): the
            // find is made again with the double read, as for a node that
            // fails a check.
            if (leaf->right == 0 && tree.single_reads) {
                tree.suspect = true;
                return {.found = 0, .leaf = 0, .at = r};
            }
            leaf = get_node(leaf->right, index);
            if (leaf == nullptr) return {.found = 0, .leaf = 0, .at = r};
            continue;
        }
        tree.found_leaf = visited;
        if (r.answer == no_entry) return {.found = 0, .leaf = visited, .at = r};
        copy_key(tree.found_key.data(), locate_entry(*leaf, r.answer), index.header.key_length);
        return {.found = record_position(*leaf, r.answer), .leaf = visited, .at = r};
    }
}

node_buffer* descend(isam::file_control& index, const uint8_t* key, int32_t pos,
                     const descent_faults& faults, descent_path* path) {
    if (path != nullptr) *path = descent_path{};
    walk_guard walk(index);
    int16_t depth = 0;
    // In a single-read find a damaged-looking tree may be a torn read: the
    // find gives up (suspect) and is made again with the double read.
    auto give_up = [](int16_t number) -> node_buffer* {
        if (!tree.single_reads) isam::fatal_error(number);
        tree.suspect = true;
        return nullptr;
    };
    for (;;) {
        walk.step();
        if (tree.suspect) return nullptr;
        node_buffer* nb = get_node(pos, index);
        if (nb == nullptr) return nullptr;
        if (nb->leaf != 0) return nb;
        const search_result r = search_node(*nb, key, search_mode::locate);
        if (r.answer == beyond_node) {
            if (tree.reused_count > 0) tree.reused_stale = true;
            pos = nb->right;
        } else if (r.answer == no_entry) {
            return give_up(faults.inner_not_found);
        } else {
            if (++depth > max_reached_levels) return give_up(isam::fatal::insert_too_deep);
            if (path != nullptr) {
                // An insertion records one node per level, and a tree of
                // more levels than it can record takes no more keys: the
                // insertion fails and its caller undoes what it began.
                if (depth > max_inner_levels) {
                    (void)isam::set_file_error(isam::err::tree_too_deep);
                    return nullptr;
                }
                path->nodes[size_t(depth)] = pos;
                path->depth = depth;
            }
            pos = child_pointer(*nb, r.answer);
        }
        if (pos == 0) return give_up(faults.zero_node);
    }
}

leaf_search descend_to_leaf(isam::file_control& index, const uint8_t* key, search_mode mode) {
    tree.found_key[0] = 0;
    tree.found_leaf = 0;
    const int32_t root = root_of(index);
    if (root == 0) return {};
    node_buffer* leaf = descend(
        index, key, root, {isam::fatal::search_inner_not_found, isam::fatal::search_zero_node}, nullptr);
    if (leaf == nullptr) return {};
    return search_leaf(leaf, index, key, mode);
}

int16_t inner_levels(isam::file_control& index) {
    int32_t pos = root_of(index);
    if (pos == 0) return isam::file_error != 0 ? -1 : 0;
    for (int16_t levels = 0;; ++levels) {
        node_buffer* nb = get_node(pos, index);
        if (nb == nullptr) return -1;
        if (nb->leaf != 0 || levels > max_reached_levels) return levels;
        pos = child_pointer(*nb, 1);
        if (pos == 0) return levels;
    }
}

int16_t tree_room(int16_t file) {
    isam::file_error = 0;
    isam::file_control* fc = isam::get_file_control(file);
    if (fc == nullptr) return isam::file_error;
    const int64_t fanout = std::max<int64_t>(2, fc->header.inner_max_keys / 2);
    int64_t least = 1;  // nodes of the smallest tree that deep, up to a bound
    for (int16_t l = 0; l < max_reached_levels && least <= INT32_MAX; ++l) least *= fanout;
    if (nodes_in_file(*fc) < least) return 0;
    const int16_t levels = inner_levels(*fc);
    if (levels < 0) return isam::file_error;
    return levels >= max_reached_levels ? isam::set_file_error(isam::err::tree_too_deep) : 0;
}

int32_t find_key(int16_t file, const uint8_t* key) {
    isam::file_error = 0;
    isam::file_control* fc = isam::get_file_control(file);
    if (fc == nullptr) return 0;
    const leaf_search found = descend_to_leaf(*fc, key, search_mode::exact);
    fc->current_node = tree.found_leaf;
    fc->current_entry = found.at.slot;
    return found.found;
}

int32_t find_key_once(int16_t file, const uint8_t* key) {
    isam::file_control* fc = isam::get_file_control(file);
    if (fc == nullptr || !isam::opened_shared(isam::host_of(*fc)) ||
        (fc->header.key_type & compression_bits) != 0)
        return find_key(file, key);
    tree.single_reads = true;
    tree.suspect = false;
    tree.reused_count = 0;
    tree.reused_stale = false;
    const int32_t found = find_key(file, key);
    tree.single_reads = false;
    const bool again = found == 0 || tree.suspect;
    tree.suspect = false;
    if (again || tree.reused_stale) forget_reused(*fc);
    // Not found, or a node that failed a check: the answer may come from a
    // read that overlapped another process's write; find again with the
    // double read before answering.
    const int32_t answer = again ? find_key(file, key) : found;
    // The leaf is read afresh next time whatever the pool holds: its buffer
    // goes first, and the inner nodes stay.
    if (node_buffer* nb = find_buffer(tree.found_leaf, fc->file_number))
        if (nb->leaf != 0 && nb->state == buffer_state::clean) demote_buffer(*nb);
    return answer;
}

namespace {

// find_key_ge, and whether the key found equals the key asked for.
int32_t find_at_least(int16_t file, const uint8_t* key, uint8_t* out, bool& equal) {
    equal = false;
    isam::file_error = 0;
    isam::file_control* fc = isam::get_file_control(file);
    if (fc == nullptr) {
        empty_key(out);
        return 0;
    }
    const leaf_search found = descend_to_leaf(*fc, key, search_mode::at_least);
    if (found.found == 0) {
        fc->current_node = 0;
        fc->current_entry = 0;
        empty_key(out);
        return 0;
    }
    fc->current_node = tree.found_leaf;
    fc->current_entry = found.at.slot;
    equal = found.at.compare == 0;
    copy_key(out, tree.found_key.data(), fc->header.key_length);
    return found.found;
}

}  // namespace

int32_t find_key_ge(int16_t file, const uint8_t* key, uint8_t* out) {
    bool equal = false;
    return find_at_least(file, key, out, equal);
}

int32_t find_key_gt(int16_t file, const uint8_t* key, uint8_t* out) {
    bool equal = false;
    const int32_t found = find_at_least(file, key, out, equal);
    if (found != 0 && equal) return next_key(file, out);
    return found;
}

int32_t find_key_lt(int16_t file, const uint8_t* key, uint8_t* out) {
    (void)find_key(file, key);
    if (isam::file_error != 0) {
        empty_key(out);
        return 0;
    }
    return previous_key(file, out);
}

int32_t find_key_le(int16_t file, const uint8_t* key, uint8_t* out) {
    const int32_t found = find_key(file, key);
    if (found != 0) {
        isam::file_control* fc = isam::get_file_control(file);
        if (fc != nullptr) copy_key(out, key, fc->header.key_length);
        return found;
    }
    if (isam::file_error != 0) {
        empty_key(out);
        return 0;
    }
    return previous_key(file, out);
}

int32_t first_key(int16_t file, uint8_t* out) {
    isam::file_error = 0;
    isam::file_control* fc = isam::get_file_control(file);
    empty_key(out);
    if (fc == nullptr) return 0;
    fc->current_node = 0;
    fc->current_entry = 0;
    int32_t pos = root_of(*fc);
    if (pos == 0) return 0;
    node_buffer* nb = nullptr;
    walk_guard walk(*fc);
    for (int16_t depth = 0;; ++depth) {
        if (depth > max_reached_levels) isam::fatal_error(isam::fatal::insert_too_deep);
        nb = get_node(pos, *fc);
        if (nb == nullptr) return 0;
        if (nb->leaf != 0) break;
        pos = child_pointer(*nb, 1);
        if (pos == 0) isam::fatal_error(isam::fatal::first_key_zero_node);
    }
    while (nb->key_count == 0) {
        if (nb->right == 0) return 0;
        walk.step();
        pos = nb->right;
        nb = get_node(pos, *fc);
        if (nb == nullptr) return 0;
    }
    fc->current_node = pos;
    fc->current_entry = 1;
    copy_key(out, locate_entry(*nb, 1), fc->header.key_length);
    return record_position(*nb, 1);
}

int32_t last_key(int16_t file, uint8_t* out) {
    isam::file_error = 0;
    isam::file_control* fc = isam::get_file_control(file);
    empty_key(out);
    if (fc == nullptr) return 0;
    fc->current_node = 0;
    fc->current_entry = 0;
    int32_t pos = root_of(*fc);
    if (pos == 0) return 0;
    node_buffer* nb = nullptr;
    walk_guard walk(*fc);
    for (int16_t depth = 0;; ++depth) {
        if (depth > max_reached_levels) isam::fatal_error(isam::fatal::insert_too_deep);
        nb = get_node(pos, *fc);
        if (nb == nullptr) return 0;
        if (nb->leaf != 0) break;
        while (nb->right != 0) {
            walk.step();
            pos = nb->right;
            nb = get_node(pos, *fc);
            if (nb == nullptr) return 0;
        }
        pos = child_pointer(*nb, nb->key_count);
        if (pos == 0) isam::fatal_error(isam::fatal::last_key_zero_node);
    }
    // The leaf the last entry names may have split meanwhile: go to the
    // last leaf first, then back over empty leaves.
    while (nb->right != 0) {
        walk.step();
        pos = nb->right;
        nb = get_node(pos, *fc);
        if (nb == nullptr) return 0;
    }
    while (nb->key_count == 0) {
        if (nb->left == 0) return 0;
        walk.step();
        pos = nb->left;
        nb = get_node(pos, *fc);
        if (nb == nullptr) return 0;
    }
    fc->current_node = pos;
    fc->current_entry = nb->key_count;
    copy_key(out, locate_entry(*nb, nb->key_count), fc->header.key_length);
    return record_position(*nb, nb->key_count);
}

int32_t next_key(int16_t file, uint8_t* out) {
    isam::file_error = 0;
    isam::file_control* fc = isam::get_file_control(file);
    empty_key(out);
    if (fc == nullptr) return 0;
    walk_guard walk(*fc);
    while (fc->current_node != 0) {
        walk.step();
        node_buffer* nb = get_node(fc->current_node, *fc);
        if (nb == nullptr) return 0;
        if (fc->current_entry < nb->key_count) {
            ++fc->current_entry;
            copy_key(out, locate_entry(*nb, fc->current_entry), fc->header.key_length);
            return record_position(*nb, fc->current_entry);
        }
        fc->current_node = nb->right;
        fc->current_entry = 0;
    }
    return 0;
}

int32_t previous_key(int16_t file, uint8_t* out) {
    isam::file_error = 0;
    isam::file_control* fc = isam::get_file_control(file);
    empty_key(out);
    if (fc == nullptr || fc->current_node == 0) return 0;
    int16_t retries = previous_key_retries;
    walk_guard walk(*fc);
    int32_t b = fc->current_node;
    node_buffer* nb = get_node(b, *fc);
    if (nb == nullptr) return 0;
    for (;;) {
        // The leaf may have lost entries since the cursor was set.
        if (fc->current_entry > nb->key_count + 1) fc->current_entry = int16_t(nb->key_count + 1);
        if (fc->current_entry > 1) {
            --fc->current_entry;
            copy_key(out, locate_entry(*nb, fc->current_entry), fc->header.key_length);
            return record_position(*nb, fc->current_entry);
        }
        const int32_t left = nb->left;
        fc->current_node = left;
        if (left == 0) return 0;
        node_buffer* ln = get_node(left, *fc);
        if (ln == nullptr) return 0;
        if (ln->key_count < 0) isam::fatal_error(isam::fatal::negative_key_count_previous);
        if (ln->right != b && ln->right != 0) {
            // A split of the left neighbour writes b's left link last; until
            // then (or for good, when the writer died in between) the link
            // names the node that was split, and b's neighbour lies to its
            // right. Moving right finds it.
            ln = neighbour_to_the_left_of(*fc, ln, b);
            if (ln == nullptr) return 0;
            if (ln->right == b) {
                fc->current_node = ln->position;
                if (ln->key_count < 0) isam::fatal_error(isam::fatal::negative_key_count_previous);
            }
        }
        if (ln->right != b) {
            // b's left link is out of date: read b again.
            if (retries == 0) {
                isam::file_error = isam::err::previous_link_lost;
                return 0;
            }
            --retries;
            fc->current_node = b;
            nb = get_node(b, *fc);
            if (nb == nullptr) return 0;
            continue;
        }
        fc->current_entry = ln->key_count;
        if (ln->key_count == 0) {
            walk.step();
            b = ln->position;   // an empty leaf: step over it
            nb = ln;
            continue;
        }
        copy_key(out, locate_entry(*ln, ln->key_count), fc->header.key_length);
        return record_position(*ln, ln->key_count);
    }
}

}  // namespace btree
