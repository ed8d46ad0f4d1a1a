// pager/data_file.cpp - record allocation and release, record transfers and
// the record counts of fixed-length data files.
#include "pager/data_file.h"

#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/header.h"
#include "pager/lifecycle.h"

namespace isam {

namespace {

// A data file of fixed-length records open for writing.
status_and<file_control*> writable_data_file(int16_t file) {
    const auto found = get_file_control(file);
    if (found.status != 0) return found;
    if (int16_t rc = check_writable(*found.value)) return {rc, nullptr};
    if (found.value->header.file_type != type_data) return {err::wrong_file_kind, nullptr};
    return found;
}

// True when p can be a record of the file: behind the header region, on a
// record boundary, inside the logical end.
bool record_boundary(const file_header& h, int32_t p) {
    const int32_t region = data_header_region(h.record_length);
    if (p < region || h.record_length == 0) return false;
    if ((p - region) % h.record_length != 0) return false;
    return int64_t(p) + h.record_length - 1 <= h.logical_end;
}

}  // namespace

int16_t check_writable(file_control& fc) {
    if (host_of(fc).open_mode & mode_read_only) return err::read_only_file;
    return 0;
}

int16_t check_position(file_control& fc, int32_t position) {
    if (position == 0) return err::zero_position;
    // A position inside the header region (from a damaged key or chain)
    // is no record: writing there would change the header itself.
    if (fc.header.file_type == type_data && position < data_header_region(fc.header.record_length))
        return err::zero_position;
    if (position <= fc.header.logical_end) return 0;
    // Another process may have grown the file since the header was read.
    if (int16_t rc = read_header(fc)) return rc;
    if (position <= fc.header.logical_end) return 0;
    return err::beyond_end;
}

status_and<int32_t> new_record(int16_t file, file_hold* keep) {
    const auto [found, fcp] = writable_data_file(file);
    if (found != 0) return {found, 0};
    file_control& fc = *fcp;
    if (int16_t rc = lock_data_record(fc, 0)) return {rc, 0};
    // The header's read, the growth of the file and the header's write hold
    // the file's flock once, exclusive, taken after the header's lock (which
    // may wait) and given back before return (the rules of a hold:
    // pager/file_io.h). Nothing in between waits: the new record's lock byte
    // is tried once. A caller's hold stays for the record's write.
    file_hold own;
    file_hold& hold = keep != nullptr ? *keep : own;
    hold.take(fc, true);
    if (int16_t rc = read_header(fc)) {
        release_record_lock(fc, 0);
        engine.last_serial = 0;
        return {rc, 0};
    }
    // Every failure below puts the header image back as it was read, so a
    // later header write cannot record half an allocation.
    const file_header saved = fc.header;
    auto fail = [&](int16_t code) -> status_and<int32_t> {
        fc.header = saved;
        release_record_lock(fc, 0);
        engine.last_serial = 0;
        return {code, 0};
    };
    file_header& h = fc.header;
    // Counts wrap as 32-bit words do, whatever a damaged header holds.
    h.active_count = int32_t(uint32_t(h.active_count) + 1);
    h.serial_number = int32_t(uint32_t(h.serial_number) + 1);
    engine.last_serial = h.serial_number;
    if (h.serial_number == 0) return fail(err::serial_exhausted);

    int32_t p = 0;
    if (h.deleted_head == 0) {
        const auto [grown, place] = extend_file(fc, h.record_length);
        if (grown != 0) return fail(grown);
        p = place;
        // A logical end inside the header region (a damaged header) would
        // hand out the header itself as a record.
        if (p < data_header_region(h.record_length)) return fail(err::beyond_end);
    } else {
        // The chain head must be a record of the file carrying the delete
        // mark; anything else is a broken chain, and handing it out would
        // let a record overwrite whatever lies there.
        if (!record_boundary(h, h.deleted_head)) return fail(err::chain_broken);
        uint8_t mark[delete_mark_bytes];
        if (int16_t rc = read_at(fc, h.deleted_head, mark, delete_mark_bytes)) return fail(rc);
        if (mark[0] != delete_mark) return fail(err::chain_broken);
        p = h.deleted_head;
        h.deleted_head = get_i32(mark + 1);
    }
    if (int16_t rc = lock_data_record(fc, p)) return fail(rc);
    if (int16_t rc = write_header(fc)) {
        release_record_lock(fc, p);
        return fail(rc);
    }
    // The allocation is on disk now. A header lock byte that cannot be
    // released does not undo it: reporting a failure here would leave the
    // record counted and taken out of the chain while the caller takes
    // back everything else. (The byte goes when the lock file closes.)
    release_record_lock(fc, 0);
    return {0, p};
}

int16_t release_record(int16_t file, int32_t position) {
    const auto [found, fcp] = get_file_control(file);
    if (found != 0) return found;
    file_control& fc = *fcp;
    if (int16_t rc = check_writable(fc)) return rc;
    if (int16_t rc = check_position(fc, position)) return rc;
    if (fc.header.file_type != type_data) return err::wrong_file_kind;

    if (int16_t rc = lock_data_record(fc, 0)) return rc;
    if (int16_t rc = read_header(fc)) {
        release_record_lock(fc, 0);
        return rc;
    }
    const file_header saved = fc.header;
    auto fail = [&](int16_t code) -> int16_t {
        fc.header = saved;
        release_record_lock(fc, 0);
        return code;
    };
    file_header& h = fc.header;
    h.active_count = int32_t(uint32_t(h.active_count) - 1);
    if (h.deleted_head == position) return fail(err::already_deleted);
    // The record's first bytes are kept, so that a header write that fails
    // after the mark is on disk can take the mark back: a record marked
    // deleted but neither in the chain nor uncounted would be lost.
    // (A record allocated but never written has no bytes to keep.)
    uint8_t original[delete_mark_bytes];
    const bool kept = read_at(fc, position, original, delete_mark_bytes) == 0;
    uint8_t mark[delete_mark_bytes];
    mark[0] = delete_mark;
    put_i32(mark + 1, h.deleted_head);
    if (int16_t rc = write_at(fc, position, mark, delete_mark_bytes)) return fail(rc);
    h.deleted_head = position;
    if (int16_t rc = write_header(fc)) {
        if (kept) (void)write_at(fc, position, original, delete_mark_bytes);
        return fail(rc);
    }
    // The caller's lock on the record goes once the release is recorded.
    release_record_lock(fc, position);
    // The release is on disk; as in new_record, a header lock byte that
    // cannot be released does not make it a failure.
    release_record_lock(fc, 0);
    return 0;
}

int16_t read_record_at(int16_t file, int32_t position, uint8_t* buffer) {
    const auto [found, fc] = get_file_control(file);
    if (found != 0) return found;
    if (int16_t rc = check_position(*fc, position)) return rc;
    if (buffer == nullptr) return err::no_buffer;
    return read_at(*fc, position, buffer, 0);
}

int16_t write_record_at(int16_t file, int32_t position, const uint8_t* buffer) {
    const auto [found, fc] = get_file_control(file);
    if (found != 0) return found;
    if (int16_t rc = check_writable(*fc)) return rc;
    if (int16_t rc = check_position(*fc, position)) return rc;
    if (buffer == nullptr) return err::no_buffer;
    return write_at(*fc, position, buffer, 0);
}

status_and<int32_t> count_records(int16_t file) {
    const auto [found, fc] = get_file_control(file);
    if (found != 0) return {found, 0};
    if (fc->header.file_type != type_data) return {err::wrong_file_kind, 0};
    // Always from the disk: in a shared file other processes change the
    // count, and in an exclusive one the disk equals the image anyway.
    if (int16_t rc = read_header(*fc)) return {rc, 0};
    return {0, fc->header.active_count};
}

status_and<int32_t> last_serial_number(int16_t file) {
    const auto [found, fc] = get_file_control(file);
    if (found != 0) return {found, 0};
    if (fc->open_mode & mode_shared) {
        if (int16_t rc = read_header(*fc)) return {rc, 0};
    }
    return {0, fc->header.serial_number};
}

}  // namespace isam
