// pager/file_io.cpp - opening and closing handles, the handle budget and use
// stamps, transfers at positions, flushing and the region locks.
#include "pager/file_io.h"

#include <cerrno>

#include "pager/header.h"
#include "pager/lifecycle.h"
#include "platform/files.h"

namespace isam {

namespace {

using platform::file_access;
using platform::file_share;

// The sharing of an open, by the mode bits (see the header comment).
void choose_sharing(const file_control& fc, int16_t mode, file_access& access,
                    file_share& share) {
    if (mode & mode_shared) {
        access = file_access::read_write;
        share = file_share::deny_none;
    } else if (mode & mode_read_only) {
        access = file_access::read_only;
        share = file_share::deny_write;
    } else {
        access = file_access::read_write;
        share = file_share::deny_all;
    }
    // The lock file takes no part in the sharing: every process has it open
    // at once, and its bytes belong to the region locks alone.
    if (fc.file_number == 0) share = file_share::compat;
}

// Stamps below the smallest host stamp s (possible for members, whose host
// was used later) are clamped to 1, so that no stamp wraps. When s is 1 the
// subtraction makes no room, so the hosts are ranked 1, 2, ... instead.
void renormalise_stamps() {
    uint16_t s = 0;
    for (int16_t n = 0; n < engine.block_count; ++n) {
        const file_control& b = engine.files[n];
        if (b.header.member_number == 0 && b.use_stamp != 0 && (s == 0 || b.use_stamp < s))
            s = b.use_stamp;
    }
    if (s > 1) {
        const uint16_t cut = uint16_t(s - 1);
        for (int16_t n = 0; n < engine.block_count; ++n) {
            uint16_t& st = engine.files[n].use_stamp;
            if (st != 0) st = st > cut ? uint16_t(st - cut) : uint16_t(1);
        }
        engine.use_counter = uint16_t(0x10000 - s);
        return;
    }
    // Rank: repeatedly give the next rank to the smallest unranked stamp.
    // At most 20 blocks, so the quadratic walk is nothing.
    bool ranked[max_blocks] = {};
    uint16_t rank = 0;
    for (;;) {
        int16_t pick = -1;
        for (int16_t n = 0; n < engine.block_count; ++n) {
            const file_control& b = engine.files[n];
            if (ranked[n] || b.use_stamp == 0) continue;
            if (pick < 0 || b.use_stamp < engine.files[pick].use_stamp) pick = n;
        }
        if (pick < 0) break;
        ranked[pick] = true;
        engine.files[pick].use_stamp = ++rank;
    }
    engine.use_counter = rank;
}

// The one failure that giving up another handle can cure. (A missing
// file or a refused share must not cost another file its handle: creating
// a file first probes with an open that is expected to fail.)
bool out_of_handles(int32_t h) {
    return h == -EMFILE || h == -ENFILE;
}

}  // namespace

int32_t open_handle(file_control& fc, int16_t mode) {
    fc.cached_position = 0;
    file_access access;
    file_share share;
    choose_sharing(fc, mode, access, share);
    const bool counted = (mode & mode_permanent) == 0;
    if (counted && engine.open_file_count >= max_open_files) (void)close_least_used();
    int32_t h = platform::files->open(fc.path, access, share);
    if (out_of_handles(h) && close_least_used() == 1)
        h = platform::files->open(fc.path, access, share);
    if (h >= 0 && counted) ++engine.open_file_count;
    return h;
}

// Only a file that did not exist is created: of several processes making
// the same file at once one gets it, the others -EEXIST, and nobody's
// file is ever truncated by another's create.
int32_t create_handle(file_control& fc) {
    fc.cached_position = 0;
    const bool counted = (fc.open_mode & mode_permanent) == 0;
    if (counted && engine.open_file_count > max_open_files - 1) (void)close_least_used();
    auto create = platform::files->create_new ? platform::files->create_new : platform::files->create;
    int32_t h = create(fc.path, file_share::compat);
    if (out_of_handles(h) && close_least_used() == 1) h = create(fc.path, file_share::compat);
    if (h >= 0 && counted) ++engine.open_file_count;
    return h;
}

int32_t close_handle(file_control& fc) {
    drop_mapping(fc);
    fc.flock_held = 0;  // the close gives the flock back
    fc.last_read_locked = false;
    // A handle already lost (a failed reopen) was counted off then.
    if (fc.handle < 0) return -EBADF;
    if ((fc.open_mode & mode_permanent) == 0) --engine.open_file_count;
    // A handle given up before the next flush takes its changes to disk now.
    if (fc.written) (void)platform::files->sync(fc.handle);
    fc.written = false;
    const int32_t r = platform::files->close(fc.handle);
    fc.handle = -1;
    return r;
}

int16_t flush_dos_buffers() {
    // Every file written since the last flush, each handle once; their
    // syncs are issued together so that they overlap, and a flush of the
    // data file and an index costs about the time of one.
    int32_t handles[max_blocks];
    int32_t count = 0;
    for (int16_t n = 0; n < engine.block_count && n < max_blocks; ++n) {
        file_control& b = engine.files[n];
        if (b.written && b.handle >= 0) {
            bool listed = false;
            for (int32_t i = 0; i < count; ++i) listed = listed || handles[i] == b.handle;
            if (!listed) handles[count++] = b.handle;
        }
        b.written = false;
    }
    if (count == 0) return 0;
    int32_t r = 0;
    if (count > 1 && platform::files->sync_many != nullptr) {
        r = platform::files->sync_many(handles, count);
    } else {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t one = platform::files->sync(handles[i]);
            if (r == 0) r = one;
        }
    }
    return r == 0 ? int16_t(0) : err::write_failed;
}

