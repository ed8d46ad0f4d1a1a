// isam/keys.cpp - key assembly from records and the maintenance of every
// index of a data file around the record operations.
#include "isam/keys.h"

#include <cstring>

#include "btree/delete.h"
#include "btree/insert.h"
#include "btree/search.h"
#include "btree/state.h"
#include "isam/file_set.h"
#include "pager/bytes.h"
#include "pager/data_file.h"
#include "pager/file_io.h"
#include "pager/frame.h"

namespace isam {

using btree::add_key, btree::delete_key, btree::key_bytes, btree::same_key, btree::split_middle;

namespace {

// Puts the last source byte first, so a number stored low byte first compares correctly byte by
// byte: 34 12 becomes 12 34. The two buffers must not overlap.
void reverse_copy(uint8_t* dst, const uint8_t* src, int16_t len) {
    for (int16_t i = 0; i < len; ++i) dst[i] = src[len - 1 - i];
}

// A negative answer ends the index loops below. The bound check supplies it when all max_indexes
// slots are in use and the list has no negative entry of its own.
int16_t index_at(int16_t data_file, int16_t i) {
    if (i >= isam::max_indexes) return -1;
    return isam::record_layer.data[size_t(data_file)].index_list[size_t(i)];
}

}  // namespace

// Folds ASCII a to z only; bytes of accented letters pass through unchanged.
uint8_t upper_char(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? uint8_t(c - ('a' - 'A')) : c;
}

status_and<int16_t> build_key(int16_t index, const uint8_t* record, uint8_t* out, int32_t position) {
    const isam::file_control& fc = isam::engine.files[index];
    const isam::index_table& it = isam::record_layer.indexes[size_t(index)];
    int16_t total = 0;
    for (const isam::segment_entry& seg : it.segments) {
        // A negative offset ends the segment list before the table's last slot.
        if (seg.offset < 0) break;
        uint8_t* dst = out + total;
        const uint8_t* src = record + seg.offset;
        const int16_t len = seg.length;
        bool invert = (seg.mode & segment_invert) != 0;
        // A refusal can come after earlier segments have been written, so out then holds a partial
        // key.
        if ((seg.mode & segment_translate) != 0) return {refused_segment, 0};
        switch (seg.mode & segment_kind_mask) {
            case segment_bytes:
            case segment_serial:
                // A serial number needs no reordering, since stamp_serial stores it most
                // significant byte first.
                std::memcpy(dst, src, size_t(len));
                break;
            case segment_reversed:
                reverse_copy(dst, src, len);
                break;
            case segment_upper:
                for (int16_t i = 0; i < len; ++i) dst[i] = upper_char(src[i]);
                break;
            case segment_signed:
                reverse_copy(dst, src, len);
                // Flipping the sign bit makes negatives sort below positives in an unsigned byte
                // compare. In two bytes, -1 (FF FF) becomes 7F FF and 1 (00 01) becomes 80 01.
                if (len > 0) dst[0] ^= 0x80;
                break;
            case segment_sign_magnitude:
                reverse_copy(dst, src, len);
                if (len > 0) {
                    if ((dst[0] & 0x80) == 0) {
                        // A positive number gets its top bit set, which places it above all
                        // negatives: 1 goes from 00 01 to 80 01.
                        dst[0] |= 0x80;
                    } else {
                        // A negative keeps its sign bit and is complemented below, so larger
                        // magnitudes sort lower: -1 (80 01) gives 7F FE, -2 (80 02) gives 7F FD.
                        // Toggling rather than setting lets a descending segment cancel out
                        // correctly.
                        invert = !invert;
                    }
                }
                break;
            case segment_variable:
            case segment_variable_upper: return {refused_segment, 0};
            default:
                isam::fatal_error(isam::fatal::unknown_segment_mode);
        }
        if (invert) {
            // Complementing the bytes reverses their order, which makes the segment descending: 01
            // and 02 become FE and FD.
            for (int16_t i = 0; i < len; ++i) dst[i] = uint8_t(~dst[i]);
        }
        total = int16_t(total + len);
    }
    const bool dups = fc.header.duplicates != 0;
    // The position follows the last segment, so records with equal fields still have distinct
    // keys, ordered by position.
    if (dups) isam::put_be32(out + total, position);
    if (it.null_key) {
        bool all_pad = true;
        // The test looks at the finished key bytes, after case folding and inversion, and leaves
        // out the appended position, which would otherwise keep a blank key from counting as null.
        for (int16_t i = 0; i < total && all_pad; ++i) all_pad = out[i] == it.pad_char;
        if (all_pad) return {0, 0};
    }
    // Segments of 10 and 2 bytes give 12, or 16 in a duplicates index.
    return {0, int16_t(total + (dups ? 4 : 0))};
}

// serial_offset counts from 1, with 0 meaning no serial field: an offset of 5 writes record bytes
// 4 to 7. This has to run before the keys are built, or a key on the serial would hold the old
// bytes.
void stamp_serial(int16_t data_file, uint8_t* record) {
    const isam::file_control& fc = isam::engine.files[data_file];
    if (fc.serial_offset != 0) isam::put_be32(record + fc.serial_offset - 1, isam::engine.last_serial);
}

isam_status check_key_room(int16_t data_file, const uint8_t* new_record, const uint8_t* old_record,
                           int32_t position) {
    key_bytes key, old_key;
    for (int16_t i = 0; index_at(data_file, i) >= 0; ++i) {
        const int16_t b = index_at(data_file, i);
        const auto [refused, len] = build_key(b, new_record, key.data(), position);
        if (refused != 0 || len == 0) continue;  // no key, or one the change itself refuses
        if (old_record != nullptr) {
            // Both keys are built with the same position, so in a duplicates index only a changed
            // field can make them differ. An unchanged key needs no room and the index is passed
            // over.
            const auto old = build_key(b, old_record, old_key.data(), position);
            if (old.status == 0 && old.value == len &&
                same_key(old_key.data(), key.data(), isam::engine.files[b]))
                continue;
        }
        if (int16_t rc = btree::tree_room(b)) return file_failure(rc, b);
    }
    return {};
}

isam_status add_record_keys(int16_t data_file, const uint8_t* record, int32_t position) {
    key_bytes key;
    for (int16_t i = 0; index_at(data_file, i) >= 0; ++i) {
        const int16_t b = index_at(data_file, i);
        // The key is built with position 0 and the real position goes to add_key separately;
        // undo_key_changes builds it the same way.
        const auto [refused, len] = build_key(b, record, key.data(), 0);
        if (refused == 0 && len == 0) continue;
        const int16_t rc = refused != 0 ? refused : add_key(b, key.data(), position, split_middle);
        if (rc != 0) {
            isam_status failure = file_failure(rc, b);
            // Passing i as the count leaves out the index that failed: a failure at i = 2 undoes 1
            // and 0. The undo also releases the record at position, so the caller must not release
            // it again.
            if (undo_key_changes(undo_kind::add, data_file, i, record, nullptr, 0, position) != 0)
                failure.status = isam::err::undo_failed;
            return failure;
        }
    }
    return {};
}

keys_changed delete_record_keys(int16_t data_file, const uint8_t* record, int32_t position) {
    key_bytes key;
    int16_t i = 0;
    for (; index_at(data_file, i) >= 0; ++i) {
        const int16_t b = index_at(data_file, i);
        const auto [refused, len] = build_key(b, record, key.data(), 0);
        if (refused == 0 && len == 0) continue;
        const int16_t rc = refused != 0 ? refused : delete_key(b, key.data(), position);
        if (rc != 0) {
            isam_status failure = file_failure(rc, b);
            if (undo_key_changes(undo_kind::remove, data_file, i, record, nullptr, position, 0) != 0)
                failure.status = isam::err::undo_failed;
            return {failure, 0};
        }
    }
    // The count includes indexes skipped for a null key; the undo rebuilds each key and skips them
    // again.
    return {{}, i};
}

keys_changed rewrite_record_keys(int16_t data_file, const uint8_t* old_record, const uint8_t* new_record,
                                 int32_t new_position, int32_t old_position) {
    // Without the old image there is no telling which keys to take out.
    if (old_record == nullptr) return {isam_failure(isam::err::no_current_record, data_file), 0};
    key_bytes old_key, new_key;
    int16_t i = 0;
    for (; index_at(data_file, i) >= 0; ++i) {
        const int16_t b = index_at(data_file, i);
        // The failure rc of index b; the changes of the indexes before it
        // are undone (and, with retake_old, b's old key put back first).
        auto fail = [&](int16_t rc, bool retake_old) -> keys_changed {
            isam_status failure = file_failure(rc, b);
            if (retake_old && add_key(b, old_key.data(), old_position, split_middle) != 0)
                failure.status = isam::err::undo_failed;
            if (undo_key_changes(undo_kind::rewrite, data_file, i, new_record, old_record, old_position,
                                 new_position) != 0)
                failure.status = isam::err::undo_failed;
            return {failure, 0};
        };
        const auto old_key_built = build_key(b, old_record, old_key.data(), old_position);
        if (old_key_built.status != 0) return fail(old_key_built.status, false);
        // Both keys are built before the index is touched, so a refusal leaves nothing of this
        // index to restore.
        const auto new_key_built = build_key(b, new_record, new_key.data(), new_position);
        if (new_key_built.status != 0) return fail(new_key_built.status, false);
        const int16_t old_len = old_key_built.value, new_len = new_key_built.value;
        // Equal keys can be left alone only while the record stays in place; if it moves, the
        // entry must be replaced to carry the new position.
        if (new_position == old_position &&
            same_key(old_key.data(), new_key.data(), isam::engine.files[b]))
            continue;
        if (old_len > 0) {
            if (int16_t rc = delete_key(b, old_key.data(), old_position)) return fail(rc, false);
        }
        if (new_len > 0) {
            // The old key is already out by now, so a failed insert must put it back, unless it
            // was null and never removed.
            if (int16_t rc = add_key(b, new_key.data(), new_position, split_middle))
                return fail(rc, old_len > 0);
        }
    }
    return {{}, i};
}

int16_t undo_key_changes(undo_kind kind, int16_t data_file, int16_t count, const uint8_t* record,
                         const uint8_t* old_record, int32_t old_position, int32_t new_position) {
    // The failure being undone is the caller's to report; this answers only
    // whether the undoing itself failed (105).
    int16_t outcome = 0;
    // A rewrite in place must not release the position, because the live record is still there.
    if (kind == undo_kind::add || (kind == undo_kind::rewrite && new_position != old_position)) {
        if (isam::release_record(data_file, new_position) != 0) outcome = isam::err::undo_failed;
    }
    key_bytes key, old_key;
    for (int16_t i = int16_t(count - 1); i >= 0; --i) {
        const int16_t b = index_at(data_file, i);
        if (b < 0) continue;
        bool failed = false;
        if (kind == undo_kind::add) {
            const auto [refused, len] = build_key(b, record, key.data(), 0);
            failed = refused != 0 || (len > 0 && delete_key(b, key.data(), new_position) != 0);
        } else if (kind == undo_kind::remove) {
            const auto [refused, len] = build_key(b, record, key.data(), 0);
            failed = refused != 0 ||
                     (len > 0 && add_key(b, key.data(), old_position, split_middle) != 0);
        } else if (old_record == nullptr) {
            // With no old image the old keys cannot be rebuilt, so the index counts as failed.
            failed = true;
        } else {
            const auto old_built = build_key(b, old_record, old_key.data(), old_position);
            const auto new_built = build_key(b, record, key.data(), new_position);
            if (old_built.status != 0 || new_built.status != 0) {
                failed = true;
            } else if (old_position == new_position &&
                       same_key(old_key.data(), key.data(), isam::engine.files[b])) {
                // rewrite_record_keys skipped this index by the same test, so there is nothing to
                // reverse.
                continue;
            } else {
                if (new_built.value > 0 && delete_key(b, key.data(), new_position) != 0) failed = true;
                // The old key is put back even when removing the new one failed, so that the
                // record can still be found by it.
                if (old_built.value > 0 && add_key(b, old_key.data(), old_position, split_middle) != 0)
                    failed = true;
            }
        }
        if (failed) outcome = isam::err::undo_failed;
    }
    (void)isam::flush_dos_buffers();
    return outcome;
}

}  // namespace isam
