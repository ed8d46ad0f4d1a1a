// btree/delete.cpp - key deletion: one leaf changes, under its node lock.
#include "btree/delete.h"

#include <cstring>

#include "btree/insert.h"
#include "btree/search.h"
#include "btree/state.h"
#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"

namespace btree {

// The cursor must already stand on the entry to remove. Only the buffer changes; the caller writes
// the node.
void delete_entry(node_buffer& nb) {
    const int16_t j = nb.current_number;
    const int16_t o = nb.current_offset;
    const int16_t n = nb.current_length;
    const int16_t p = pointer_bytes(nb);
    const bool lead = (nb.compression & leading_compression) != 0;
    const bool trail = (nb.compression & trailing_compression) != 0;

    // The last entry has no successor whose compression depends on it, so shortening the used
    // bytes is enough.
    if (j == nb.key_count) {
        --nb.key_count;
        nb.bytes_used = int16_t(nb.bytes_used - n);
        clear_cursor(nb);
        return;
    }
    // The lead byte counts the key bytes an entry leaves out because it shares them with its
    // predecessor: lc is for the entry that goes, ln and tn are the lead and trail bytes of the
    // one after it.
    int16_t lc = 0, ln = 0, tn = 0;
    if (lead) {
        lc = nb.entries[o + p];
        ln = nb.entries[o + n + p];
        if (trail) tn = nb.entries[o + n + p + 1];
    }
    (void)locate_entry(nb, int16_t(j + 1));
    int16_t removed = n;
    // The entry that goes shares its first lc bytes with its own predecessor. If the following
    // entry relies on no more than those, it stays correct unchanged.
    if (ln <= lc) {
        shift_tail_down(nb, n, int16_t(o + n));
    } else {
        // The following entry shared key bytes lc ... ln - 1 with the entry
        // that goes, and only that entry stores them: the following entry
        // takes them over in place.
        const int16_t h = trail ? 2 : 1;
        // With n = 12, lc = 2 and ln = 5, three key bytes stay behind for the following entry, so
        // only 9 bytes go.
        removed = int16_t(n - ln + lc);
        if (removed <= 0) isam::fatal_error(isam::fatal::delete_nothing_to_remove);
        if (trail) nb.entries[o + p + 1] = uint8_t(tn);
        // With a pointer in front, the following entry's pointer and its lead and trail bytes move
        // down over the old ones. Without one, the lead byte at o already holds lc.
        if (p != 0) {
            nb.entries[o + n + p] = uint8_t(lc);
            std::memmove(nb.entries + o, nb.entries + o + n, size_t(p + h));
        }
        shift_tail_down(nb, removed, int16_t(o + n + p + h));
        nb.current_length = int16_t(nb.current_length + ln - lc);
    }
    nb.bytes_used = int16_t(nb.bytes_used - removed);
    // The cursor now names the following entry, which has taken over the removed one's offset and
    // number.
    nb.current_offset = o;
    --nb.key_count;
    --nb.current_number;
}

int16_t remove_key(isam::file_control& index, const uint8_t* key, int32_t position) {
    if (isam::opened_read_only(isam::host_of(index))) return isam::err::read_only_file;
    const change_descent down = descend_for_change(
        index, key, {isam::fatal::delete_inner_not_found, isam::fatal::delete_zero_node}, nullptr);
    if (down.status != 0) return down.status;
    if (down.leaf == 0) return isam::err::key_not_found;
    int32_t pos = down.leaf;
    if (int16_t rc = isam::lock_node(index, pos)) return rc;
    // The leaf's read under its lock and its write hold the index's flock
    // once, exclusive: taken after the leaf's lock and ended before return;
    // a lock that has to wait on the way right ends it (the rules of a
    // hold: pager/file_io.h).
    isam::file_hold hold(isam::host_of(index), true);
    const auto [read, locked_leaf] = get_node(pos, index, read_mode::locked);
    if (read != 0) {
        isam::release_node_lock(index, pos);
        return read;
    }
    const node_search found = move_right(key, index, locked_leaf);
    if (found.status != 0) return found.status;
    node_buffer* const leaf = found.node;
    // A move right shows a node of the descent out of date.
    if (leaf->position != pos || down.unread.stale) forget_unread(down.unread, index, leaf->position);
    pos = leaf->position;
    auto unlock_with = [&](int16_t code) {
        if (int16_t rc = isam::unlock_node(index, pos)) return rc;
        return code;
    };
    if (found.at.compare != 0) return unlock_with(isam::err::key_not_found);
    if (record_position(*leaf, found.at.slot) != position)
        return unlock_with(isam::err::key_position_differs);
    (void)locate_entry(*leaf, found.at.slot);
    delete_entry(*leaf);
    if (int16_t rc = write_node(*leaf, leaf->key_count)) {
        isam::release_node_lock(index, pos);
        return rc;
    }
    hold.end();
    if (int16_t rc = isam::unlock_node(index, pos)) {
        // The key is gone; a failed delete puts it back, so that it has
        // changed nothing. The key may be the work key add_key fills.
        isam::release_node_lock(index, pos);
        key_bytes again;
        std::memcpy(again.data(), key, size_t(index.header.key_length));
        (void)add_key(index.file_number, again.data(), position, split_middle);
        return rc;
    }
    return 0;
}

int16_t delete_key(int16_t file, const uint8_t* key, int32_t position) {
    const auto [looked, fc] = isam::get_file_control(file);
    if (looked != 0) return looked;
    const int16_t kl = fc->header.key_length;
    std::memcpy(tree.work_key.data(), key, size_t(kl));
    if (fc->header.duplicates != 0) isam::put_be32(tree.work_key.data() + kl - 4, position);
    return remove_key(*fc, tree.work_key.data(), position);
}

}  // namespace btree