void stamp_use(file_control& fc) {
    file_control& host = host_of(fc);
    if (host.open_mode & mode_permanent) {
        fc.use_stamp = 0;
        return;
    }
    // The counter is about to wrap: move the stamps in use down first, so
    // the new stamp lies above all of them.
    if (engine.use_counter == 0xFFFF) renormalise_stamps();
    const uint16_t stamp = ++engine.use_counter;
    // The host carries the stamp the budget orders files by; a member used
    // counts as a use of its file.
    fc.use_stamp = stamp;
    host.use_stamp = stamp;
}

status_and<file_control*> get_file_control(int16_t number) {
    if (!engine.initialised) return {err::not_initialised, nullptr};
    if (number < 0 || number >= engine.block_count) return {err::bad_file_number, nullptr};
    file_control& fc = engine.files[number];
    switch (fc.file_status) {
    case status_open: stamp_use(fc); return {0, &fc};
    case status_free: return {err::not_open, nullptr};
    case status_parked: {
        file_control& host = host_of(fc);
        host.use_stamp = 0;
        const int32_t h = open_handle(host, host.open_mode);
        if (h < 0) return {err::reopen_failed, nullptr};
        host.handle = h;
        host.file_status = status_open;
        for (int16_t m = 1; m <= host.header.member_count; ++m)
            engine.files[host.file_number + m].file_status = status_open;
        stamp_use(fc);
        return {0, &fc};
    }
    default:
        fatal_error(fatal::bad_file_status);
    }
}

int16_t close_least_used() {
    int16_t pick = -1;
    for (int16_t n = 0; n < engine.block_count; ++n) {
        const file_control& b = engine.files[n];
        if (b.file_status != status_open || b.use_stamp == 0 || b.header.member_number != 0 ||
            (b.open_mode & mode_permanent))
            continue;
        // Among equal stamps the highest file number.
        if (pick < 0 || b.use_stamp <= engine.files[pick].use_stamp) pick = n;
    }
    if (pick < 0) return 0;
    if (close_file(pick) != 0) return 0;
    file_control& host = engine.files[pick];
    host.use_stamp = 0;
    host.file_status = status_parked;
    for (int16_t m = 1; m <= host.header.member_count; ++m)
        engine.files[pick + m].file_status = status_parked;
    return 1;
}

int16_t seek_to(file_control& fc, int32_t position) {
    if (position == fc.cached_position) return 0;
    fc.cached_position = position;
    return position < 0 ? err::seek_failed : int16_t(0);
}

