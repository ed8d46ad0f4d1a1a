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
    const int32_t leaf = index.current_node;
    const int16_t entry = index.current_entry;
    if (leaf <= 0 || entry < 1) return step_result::stale;
    btree::node_buffer* nb = fresh_leaf(index, leaf);
    if (nb == nullptr) return stale();
    if (nb->leaf == 0 || entry > nb->key_count) return step_result::stale;
    if (!btree::same_key(btree::locate_entry(*nb, entry), key, index)) return step_result::stale;

    if (forward) {
        if (entry < nb->key_count) return found(index, *nb, leaf, int16_t(entry + 1), out, position);
        // The first key of the nearest leaf to the right that has any; a
        // leaf emptied by deletions stays linked and is stepped over.
        for (int32_t pos = nb->right; pos != 0; pos = nb->right) {
            nb = btree::get_node(pos, index, btree::read_mode::agreed).value;
            if (nb == nullptr) return stale();
            if (nb->key_count > 0) return found(index, *nb, pos, 1, out, position);
        }
        return at_end(index, out, position);
    }

    if (entry > 1) return found(index, *nb, leaf, int16_t(entry - 1), out, position);
    // The last key of the nearest leaf to the left that has any. A left
    // link is trusted only while the leaf it names links back: a split
    // under way in another process leaves it out of date for a moment,
    // and the search (which retries) sorts that out.
    for (int32_t b = leaf;;) {
        const int32_t left = nb->left;
        if (left == 0) return at_end(index, out, position);
        nb = btree::get_node(left, index, btree::read_mode::agreed).value;
        if (nb == nullptr) return stale();
        if (nb->right != b || nb->key_count < 0) return step_result::stale;
        if (nb->key_count > 0) return found(index, *nb, left, nb->key_count, out, position);
        b = left;
    }
}

}  // namespace btree
