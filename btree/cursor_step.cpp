// btree/cursor_step.cpp - one step of an index's cursor, taken only when the
// cursor's leaf, read afresh, still holds the current record's key at the
// cursor's entry.
#include "btree/cursor_step.h"

#include <algorithm>
#include <cstring>

#include "btree/node.h"
#include "btree/pool.h"
#include "btree/search.h"
#include "btree/state.h"
#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/header.h"

namespace btree {

using isam::file_control;

namespace {

// A read that failed while checking is not this routine's to report: the
// search reads the same nodes and answers for it.
step_result stale() { return step_result::stale; }

step_result found(file_control& index, btree::node_buffer& nb, int32_t leaf, int16_t entry,
                  uint8_t* out, int32_t& position) {
    std::memcpy(out, btree::locate_entry(nb, entry), size_t(index.header.key_length));
    position = btree::record_position(nb, entry);
    index.current_node = leaf;
    index.current_entry = entry;
    // A shared file's leaf is read afresh at the next step: its buffer goes
    // first, so that a long scan does not push the inner nodes out.
    if (opened_shared(host_of(index))) btree::demote_buffer(nb);
    return step_result::stepped;
}

step_result at_end(file_control& index, uint8_t* out, int32_t& position) {
    out[0] = 0;
    position = 0;
    index.current_node = 0;
    index.current_entry = 0;
    return step_result::stepped;
}

// The cursor's leaf as the disk holds it now. A node of a shared file is
// normally read until two reads agree, so that a write under way in
// another process is not taken half done. When the pool still holds the
// leaf's image whole from the last step (checked that way) and one read gives
// the same bytes, that image is current: a read whose every byte equals
// an image the node once held whole shows the node whole as it is at the
// end of that read. So the common step costs one read, not two.
btree::node_buffer* fresh_leaf(file_control& index, int32_t pos) {
    file_control& host = host_of(index);
    btree::tree_state& t = btree::tree;
    if (opened_shared(host) && t.check_image != nullptr) {
        btree::node_buffer* nb = btree::find_buffer(pos, index.file_number);
        if (nb != nullptr && nb->state == btree::buffer_state::clean && nb->sound) {
            // A read that fails here is made again by get_node, which
            // answers for it.
            if (read_at(host, pos, t.check_image, nb->node_size) == 0 &&
                std::memcmp(t.check_image, nb->image, size_t(nb->node_size)) == 0) {
                btree::touch_buffer(*nb);
                return nb;
            }
        }
    }
    return btree::get_node(pos, index, btree::read_mode::agreed).value;
}

// Where the cursor stands: a leaf, its buffer, an entry of it.
struct cursor_at {
    node_buffer* nb = nullptr;
    int32_t leaf = 0;
    int16_t entry = 0;
};

enum class move_result : uint8_t { moved, end, stale };

// One entry forward (or back) from at, over leaves emptied by deletions,
// which stay linked; at changes only when the move is made. A left link
// is trusted only while the leaf it names links back: a split under way
// in another process leaves it out of date for a moment, and the search
// (which retries) sorts that out. A walk that meets more leaves than the
// file holds follows links that loop: stale, and the search reports it.
move_result move_cursor(file_control& index, cursor_at& at, bool forward) {
    node_buffer* nb = at.nb;
    if (forward && at.entry < nb->key_count) {
        ++at.entry;
        return move_result::moved;
    }
    if (!forward && at.entry > 1) {
        --at.entry;
        return move_result::moved;
    }
    btree::walk_guard walk(index, btree::read_mode::agreed);
    for (int32_t b = at.leaf;;) {
        const int32_t pos = forward ? nb->right : nb->left;
        if (pos == 0) return move_result::end;
        if (walk.step(pos) != 0) return move_result::stale;
        nb = btree::get_node(pos, index, btree::read_mode::agreed).value;
        if (nb == nullptr) return move_result::stale;
        if (!forward && (nb->right != b || nb->key_count < 0)) return move_result::stale;
        if (nb->key_count > 0) {
            at = {nb, pos, forward ? int16_t(1) : nb->key_count};
            return move_result::moved;
        }
        b = pos;
    }
}

// The cursor's leaf read afresh, when its entry at the cursor still holds
// key; nb nullptr otherwise.
cursor_at on_key(file_control& index, const uint8_t* key) {
    const int32_t leaf = index.current_node;
    const int16_t entry = index.current_entry;
    if (leaf <= 0 || entry < 1) return {};
    btree::node_buffer* nb = fresh_leaf(index, leaf);
    if (nb == nullptr || nb->leaf == 0 || entry > nb->key_count ||
        !btree::same_key(btree::locate_entry(*nb, entry), key, index))
        return {};
    return {nb, leaf, entry};
}

// The record position of entry n of a leaf of fixed-size entries, read in
// place: the buffer's current entry stays as it is.
int32_t fixed_record_position(const btree::node_buffer& nb, int32_t n) {
    const uint8_t* e = nb.entries + size_t(n - 1) * size_t(btree::fixed_entry_size(nb));
    if (nb.kind == btree::entry_kind::duplicates_leaf)
        return isam::get_be32(e + nb.key_length - pointer_size);
    return isam::get_i32(e);
}

}  // namespace

int32_t record_ahead(file_control& index, int16_t ahead, bool forward) {
    int32_t pos = index.current_node;
    int32_t entry = index.current_entry;  // 0: before the first entry of the leaf at pos
    int32_t left = ahead;
    if (pos <= 0 || entry < 1 || left < 1) return 0;
    // A bounded walk: a loop of links (damage) ends it, and so do more
    // emptied leaves than a prefetch is worth.
    for (int hops = 0; hops <= ahead + 8 && pos != 0; ++hops) {
        btree::node_buffer* nb = btree::find_buffer(pos, index.file_number);
        // Only a leaf of fixed-size entries: an entry's place is then found
        // without decoding, which would move the buffer's own cursor.
        if (nb == nullptr || nb->leaf == 0 || nb->compression != 0 || nb->key_count < 0) return 0;
        if (entry < 0) entry = nb->key_count + 1;  // come from the right
        if (forward) {
            if (entry + left <= nb->key_count) return fixed_record_position(*nb, entry + left);
            left -= std::max<int32_t>(0, nb->key_count - entry);
            pos = nb->right;
            entry = 0;
        } else {
            if (entry - left >= 1) return fixed_record_position(*nb, entry - left);
            left -= std::max<int32_t>(0, entry - 1);
            pos = nb->left;
            entry = -1;
        }
    }
    return 0;
}

step_result step_cursor(file_control& index, const uint8_t* key, bool forward, uint8_t* out,
                        int32_t& position) {
    position = 0;
    cursor_at at = on_key(index, key);
    if (at.nb == nullptr) return stale();
    switch (move_cursor(index, at, forward)) {
    case move_result::moved: return found(index, *at.nb, at.leaf, at.entry, out, position);
    case move_result::end: return at_end(index, out, position);
    case move_result::stale: break;
    }
    return stale();
}

run_result step_run(file_control& index, const uint8_t* key, bool forward, int16_t max, uint8_t* keys,
                    int32_t* positions) {
    file_control& host = host_of(index);
    const size_t key_length = size_t(index.header.key_length);
    max = std::min(max, max_run_steps);
    run_result run;
    // Shared, for the leaf's read and the reads of the leaves beside it.
    isam::file_hold hold(host, false);
    if (opened_shared(host) && host.flock_held == 0) {
        // No flock: another process may write between two steps, so each
        // step reads its leaf afresh, as a single step does.
        const uint8_t* from = key;
        for (; run.steps < max; ++run.steps) {
            uint8_t* out = keys + size_t(run.steps) * key_length;
            int32_t& position = positions[run.steps];
            if (step_cursor(index, from, forward, out, position) == step_result::stale) break;
            if (position == 0) {
                run.end = true;
                break;
            }
            from = out;
        }
        run.stale = run.steps == 0 && !run.end;
        return run;
    }
    cursor_at at = on_key(index, key);
    if (at.nb == nullptr) {
        run.stale = true;
        return run;
    }
    for (; run.steps < max; ++run.steps) {
        const int32_t left_behind = at.leaf;
        const move_result m = move_cursor(index, at, forward);
        if (m != move_result::moved) {
            run.end = m == move_result::end;
            break;
        }
        // A leaf the run has left is read afresh by whoever needs it next:
        // its buffer goes first (found does that for the last one).
        if (at.leaf != left_behind && opened_shared(host))
            if (btree::node_buffer* gone = btree::find_buffer(left_behind, index.file_number))
                btree::demote_buffer(*gone);
        // The key found copied out (found sets the cursor on it).
        int32_t position = 0;
        (void)found(index, *at.nb, at.leaf, at.entry, keys + size_t(run.steps) * key_length, position);
        positions[run.steps] = position;
    }
    if (run.end) {
        uint8_t none[1];
        int32_t position = 0;
        (void)at_end(index, none, position);
    }
    run.stale = run.steps == 0 && !run.end;
    return run;
}

}  // namespace btree