void drop_mapping(file_control& fc) {
    if (fc.map_base != nullptr && platform::files->unmap != nullptr)
        platform::files->unmap(fc.map_base, fc.map_length);
    fc.map_base = nullptr;
    fc.map_length = 0;
}

namespace {

bool may_map(const file_control& fc) {
    const platform::file_ops& f = *platform::files;
    return engine.map_reads && !fc.map_refused && fc.file_number != 0 && fc.handle >= 0 &&
           f.map != nullptr && f.unmap != nullptr && f.copy_mapped != nullptr;
}

// A read through the file's mapping: len bytes, or -EIO when the copy
// failed (the file was cut short; it is read by read_at from now on), or 0
// when read_at is to make the read: the mapping is off, or the bytes lie
// beyond the file's size, where read_at says how many there are. A read
// beyond the mapped length looks at the size again and maps up to it.
int32_t read_mapped(file_control& fc, int32_t position, uint8_t* buffer, int32_t len) {
    // A service installed over the one that mapped the file may read by
    // read_at alone.
    if (platform::files->copy_mapped == nullptr) return 0;
    const int64_t end = int64_t(position) + len;
    if (end > fc.map_length) {
        if (!may_map(fc)) return 0;
        const int64_t size = platform::files->size(fc.handle);
        if (size < end) return 0;
        fc.map_base = platform::files->map(fc.handle, fc.map_base, fc.map_length, size);
        if (fc.map_base == nullptr) {
            fc.map_length = 0;
            fc.map_refused = true;
            return 0;
        }
        fc.map_length = size;
    }
    if (platform::files->copy_mapped(buffer, fc.map_base + position, len)) return len;
    drop_mapping(fc);
    fc.map_refused = true;
    return -EIO;
}

}  // namespace

namespace {

void end_hold(file_control& fc) {
    if (fc.flock_held == 0) return;
    fc.flock_held = 0;
    (void)platform::files->release_transfer(fc.handle);
}

}  // namespace

void file_hold::take(file_control& owner_fc, bool exclusive) {
    if (owner) return;
    fc = &owner_fc;
    const platform::file_ops& ops = *platform::files;
    if (fc->flock_held != 0 || !locking_active(*fc) || fc->handle < 0 || ops.hold_transfer == nullptr)
        return;
    owner = ops.hold_transfer(fc->handle, exclusive) == 0;
    if (owner) fc->flock_held = exclusive ? 2 : 1;
}

void file_hold::end() {
    if (owner) end_hold(*fc);
    owner = false;
}

void prefetch_at(const file_control& fc, int32_t position, int16_t length) {
    const int32_t len = length == 0 ? int32_t(fc.header.record_length) : int32_t(length);
    if (fc.map_base == nullptr || position < 0 || int64_t(position) + len > fc.map_length) return;
    // Every cache line the bytes touch, from the one holding the first.
    constexpr int32_t line = 64;
    const int32_t first = position - position % line;
    for (int32_t at = first; at < position + len; at += line) __builtin_prefetch(fc.map_base + at);
}

void end_all_holds() {
    for (int16_t n = 0; n < engine.block_count && n < max_blocks; ++n) end_hold(engine.files[n]);
}

namespace {

enum class transfer_kind : uint8_t { read, read_unheld, write };

int16_t transfer(transfer_kind kind, file_control& fc, int32_t position, uint8_t* buffer,
                 int16_t length) {
    const bool writing = kind == transfer_kind::write;
    // Transfers carry their position (pread, pwrite), so there is no seek
    // to make; the cached position still tells where the last transfer
    // ended, and a failed transfer forgets it.
    if (seek_to(fc, position) != 0 || position < 0) return err::seek_failed;
    const int32_t len = length == 0 ? int32_t(fc.header.record_length) : int32_t(length);
    // In a file other processes share, a transfer holds the file's flock
    // (platform/files.h): the system copies a transfer page by page, and a
    // node read while another process writes it would otherwise come back
    // half old, half new, as often as it is read. A copy out of the
    // mapping is such a transfer too.
    // Inside a file_hold a transfer it covers takes no flock of its own; a
    // write inside a shared hold ends the hold first and takes the flock
    // exclusive for itself.
    // A read for a checked single-read pass takes no flock of its own.
    const platform::file_ops& ops = *platform::files;
    if (writing && fc.flock_held == 1) end_hold(fc);
    const bool covered = fc.flock_held == 2 || (!writing && fc.flock_held == 1);
    const bool held = !covered && kind != transfer_kind::read_unheld && locking_active(fc) &&
                      ops.hold_transfer != nullptr && ops.hold_transfer(fc.handle, writing) == 0;
    if (!writing) fc.last_read_locked = covered || held;
    int32_t n;
    if (writing) {
        n = ops.write_at(fc.handle, position, buffer, len);
    } else {
        n = read_mapped(fc, position, buffer, len);
        if (n == 0) n = ops.read_at(fc.handle, position, buffer, len);
    }
    if (held) (void)ops.release_transfer(fc.handle);
    if (writing && n > 0) fc.written = true;
    if (n == len) {
        fc.cached_position = position + len;
        return 0;
    }
    fc.cached_position = -1;
    return writing ? err::write_failed : err::read_failed;
}

}  // namespace

