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

// From the node ln (named by b's left link) along right links to the node
// whose right link is b; the last node of the level when none is (its
// right link is not b then), or the failure of the walk.
status_and<node_buffer*> neighbour_to_the_left_of(isam::file_control& fc, node_buffer* ln, int32_t b) {
    walk_guard walk(fc, read_mode::agreed);
    while (ln->right != b && ln->right != 0) {
        if (int16_t stop = walk.step(ln->right)) return {stop};
        const auto [rc, next] = get_node(ln->right, fc, read_mode::agreed);
        if (rc != 0) return {rc};
        ln = next;
    }
    return {0, ln};
}

}  // namespace

void forget_unread(const unread_nodes& unread, const isam::file_control& index, int32_t keep) {
    for (int16_t i = 0; i < unread.count; ++i) {
        const int32_t pos = unread.positions[size_t(i)];
        node_buffer* nb = pos == keep ? nullptr : find_buffer(pos, index.file_number);
        if (nb != nullptr && nb->state == buffer_state::clean) forget(*nb);
    }
    if (unread.stale && unread.count == unread_nodes::room) {
        // More than could be listed: every inner node of the index goes.
        for (int16_t i = 0; i < tree.buffer_count; ++i) {
            node_buffer& nb = tree.buffers[i];
            if (nb.file_number == index.file_number && nb.leaf == 0 &&
                nb.state == buffer_state::clean)
                forget(nb);
        }
    }
}

namespace {

// The one node search, for both kinds of node: fast, an uncompressed node
// of a left-to-right key type (the nodes of most indexes), compares with
// compare_left_first at the entries' places worked out inline and makes
// the entry it compared last current at the end; otherwise each entry is
// located (decoded in a compressed node) and compared with compare_keys,
// which leaves the same entry current.
template <bool fast>
search_result search_entries(node_buffer& nb, const uint8_t* key, search_mode mode,
                             const isam::file_control& index) {
    const bool compressed = nb.compression != 0;
    const int16_t kl = nb.key_length;
    const int16_t stride = fixed_entry_size(nb);
    const uint8_t* const keys = nb.entries + pointer_bytes(nb);  // entry 1's key, uncompressed
    int16_t last = 0;                                            // fast: the entry compared last
    auto compare_with = [&](const uint8_t* entry_key) -> int16_t {
        if constexpr (fast) {
            return compare_left_first(key, entry_key, kl);
        } else {
            return compare_keys(key, entry_key, index);
        }
    };
    auto compare = [&](int16_t n) -> int16_t {
        if constexpr (fast) {
            last = n;
            return compare_left_first(key, keys + (n - 1) * stride, kl);
        } else {
            return compare_keys(key, locate_entry(nb, n), index);
        }
    };
    search_result r;
    auto done = [&]() {
        if constexpr (fast) {
            if (last > 0) (void)locate_entry(nb, last);
        }
        return r;
    };
    auto beyond = [&]() {
        r.compare = 1;
        r.slot = 0;
        r.answer = beyond_node;
        return done();
    };
    auto damaged = [&](int16_t check) {
        (void)isam::report_damage(check, nb.file_number, nb.position);
        r = search_result{};
        r.answer = damaged_node;
        return r;
    };
    int16_t lo = 1;
    int16_t hi = nb.key_count;

    // 1. The node's upper bound: a leaf's high key, an uncompressed inner
    // node's last entry.
    if (nb.leaf != 0) {
        if (compare_with(high_key_slot(nb)) > 0) return beyond();
        if (mode == search_mode::at_least && nb.key_count == 0 && nb.right != 0) return beyond();
    } else if (!compressed && nb.key_count > 0) {
        if (compare(nb.key_count) > 0) return beyond();
    }

    // 2. An empty node.
    if (nb.key_count == 0) {
        r.slot = 0;
        r.compare = -1;
        r.answer = no_entry;
        return done();
    }

    // 3. Narrow the range: halving for fixed-size entries; a compressed
    // node starts after its current entry when the key lies beyond it.
    if (!compressed) {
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
        if (hi < lo) return damaged(isam::fatal::search_bounds_crossed);
    } else if (nb.current_number > 0) {
        const int16_t c = compare_with(nb.decoded.data() + pointer_bytes(nb));
        r.prev_compare = c;
        r.prev_trail = nb.current_trail;
        if (c > 0) {
            lo = int16_t(nb.current_number + 1);
        } else if (c == 0) {
            r.compare = 0;
            r.prev_compare = -1;
            r.slot = nb.current_number;
            r.answer = nb.current_number;
            return done();
        } else {
            r.prev_compare = 0;
        }
    }

    // 4. Scan.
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

    // 5. The key is greater than every entry.
    if ((mode == search_mode::at_least && nb.right != 0) || (compressed && nb.leaf == 0))
        return beyond();
    r.compare = r.prev_compare;
    r.slot = int16_t(nb.key_count + 1);
    r.answer = no_entry;
    return done();
}

}  // namespace

