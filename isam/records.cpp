// isam/records.cpp - finds, adds, rewrites, deletes and scans of the records
// of an open file set, and the record lock table.
#include "isam/records.h"

#include <cstring>

#include "btree/cursor_step.h"
#include "btree/search.h"
#include "isam/keys.h"
#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/header.h"
#include "pager/lifecycle.h"

namespace isam {

namespace {

bool valid_number(int16_t file) {
    return engine.initialised && file >= 0 && file < engine.block_count && file < max_blocks;
}

// A block the record layer works on, or why there is none.
struct block_found {
    isam_status outcome{};
    file_control* fc = nullptr;
};

// The block of an open index with a data file behind it.
block_found index_block(int16_t index) {
    const auto [rc, fc] = get_file_control(index);
    if (rc != 0) return {file_failure(rc, index)};
    if (fc->header.file_type != type_index || index >= max_blocks ||
        record_layer.indexes[size_t(index)].data_file < 0)
        return {isam_failure(err::wrong_file_kind, index)};
    return {{}, fc};
}

// The block of an open fixed-length data file.
block_found data_block(int16_t file) {
    const auto [rc, fc] = get_file_control(file);
    if (rc != 0) return {file_failure(rc, file)};
    if (fc->header.file_type != type_data) return {isam_failure(err::not_data_file, file)};
    return {{}, fc};
}

// For a duplicates index the found key ends in the record's position.
void complete_search_key(int16_t index, int32_t position) {
    const file_control& fc = engine.files[index];
    if (fc.header.duplicates != 0 && fc.header.key_length >= 4)
        put_be32(record_layer.search_key.data() + fc.header.key_length - 4, position);
}

// The first non-deleted record of a data file from p on, stepping by step
// (plus or minus the record length); 0 when the scan leaves the records.
// Positions are worked out in 64 bits: a damaged header's logical end or a
// position near the top of the range must not overflow.
int32_t scan_records(file_control& fc, int64_t p, int32_t step) {
    const int32_t first = data_header_region(fc.header.record_length);
    bool reread = false;
    for (;;) {
        if (p < first) return 0;
        if (p + fc.header.record_length - 1 > fc.header.logical_end) {
            // Another process may have added records since the header was
            // read; look once.
            if (reread || step < 0 || read_header(fc) != 0) return 0;
            reread = true;
            continue;
        }
        uint8_t mark = 0;
        if (read_at(fc, int32_t(p), &mark, 1) != 0) return 0;
        if (mark != delete_mark) return int32_t(p);
        p += step;
    }
}

// Locks and reads a record found by position in a data file.
isam_status fetch_by_position(int16_t file, int32_t p, uint8_t* buffer) {
    if (p == 0) return isam_failure(err::record_not_found, file);
    if (const isam_status locked = take_record_lock(p, file); locked.status != 0) return locked;
    return read_found_record(file, -1, p, buffer);
}

// Releases every lock table entry. The error variables keep the outcome
// of the operation the locks were held for: a release reports nothing.
void release_lock_table() {
    for (lock_entry& e : record_layer.lock_table) {
        if (e.file < 0) continue;
        if (valid_number(e.file)) release_record_lock(engine.files[e.file], e.position);
        e = lock_entry{};
    }
}

}  // namespace

isam_status take_record_lock(int32_t position, int16_t file) {
    const bool fresh = record_layer.fresh_record;
    record_layer.fresh_record = false;
    if (record_layer.lock_mode == lock_none || record_layer.lock_mode == lock_suspend) return {};
    int16_t use = -1, free_entry = -1;
    for (int16_t i = 0; i < lock_table_size; ++i) {
        const lock_entry& e = record_layer.lock_table[size_t(i)];
        if (e.file < 0) {
            if (free_entry < 0) free_entry = i;
            continue;
        }
        if (e.file == file && e.position == position) {
            if (e.mode == record_layer.lock_mode) return {};
            use = i;
            break;
        }
    }
    if (use < 0) use = free_entry;
    if (use < 0) return isam_failure(err::lock_table_full, file);
    if (!fresh) {
        const auto [rc, fc] = get_file_control(file);
        if (rc != 0) return file_failure(rc, file);
        // A shared entry places no lock byte: it only keeps the record in
        // the table.
        if (record_layer.lock_mode == lock_exclusive) {
            if (int16_t locked = lock_data_record(*fc, position)) return file_failure(locked, file);
        }
    }
    record_layer.lock_table[size_t(use)] = lock_entry{file, record_layer.lock_mode, position};
    return {};
}

damage_record damage_met() { return engine.damage; }

int16_t set_lock_mode(int16_t mode) {
    switch (mode) {
    case lock_none:
        record_layer.lock_mode = lock_none;
        release_lock_table();
        return 0;
    case lock_release: release_lock_table(); return 0;
    case lock_exclusive:
        for (const lock_entry& e : record_layer.lock_table)
            if (e.file >= 0) return set_isam_error(err::locks_still_held, 0);
        record_layer.lock_mode = lock_exclusive;
        break;
    case lock_suspend:
        if (record_layer.lock_mode == lock_exclusive || record_layer.lock_mode == lock_shared)
            record_layer.lock_mode = lock_suspend;
        break;
    case lock_resume_exclusive:
        if (record_layer.lock_mode == lock_suspend) record_layer.lock_mode = lock_exclusive;
        break;
    case lock_resume_shared:
        if (record_layer.lock_mode == lock_suspend) record_layer.lock_mode = lock_shared;
        break;
    case lock_shared:
        if (record_layer.lock_mode == lock_exclusive) record_layer.lock_mode = lock_shared;
        break;
    default:
        break;
    }
    return set_isam_error(0, 0);
}

isam_status read_found_record(int16_t data, int16_t index, int32_t position, uint8_t* buffer) {
    if (int16_t rc = read_record_at(data, position, buffer)) return file_failure(rc, data);
    const file_control& fc = engine.files[data];
    if (buffer[0] == delete_mark && fc.header.file_type == type_data)
        return isam_failure(err::record_changed, data);
    if (index >= 0 && !record_layer.indexes[size_t(index)].unverifiable) {
        // The record may have been changed after its key was found.
        uint8_t key[max_key_length];
        const auto [refused, len] = isam::build_key(index, buffer, key, position);
        if (refused != 0) return file_failure(refused, index);
        if (len == 0 || !btree::same_key(key, record_layer.search_key.data(), engine.files[index]))
            return isam_failure(err::record_changed, data);
    }
    record_layer.data[size_t(data)].current_position = position;
    return {};
}

isam_status fetch_record(int16_t index, int32_t position, uint8_t* buffer) {
    if (position == 0) return isam_failure(err::record_not_found, index);
    const int16_t d = record_layer.indexes[size_t(index)].data_file;
    // The record's bytes are on their way to the cache while its lock and
    // its read's flock are taken.
    if (d >= 0 && d < engine.block_count) prefetch_at(engine.files[d], position, 0);
    if (const isam_status locked = take_record_lock(position, d); locked.status != 0) return locked;
    complete_search_key(index, position);
    return read_found_record(d, index, position, buffer);
}

namespace {

// fetch_record of what a look-up of the index answered.
isam_status fetch_found(int16_t index, btree::key_found found, uint8_t* buffer) {
    if (found.status != 0) return file_failure(found.status, index);
    return fetch_record(index, found.position, buffer);
}

// The find of find_record, its answer not yet reported.
isam_status find_by_key(int16_t index, const uint8_t* key, uint8_t* buffer) {
    const block_found block = index_block(index);
    if (block.fc == nullptr) return block.outcome;
    file_control* const fc = block.fc;
    std::memcpy(record_layer.search_key.data(), key, size_t(fc->header.key_length));
    // The one level that retries a find. Without record locks, and where
    // the found record's key can be built again and checked, the index is
    // searched with single reads (btree::read_mode::once): its answer is a
    // candidate. A record read whole that carries the key is the answer
    // whatever the index's bytes were; no position, or a record that cannot
    // be read or does not carry the key, may come from a read that met
    // another process's write (or from a record changed meanwhile), and the
    // key is then found again with the careful pass, which answers. An
    // index the search read agreed all the same (compressed keys) answers
    // a miss at once; a record changed meanwhile in a shared file is looked
    // for once more there too.
    const bool checked = (record_layer.lock_mode == lock_none ||
                          record_layer.lock_mode == lock_suspend) &&
                         !record_layer.indexes[size_t(index)].unverifiable;
    if (checked) {
        const btree::key_search first = btree::search_key(index, record_layer.search_key.data(),
                                                          btree::read_mode::once);
        const btree::key_found found = first.answer;
        if (first.reads != btree::read_mode::once && found.position == 0)
            return fetch_found(index, found, buffer);
        if (found.status == 0 && found.position != 0) {
            const isam_status fetched = fetch_record(index, found.position, buffer);
            if (fetched.status == 0 || !opened_shared(host_of(*fc))) return fetched;
        }
        std::memcpy(record_layer.search_key.data(), key, size_t(fc->header.key_length));
    }
    return fetch_found(index, btree::find_key(index, record_layer.search_key.data()), buffer);
}

}  // namespace

int16_t find_record(int16_t index, const uint8_t* key, uint8_t* buffer) {
    return report(find_by_key(index, key, buffer));
}

// The record whose key is the nearest at or beyond key in one direction;
// the key found goes to the search key.
static int16_t find_near_record(int16_t index, const uint8_t* key, uint8_t* buffer,
                                btree::key_found (*find)(int16_t, const uint8_t*, uint8_t*)) {
    const block_found block = index_block(index);
    if (block.fc == nullptr) return report(block.outcome);
    uint8_t wanted[max_key_length];
    std::memcpy(wanted, key, size_t(block.fc->header.key_length));
    return report(fetch_found(index, find(index, wanted, record_layer.search_key.data()), buffer));
}

int16_t find_ge_record(int16_t index, const uint8_t* key, uint8_t* buffer) {
    return find_near_record(index, key, buffer, btree::find_key_ge);
}

int16_t find_le_record(int16_t index, const uint8_t* key, uint8_t* buffer) {
    return find_near_record(index, key, buffer, btree::find_key_le);
}

isam_status scan_start_key(int16_t index, const uint8_t* record, uint8_t* key) {
    const int16_t d = record_layer.indexes[size_t(index)].data_file;
    const data_table& dt = record_layer.data[size_t(d)];
    if (dt.current_position == 0) return isam_failure(err::no_current_record, d);
    if (record == nullptr) return isam_failure(err::no_buffer, index);
    const auto [refused, len] = build_key(index, record, key, dt.current_position);
    if (refused != 0) return file_failure(refused, index);
    if (len == 0) return isam_failure(err::record_not_found, index);
    return {};
}

namespace {

// How many records ahead of its step a scan of a large data file starts
// a record on its way to the cache: enough steps for the memory to answer.
constexpr int16_t scan_lead = 4;

// A scan through an index whose data file is larger than the cache starts
// the record scan_lead steps ahead on its way (at the first step, every one
// up to it), taken from the leaves the pool holds; by its step it is there.
void prefetch_ahead(file_control& index, bool forward, bool starting) {
    const int16_t d = record_layer.indexes[size_t(index.file_number)].data_file;
    if (d < 0 || d >= engine.block_count || !larger_than_cache(engine.files[d])) return;
    for (int16_t ahead = starting ? 1 : scan_lead; ahead <= scan_lead; ++ahead) {
        const int32_t p = btree::record_ahead(index, ahead, forward);
        if (p <= 0) return;
        prefetch_at(engine.files[d], p, 0);
    }
}

isam_status scan(int16_t file, uint8_t* buffer, scan_from from) {
    const auto [looked, fc] = get_file_control(file);
    if (looked != 0) return file_failure(looked, file);
    if (fc->header.file_type == type_index) {
        if (file >= max_blocks || record_layer.indexes[size_t(file)].data_file < 0)
            return isam_failure(err::wrong_file_kind, file);
        btree::key_found f;
        uint8_t* found = record_layer.search_key.data();
        if (from == scan_from::first) {
            f = btree::first_key(file, found);
        } else if (from == scan_from::last) {
            f = btree::last_key(file, found);
        } else {
            uint8_t key[max_key_length];
            if (const isam_status start = scan_start_key(file, buffer, key); start.status != 0)
                return start;
            // A scan's cursor normally still stands on that key: one step
            // from it costs a read of its leaf, not a descent. Otherwise
            // search for the key after (before) it.
            const bool forward = from == scan_from::next;
            if (btree::step_cursor(*fc, key, forward, found, f.position) == btree::step_result::stale)
                f = forward ? btree::find_key_gt(file, key, found)
                            : btree::find_key_lt(file, key, found);
        }
        if (f.status == 0 && f.position != 0)
            prefetch_ahead(*fc, goes_forward(from), from == scan_from::first || from == scan_from::last);
        return fetch_found(file, f, buffer);
    }
    if (fc->header.file_type != type_data) return isam_failure(err::not_data_file, file);
    const int32_t rl = fc->header.record_length;
    int32_t p = 0;
    switch (from) {
    case scan_from::first:
        p = scan_records(*fc, data_header_region(fc->header.record_length), rl);
        break;
    case scan_from::last:
        // A header that cannot be read leaves the one last read: the scan
        // below reads what it bounds.
        (void)read_header(*fc);
        p = scan_records(*fc, int64_t(fc->header.logical_end) - rl + 1, -rl);
        break;
    case scan_from::next:
    case scan_from::previous: {
        const int32_t cur = record_layer.data[size_t(file)].current_position;
        if (cur == 0) return isam_failure(err::no_current_record, file);
        p = from == scan_from::next ? scan_records(*fc, int64_t(cur) + rl, rl)
                                    : scan_records(*fc, int64_t(cur) - rl, -rl);
        break;
    }
    }
    return fetch_by_position(file, p, buffer);
}

// The current record's position, locked per the lock mode; or why there
// is none.
struct current_found {
    isam_status outcome{};
    int32_t position = 0;
};
current_found current_locked(int16_t file) {
    const block_found block = data_block(file);
    if (block.fc == nullptr) return {block.outcome};
    const int32_t p = record_layer.data[size_t(file)].current_position;
    if (p == 0) return {isam_failure(err::no_current_record, file)};
    if (const isam_status locked = take_record_lock(p, file); locked.status != 0) return {locked};
    return {{}, p};
}

// A change that stands: its outcome, with the file-level error of its
// flush, which does not fail it (its record and keys are in place, other
// processes already see them, and a failed change must leave everything
// as it was before the call).
isam_status flushed() { return {0, 0, flush_dos_buffers()}; }

// A failure of the change's own data transfer (rc) after its keys changed:
// the keys are taken back, and the undoing's own failure is 105.
isam_status undone(int16_t rc, int16_t file, undo_kind kind, int16_t count, const uint8_t* record,
                   const uint8_t* old_record, int32_t old_position, int32_t new_position) {
    isam_status failure = file_failure(rc, file);
    if (undo_key_changes(kind, file, count, record, old_record, old_position, new_position) != 0)
        failure.status = err::undo_failed;
    return failure;
}

isam_status add(int16_t file, uint8_t* buffer) {
    const block_found block = data_block(file);
    if (block.fc == nullptr) return block.outcome;
    if (const isam_status room = check_key_room(file, buffer, nullptr, 0); room.status != 0) return room;
    // The data file's flock, exclusive, from the header's read to the new
    // record's write: one hold, ended before the keys go in (another file,
    // and node locks that may wait). Nothing between waits: the record's
    // serial and its table entry are this process's memory.
    file_hold record_hold;
    const auto [allocated, p] = new_record(file, &record_hold);
    if (allocated != 0) return file_failure(allocated, file);
    isam::stamp_serial(file, buffer);
    record_layer.fresh_record = true;
    if (take_record_lock(p, file).status != 0) {
        record_hold.end();
        (void)release_record(file, p);
        return isam_failure(err::lock_table_full, file);
    }
    // Without a table entry nothing else would ever release the lock byte
    // new_record placed; it goes at the end of the add, whatever the end.
    const bool untracked = record_layer.lock_mode == lock_none || record_layer.lock_mode == lock_suspend;
    const int16_t written = write_record_at(file, p, buffer);
    record_hold.end();
    if (written != 0) return undone(written, file, undo_kind::add, 0, buffer, nullptr, 0, p);
    if (const isam_status keys = add_record_keys(file, buffer, p); keys.status != 0) return keys;
    record_layer.data[size_t(file)].current_position = p;
    if (untracked) {
        if (const auto again = get_file_control(file); again.status == 0)
            release_record_lock(*again.value, p);
    }
    return flushed();
}

isam_status rewrite(int16_t file, const uint8_t* old_image, uint8_t* buffer) {
    const current_found current = current_locked(file);
    if (current.position == 0) return current.outcome;
    const int32_t p = current.position;
    if (old_image == nullptr) return isam_failure(err::no_current_record, file);
    if (const isam_status room = check_key_room(file, buffer, old_image, p); room.status != 0)
        return room;
    const keys_changed keys = rewrite_record_keys(file, old_image, buffer, p, p);
    if (keys.outcome.status != 0) return keys.outcome;
    if (int16_t rc = write_record_at(file, p, buffer))
        return undone(rc, file, undo_kind::rewrite, keys.count, buffer, old_image, p, p);
    record_layer.data[size_t(file)].current_position = p;
    return flushed();
}

isam_status delete_current(int16_t file, const uint8_t* old_image) {
    const current_found current = current_locked(file);
    if (current.position == 0) return current.outcome;
    const int32_t p = current.position;
    if (old_image == nullptr) return isam_failure(err::no_current_record, file);
    const keys_changed keys = delete_record_keys(file, old_image, p);
    if (keys.outcome.status != 0) return keys.outcome;
    if (int16_t rc = release_record(file, p))
        return undone(rc, file, undo_kind::remove, keys.count, old_image, nullptr, p, 0);
    return flushed();
}

}  // namespace

int16_t first_record(int16_t file, uint8_t* buffer) {
    return report(scan(file, buffer, scan_from::first));
}
int16_t last_record(int16_t file, uint8_t* buffer) {
    return report(scan(file, buffer, scan_from::last));
}
int16_t next_record(int16_t file, uint8_t* buffer) {
    return report(scan(file, buffer, scan_from::next));
}
int16_t prev_record(int16_t file, uint8_t* buffer) {
    return report(scan(file, buffer, scan_from::previous));
}

int16_t reread_record(int16_t file, uint8_t* buffer) {
    const current_found current = current_locked(file);
    if (current.position == 0) return report(current.outcome);
    return report(read_found_record(file, -1, current.position, buffer));
}

int32_t current_position(int16_t file) {
    if (file < 0 || file >= max_blocks) return 0;
    return record_layer.data[size_t(file)].current_position;
}

int32_t current_record_position(int16_t file) {
    const current_found current = current_locked(file);
    (void)report(current.outcome);
    return current.position;
}

int16_t add_record(int16_t file, uint8_t* buffer) { return report(add(file, buffer)); }

int16_t rewrite_record(int16_t file, const uint8_t* old_image, uint8_t* buffer) {
    return report(rewrite(file, old_image, buffer));
}

int16_t delete_record(int16_t file, const uint8_t* old_image) {
    return report(delete_current(file, old_image));
}

}  // namespace isam