int16_t read_at(file_control& fc, int32_t position, uint8_t* buffer, int16_t length) {
    return transfer(transfer_kind::read, fc, position, buffer, length);
}

int16_t read_at_unheld(file_control& fc, int32_t position, uint8_t* buffer, int16_t length) {
    return transfer(transfer_kind::read_unheld, fc, position, buffer, length);
}

int16_t write_at(file_control& fc, int32_t position, const uint8_t* buffer, int16_t length) {
    // One transfer routine for both ways; a write never changes the bytes.
    return transfer(transfer_kind::write, fc, position, const_cast<uint8_t*>(buffer), length);
}

bool locking_active(const file_control& fc) {
    return (fc.open_mode & (mode_shared | mode_read_only)) != 0;
}

int32_t lock_offset(file_control& fc, int32_t position, bool node) {
    file_control& owner = node ? host_of(fc) : fc;
    int32_t q = position;
    if (owner.header.file_type != type_variable) {
        const int32_t unit = node ? int32_t(owner.node_size) : int32_t(owner.header.record_length);
        if (unit > 0) q = position / unit;
    }
    return q | int32_t(uint32_t(owner.file_number) << 23);
}

namespace {

// Places or removes the lock byte for position; attempts > 1 waits for a
// byte held by another process. 0, or the failure code given.
int16_t region_lock(file_control& owner, int32_t position, bool node, bool lock, int32_t attempts,
                    int16_t failure) {
    if (!locking_active(owner)) return 0;
    const int32_t offset = lock_offset(owner, position, node);
    if (offset < 0) return err::seek_failed;
    const int32_t lock_handle = engine.files[0].handle;
    for (int32_t attempt = 1;; ++attempt) {
        const int32_t r = lock ? platform::files->lock(lock_handle, offset, 1)
                               : platform::files->unlock(lock_handle, offset, 1);
        if (r == 0) return 0;
        // Only a byte held by another process is worth waiting for.
        const bool held = r == -EAGAIN || r == -EACCES || r == -EWOULDBLOCK;
        if (!held || attempt >= attempts) return failure;
        end_all_holds();  // no flock is held across a wait
        platform::files->lock_pause();
    }
}

}  // namespace

int16_t lock_node(file_control& fc, int32_t position) {
    return region_lock(host_of(fc), position, true, true, header_lock_attempts, err::node_locked);
}

int16_t unlock_node(file_control& fc, int32_t position) {
    return region_lock(host_of(fc), position, true, false, 1, err::node_unlock_failed);
}

int16_t lock_data_record(file_control& fc, int32_t position) {
    return region_lock(fc, position, false, true, position == 0 ? header_lock_attempts : 1,
                       err::record_locked);
}

int16_t unlock_data_record(file_control& fc, int32_t position) {
    return region_lock(fc, position, false, false, 1, err::record_unlock_failed);
}

void release_node_lock(file_control& fc, int32_t position) {
    (void)region_lock(host_of(fc), position, true, false, 1, err::node_unlock_failed);
}

void release_record_lock(file_control& fc, int32_t position) {
    (void)region_lock(fc, position, false, false, 1, err::record_unlock_failed);
}

}  // namespace isam