search_result search_node(node_buffer& nb, const uint8_t* key, search_mode mode) {
    const isam::file_control& index = isam::engine.files[nb.file_number];
    const int16_t type = int16_t(index.header.key_type & ~key_type_ignored);
    if (nb.compression == 0 && type == compare_left_to_right)
        return search_entries<true>(nb, key, mode, index);
    // A key type compare_keys does not know (from a damaged header, read
    // again from the disk) is damage met here, before any comparison.
    if (!known_key_type(type)) {
        (void)isam::report_damage(isam::fatal::unknown_key_type, nb.file_number, nb.position);
        search_result r;
        r.answer = damaged_node;
        return r;
    }
    return search_entries<false>(nb, key, mode, index);
}

status_and<int32_t> root_of(isam::file_control& index) {
    isam::file_control& host = isam::host_of(index);
    if (isam::opened_shared(host)) {
        if (int16_t rc = isam::read_header(host)) return {rc, 0};
    }
    return {0, index.header.root_position};
}

leaf_search search_leaf(node_buffer* leaf, isam::file_control& index, const uint8_t* key,
                        search_mode mode, read_mode reads, unread_nodes* unread, uint8_t* found_key) {
    const search_mode leaf_mode = mode == search_mode::exact ? search_mode::exact
                                                             : search_mode::at_least;
    const bool once = reads == read_mode::once;
    walk_guard walk(index, reads);
    for (;;) {
        const int32_t visited = leaf->position;
        const search_result r = search_node(*leaf, key, leaf_mode);
        if (r.answer == damaged_node) return {.status = isam::err::index_damaged, .at = r};
        if (r.answer == beyond_node) {
            if (unread != nullptr && unread->count > 0) unread->stale = true;
            if (int16_t stop = walk.step(leaf->right)) return {.status = stop, .at = r};
            // The last leaf bounds every key. Read once, it may have met a
            // split being written (the old header, the new high key): the
            // find is made again with the double read, as for a node that
            // fails a check.
            if (leaf->right == 0 && once) return {.status = isam::err::read_failed, .at = r};
            const auto [rc, next] = get_node(leaf->right, index, reads);
            if (rc != 0) return {.status = rc, .at = r};
            leaf = next;
            // A right link read once may be torn and name a node of
            // another level: a doubt.
            if (once && leaf->leaf == 0) return {.status = isam::err::read_failed, .at = r};
            continue;
        }
        if (r.answer == no_entry) return {.leaf = visited, .at = r};
        copy_key(found_key, locate_entry(*leaf, r.answer), index.header.key_length);
        return {.found = record_position(*leaf, r.answer), .leaf = visited, .at = r};
    }
}

status_and<node_buffer*> descend(isam::file_control& index, const uint8_t* key, int32_t pos,
                                 const descent_faults& faults, descent_path* path, read_mode reads,
                                 unread_nodes* unread) {
    if (path != nullptr) *path = descent_path{};
    walk_guard walk(index, reads);
    int16_t depth = 0;
    // Read once, a damaged-looking tree may be a torn read: the walk stops
    // with a doubt, and the find is made again agreed.
    auto give_up = [&index, reads](int16_t number, int32_t node) -> status_and<node_buffer*> {
        if (reads == read_mode::once) return {isam::err::read_failed};
        return {isam::report_damage(number, index.file_number, node)};
    };
    for (;;) {
        if (int16_t stop = walk.step(pos)) return {stop};
        const auto [rc, nb] = get_node(pos, index, reads, unread);
        if (rc != 0) return {rc};
        if (nb->leaf != 0) return {0, nb};
        const search_result r = search_node(*nb, key, search_mode::locate);
        if (r.answer == damaged_node) return {isam::err::index_damaged};
        if (r.answer == beyond_node) {
            if (unread != nullptr && unread->count > 0) unread->stale = true;
            pos = nb->right;
        } else if (r.answer == no_entry) {
            return give_up(faults.inner_not_found, nb->position);
        } else {
            if (++depth > max_reached_levels) return give_up(isam::fatal::insert_too_deep, nb->position);
            if (path != nullptr) {
                // An insertion records one node per level, and a tree of
                // more levels than it can record takes no more keys: the
                // insertion fails and its caller undoes what it began.
                if (depth > max_inner_levels) return {isam::err::tree_too_deep};
                path->nodes[size_t(depth)] = pos;
                path->depth = depth;
            }
            pos = child_pointer(*nb, r.answer);
        }
        if (pos == 0) return give_up(faults.zero_node, nb->position);
    }
}

change_descent descend_for_change(isam::file_control& index, const uint8_t* key,
                                  const descent_faults& faults, descent_path* path) {
    change_descent d;
    // The header and every node read on the way hold the index's flock
    // once, shared (the rules of a hold: pager/file_io.h). The descent
    // only reads: no wait, no write, no lock; the hold ends before the
    // caller locks the leaf, which may wait for another process.
    isam::file_hold hold(isam::host_of(index), false);
    const auto [rc, root] = root_of(index);
    if (rc != 0 || root == 0) {
        d.status = rc;
        if (path != nullptr) *path = descent_path{};
        return d;
    }
    const auto [down, leaf] = descend(index, key, root, faults, path, read_mode::pooled, &d.unread);
    d.status = down;
    if (down == 0) d.leaf = leaf->position;
    return d;
}

leaf_search descend_to_leaf(isam::file_control& index, const uint8_t* key, search_mode mode,
                            read_mode reads, uint8_t* found_key) {
    empty_key(found_key);
    // A single-read find takes the root from the header's bytes alone and
    // inner nodes from the pool; the others read the header whole.
    const bool once = reads == read_mode::once;
    int32_t root = 0;
    if (once) {
        if (int16_t rc = isam::peek_root(index, root)) return {.status = rc};
    } else {
        const auto [rc, header_root] = root_of(index);
        if (rc != 0) return {.status = rc};
        root = header_root;
    }
    if (root == 0) return {};
    unread_nodes unread;
    unread_nodes* listed = once ? &unread : nullptr;
    leaf_search found{};
    const auto [down, leaf] = descend(
        index, key, root, {isam::fatal::search_inner_not_found, isam::fatal::search_zero_node}, nullptr,
        reads, listed);
    if (down == 0) {
        found = search_leaf(leaf, index, key, mode, reads, listed, found_key);
    } else {
        found.status = down;
    }
    // Out of date, or no answer: the next find reads them afresh.
    if (unread.stale || (once && found.found == 0)) forget_unread(unread, index);
    found.stale = unread.stale;
    return found;
}

status_and<int16_t> inner_levels(isam::file_control& index) {
    const auto [rc, root] = root_of(index);
    if (rc != 0) return {rc, 0};
    int32_t pos = root;
    if (pos == 0) return {0, 0};
    for (int16_t levels = 0;; ++levels) {
        const auto [read, nb] = get_node(pos, index, read_mode::agreed);
        if (read != 0) return {read, 0};
        if (nb->leaf != 0 || levels > max_reached_levels) return {0, levels};
        pos = child_pointer(*nb, 1);
        if (pos == 0) return {0, levels};
    }
}

int16_t tree_room(int16_t file) {
    const auto [found, fc] = isam::get_file_control(file);
    if (found != 0) return found;
    const int64_t fanout = std::max<int64_t>(2, fc->header.inner_max_keys / 2);
    int64_t least = 1;  // nodes of the smallest tree that deep, up to a bound
    for (int16_t l = 0; l < max_reached_levels && least <= INT32_MAX; ++l) least *= fanout;
    if (nodes_in_file(*fc) < least) return 0;
    const auto [rc, levels] = inner_levels(*fc);
    if (rc != 0) return rc;
    return levels >= max_reached_levels ? isam::err::tree_too_deep : int16_t(0);
}

namespace {

// The answer of a look-up that found no such key (status 0, position 0) or
// failed (its status, position 0).
constexpr key_found not_found{};
key_found failed(int16_t status) { return {status, 0}; }

// What a leaf search found: the key's position, none, or the failure.
key_found answer_of(const leaf_search& found) { return {found.status, found.found}; }

key_found next_entry(int16_t file, uint8_t* out);
key_found previous_entry(int16_t file, uint8_t* out);

// The exact search as reads says (read_mode::once only where it may be
// used), the cursor left on the entry found.
leaf_search find_exact(isam::file_control& fc, const uint8_t* key, read_mode reads) {
    const leaf_search found = descend_to_leaf(fc, key, search_mode::exact, reads);
    fc.current_node = found.leaf;
    fc.current_entry = found.at.slot;
    return found;
}

key_found find_exact(int16_t file, const uint8_t* key) {
    const auto [rc, fc] = isam::get_file_control(file);
    if (rc != 0) return failed(rc);
    return answer_of(find_exact(*fc, key, read_mode::agreed));
}

// find_key_ge, and whether the key found equals the key asked for.
key_found find_at_least(int16_t file, const uint8_t* key, uint8_t* out, bool& equal) {
    equal = false;
    const auto [rc, fc] = isam::get_file_control(file);
    if (rc != 0) {
        empty_key(out);
        return failed(rc);
    }
    key_bytes found_key;
    const leaf_search found = descend_to_leaf(*fc, key, search_mode::at_least, read_mode::agreed,
                                              found_key.data());
    if (found.found == 0) {
        fc->current_node = 0;
        fc->current_entry = 0;
        empty_key(out);
        return answer_of(found);
    }
    fc->current_node = found.leaf;
    fc->current_entry = found.at.slot;
    equal = found.at.compare == 0;
    copy_key(out, found_key.data(), fc->header.key_length);
    return answer_of(found);
}

key_found find_ge(int16_t file, const uint8_t* key, uint8_t* out) {
    bool equal = false;
    return find_at_least(file, key, out, equal);
}

// The look-ups below that take two steps (a search, then a step from the
// entry it found) make both under one shared hold of the index's flock:
// another process's insertion between them would move the entry the
// cursor names, and the step would then answer the key itself or a key
// below it. Both steps only read; the hold ends before the answer returns.
isam::file_hold hold_of(int16_t file) {
    const auto [rc, fc] = isam::get_file_control(file);
    if (rc != 0) return {};
    return isam::file_hold(isam::host_of(*fc), false);
}

key_found find_gt(int16_t file, const uint8_t* key, uint8_t* out) {
    bool equal = false;
    const isam::file_hold hold = hold_of(file);
    const key_found found = find_at_least(file, key, out, equal);
    if (found.position != 0 && equal) return next_entry(file, out);
    return found;
}

key_found find_lt(int16_t file, const uint8_t* key, uint8_t* out) {
    const isam::file_hold hold = hold_of(file);
    const key_found found = find_exact(file, key);
    if (found.status != 0) {
        empty_key(out);
        return found;
    }
    return previous_entry(file, out);
}

key_found find_le(int16_t file, const uint8_t* key, uint8_t* out) {
    const isam::file_hold hold = hold_of(file);
    const key_found found = find_exact(file, key);
    if (found.position != 0) {
        const auto [rc, fc] = isam::get_file_control(file);
        if (rc == 0) copy_key(out, key, fc->header.key_length);
        return found;
    }
    if (found.status != 0) {
        empty_key(out);
        return found;
    }
    return previous_entry(file, out);
}
// first_key (last false) and last_key: down the first (last) child of each
// inner level to a leaf, then to the first (last) leaf that holds entries.
// Coming down the right edge, the node an inner entry names may have split
// meanwhile: every level is followed to its last node first, and the leaf
// level too before going back over empty leaves.
key_found end_key(int16_t file, uint8_t* out, bool last) {
    const auto looked = isam::get_file_control(file);
    empty_key(out);
    if (looked.status != 0) return failed(looked.status);
    isam::file_control* const fc = looked.value;
    fc->current_node = 0;
    fc->current_entry = 0;
    const auto [rc, root] = root_of(*fc);
    if (rc != 0) return failed(rc);
    int32_t pos = root;
    if (pos == 0) return not_found;
    node_buffer* nb = nullptr;
    walk_guard walk(*fc, read_mode::agreed);
    auto damaged = [fc](int16_t check, int32_t node) {
        return failed(isam::report_damage(check, fc->file_number, node));
    };
    // To the neighbour the link names; 0, or the failure that ends the walk.
    auto move_to = [&](int32_t link) -> int16_t {
        if (int16_t stop = walk.step(link)) return stop;
        pos = link;
        const auto [read, next] = get_node(pos, *fc, read_mode::agreed);
        nb = next;
        return read;
    };
    for (int16_t depth = 0;; ++depth) {
        if (depth > max_reached_levels) return damaged(isam::fatal::insert_too_deep, pos);
        const auto [read, here] = get_node(pos, *fc, read_mode::agreed);
        if (read != 0) return failed(read);
        nb = here;
        if (nb->leaf != 0) break;
        if (last) {
            while (nb->right != 0)
                if (int16_t stop = move_to(nb->right)) return failed(stop);
        }
        const int32_t parent = pos;
        pos = child_pointer(*nb, last ? nb->key_count : 1);
        if (pos == 0)
            return damaged(last ? isam::fatal::last_key_zero_node : isam::fatal::first_key_zero_node,
                           parent);
    }
    if (last) {
        while (nb->right != 0)
            if (int16_t stop = move_to(nb->right)) return failed(stop);
    }
    while (nb->key_count == 0) {
        const int32_t link = last ? nb->left : nb->right;
        if (link == 0) return not_found;
        if (int16_t stop = move_to(link)) return failed(stop);
    }
    const int16_t n = last ? nb->key_count : int16_t(1);
    fc->current_node = pos;
    fc->current_entry = n;
    copy_key(out, locate_entry(*nb, n), fc->header.key_length);
    return {0, record_position(*nb, n)};
}

key_found next_entry(int16_t file, uint8_t* out) {
    const auto [found, fc] = isam::get_file_control(file);
    empty_key(out);
    if (found != 0) return failed(found);
    walk_guard walk(*fc, read_mode::agreed);
    while (fc->current_node != 0) {
        if (int16_t stop = walk.step(fc->current_node)) return failed(stop);
        const auto [rc, nb] = get_node(fc->current_node, *fc, read_mode::agreed);
        if (rc != 0) return failed(rc);
        if (fc->current_entry < nb->key_count) {
            ++fc->current_entry;
            copy_key(out, locate_entry(*nb, fc->current_entry), fc->header.key_length);
            return {0, record_position(*nb, fc->current_entry)};
        }
        fc->current_node = nb->right;
        fc->current_entry = 0;
    }
    return not_found;
}

// A left neighbour with a negative key count: damage (read_node admits
// none, so only a node changed under a cached buffer shows one).
key_found negative_count(isam::file_control& fc, int32_t node) {
    return failed(isam::report_damage(isam::fatal::negative_key_count_previous, fc.file_number, node));
}

key_found previous_entry(int16_t file, uint8_t* out) {
    const auto [found, fc] = isam::get_file_control(file);
    empty_key(out);
    if (found != 0) return failed(found);
    if (fc->current_node == 0) return not_found;
    int16_t retries = previous_key_retries;
    walk_guard walk(*fc, read_mode::agreed);
    int32_t b = fc->current_node;
    auto [rc, nb] = get_node(b, *fc, read_mode::agreed);
    if (rc != 0) return failed(rc);
    for (;;) {
        // The leaf may have lost entries since the cursor was set.
        if (fc->current_entry > nb->key_count + 1) fc->current_entry = int16_t(nb->key_count + 1);
        if (fc->current_entry > 1) {
            --fc->current_entry;
            copy_key(out, locate_entry(*nb, fc->current_entry), fc->header.key_length);
            return {0, record_position(*nb, fc->current_entry)};
        }
        const int32_t left = nb->left;
        fc->current_node = left;
        if (left == 0) return not_found;
        auto [read, ln] = get_node(left, *fc, read_mode::agreed);
        if (read != 0) return failed(read);
        if (ln->key_count < 0) return negative_count(*fc, left);
        if (ln->right != b && ln->right != 0) {
            // A split of the left neighbour writes b's left link last; until
            // then (or for good, when the writer died in between) the link
            // names the node that was split, and b's neighbour lies to its
            // right. Moving right finds it.
            const auto [moved, neighbour] = neighbour_to_the_left_of(*fc, ln, b);
            if (moved != 0) return failed(moved);
            ln = neighbour;
            if (ln->right == b) {
                fc->current_node = ln->position;
                if (ln->key_count < 0) return negative_count(*fc, ln->position);
            }
        }
        if (ln->right != b) {
            // b's left link is out of date: read b again.
            if (retries == 0) return failed(isam::err::previous_link_lost);
            --retries;
            fc->current_node = b;
            const auto [again, fresh] = get_node(b, *fc, read_mode::agreed);
            if (again != 0) return failed(again);
            nb = fresh;
            continue;
        }
        fc->current_entry = ln->key_count;
        if (ln->key_count == 0) {
            if (int16_t stop = walk.step(ln->position)) return failed(stop);
            b = ln->position;   // an empty leaf: step over it
            nb = ln;
            continue;
        }
        copy_key(out, locate_entry(*ln, ln->key_count), fc->header.key_length);
        return {0, record_position(*ln, ln->key_count)};
    }
}

}  // namespace

key_search search_key(int16_t file, const uint8_t* key, read_mode reads) {
    const auto [looked, fc] = isam::get_file_control(file);
    if (looked != 0) return {.answer = failed(looked)};
    isam::file_control& host = isam::host_of(*fc);
    const bool shared = isam::opened_shared(host);
    // Single reads need fixed-size entries, which the node checks bound.
    if (reads == read_mode::once && (!shared || (fc->header.key_type & compression_bits) != 0))
        reads = read_mode::agreed;
    leaf_search found;
    if (reads == read_mode::once) {
        // No flock: what a single read gives is checked (btree/node.h).
        found = find_exact(*fc, key, reads);
    } else {
        // The careful pass holds the index's flock once, shared, from the
        // header's read to the leaf's and its right neighbours': no
        // writer's transfer, ours or the DOS side's, can fall inside it
        // (each holds the flock exclusive), so the pass sees the file as
        // it stood between two writes and reads each node once. What it can
        // still meet is a split half made (the new node linked, the parent
        // not yet told), which moving right follows. Nothing in the pass
        // waits, writes or locks; the hold ends before the search returns.
        isam::file_hold hold(host, false);
        found = find_exact(*fc, key, reads);
    }
    // The leaf is read afresh next time whatever the pool holds: its buffer
    // goes first, and the inner nodes stay.
    if (shared && found.leaf != 0) {
        if (node_buffer* nb = find_buffer(found.leaf, fc->file_number))
            if (nb->leaf != 0 && nb->state == buffer_state::clean) demote_buffer(*nb);
    }
    return {.answer = answer_of(found), .reads = reads, .stale = found.stale};
}

key_found find_key(int16_t file, const uint8_t* key) {
    return search_key(file, key, read_mode::agreed).answer;
}
key_found find_key_ge(int16_t file, const uint8_t* key, uint8_t* out) { return find_ge(file, key, out); }
key_found find_key_gt(int16_t file, const uint8_t* key, uint8_t* out) { return find_gt(file, key, out); }
key_found find_key_lt(int16_t file, const uint8_t* key, uint8_t* out) { return find_lt(file, key, out); }
key_found find_key_le(int16_t file, const uint8_t* key, uint8_t* out) { return find_le(file, key, out); }
key_found first_key(int16_t file, uint8_t* out) { return end_key(file, out, false); }
key_found last_key(int16_t file, uint8_t* out) { return end_key(file, out, true); }
key_found next_key(int16_t file, uint8_t* out) { return next_entry(file, out); }
key_found previous_key(int16_t file, uint8_t* out) { return previous_entry(file, out); }

}  // namespace btree
