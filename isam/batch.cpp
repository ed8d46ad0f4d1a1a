// isam/batch.cpp - scans of several records a call, through an index or a
// data file.
#include "isam/batch.h"

#include <algorithm>
#include <cstring>

#include "btree/cursor_step.h"
#include "btree/search.h"
#include "isam/keys.h"
#include "isam/records.h"
#include "pager/data_file.h"
#include "pager/file_io.h"
#include "pager/header.h"
#include "pager/lifecycle.h"

namespace isam {

namespace {

// The caller's room for a batch: capacity records of length bytes, and
// their positions.
struct room {
    std::span<uint8_t> records;
    std::span<int32_t> positions;
    int32_t length = 0;
    int16_t capacity = 0;
    uint8_t* slot(int16_t i) const { return records.data() + size_t(i) * size_t(length); }
};

// What a batch met before it is reported: the outcome of the step that
// ended it (0 when the room is full) and the records delivered.
struct batch_outcome {
    isam_status outcome{};
    int16_t count = 0;
};

// Under record locks each record is locked before it is read, as the
// single calls lock it: the batch is those calls, each step given the
// record before it in its slot.
records_read one_by_one(int16_t file, int16_t data, scan_from from, const uint8_t* current,
                        const room& r) {
    const bool forward = goes_forward(from);
    for (int16_t count = 0; count < r.capacity; ++count) {
        uint8_t* slot = r.slot(count);
        int16_t rc;
        if (count == 0 && from == scan_from::first) {
            rc = first_record(file, slot);
        } else if (count == 0 && from == scan_from::last) {
            rc = last_record(file, slot);
        } else {
            if (current != nullptr && current != slot) std::memmove(slot, current, size_t(r.length));
            rc = forward ? next_record(file, slot) : prev_record(file, slot);
        }
        if (rc != 0) return {rc, count};
        r.positions[size_t(count)] = current_position(data);
        current = slot;
    }
    return {0, r.capacity};
}

// Reads the records of a run of an index's keys into the room from slot
// at on, under one shared hold of the data file's flock, each checked
// against its key as a single step checks it. The number read; the first
// that fails ends the run with its outcome.
batch_outcome read_run(int16_t index, int16_t data, const uint8_t* keys, const int32_t* found,
                       int16_t got, const room& r, int16_t at) {
    const auto [looked, dfc] = get_file_control(data);
    if (looked != 0) return {file_failure(looked, data), 0};
    const size_t key_length = size_t(engine.files[index].header.key_length);
    // The records are on their way to the cache while the first are copied,
    // where the data file is larger than the cache (in it they are there).
    if (larger_than_cache(*dfc))
        for (int16_t i = 0; i < got; ++i) prefetch_at(*dfc, found[i], 0);
    file_hold hold(*dfc, false);
    for (int16_t i = 0; i < got; ++i) {
        std::memcpy(record_layer.search_key.data(), keys + size_t(i) * key_length, key_length);
        const isam_status read = fetch_record(index, found[i], r.slot(int16_t(at + i)));
        if (read.status != 0) return {read, i};
        r.positions[size_t(at + i)] = found[i];
    }
    return {{}, got};
}

batch_outcome index_batch(int16_t index, scan_from from, const uint8_t* current, const room& r) {
    const int16_t data = record_layer.indexes[size_t(index)].data_file;
    const bool forward = goes_forward(from);
    const size_t key_length = size_t(engine.files[index].header.key_length);
    // The key the scan goes on from: the current record's in this index.
    uint8_t key[max_key_length];
    bool from_end = from == scan_from::first || from == scan_from::last;
    if (!from_end)
        if (const isam_status start = scan_start_key(index, current, key); start.status != 0)
            return {start};
    uint8_t keys[size_t(btree::max_run_steps) * max_key_length];
    int32_t found[btree::max_run_steps];
    int16_t count = 0;
    while (count < r.capacity) {
        const int16_t want = std::min<int16_t>(btree::max_run_steps, int16_t(r.capacity - count));
        int16_t got = 0;
        bool end = false;
        int16_t status = 0;
        if (from_end) {
            from_end = false;
            const btree::key_found f = from == scan_from::first ? btree::first_key(index, keys)
                                                                : btree::last_key(index, keys);
            if (f.status != 0) status = f.status;
            else if (f.position == 0) end = true;
            else found[got++] = f.position;
        }
        file_control* fc = nullptr;
        if (status == 0 && !end && got < want) {
            const auto [looked, block] = get_file_control(index);
            status = looked;
            fc = block;
        }
        if (fc != nullptr) {
            const uint8_t* after = got > 0 ? keys : key;
            uint8_t* out = keys + size_t(got) * key_length;
            const btree::run_result run = btree::step_run(*fc, after, forward, int16_t(want - got), out,
                                                          found + got);
            if (run.stale) {
                // The cursor no longer stands on the key: search for the
                // key after (before) it, as a single step does.
                const btree::key_found f = forward ? btree::find_key_gt(index, after, out)
                                                   : btree::find_key_lt(index, after, out);
                if (f.status != 0) status = f.status;
                else if (f.position == 0) end = true;
                else found[got++] = f.position;
            } else {
                got = int16_t(got + run.steps);
                end = run.end;
            }
        }
        const batch_outcome read = got > 0 ? read_run(index, data, keys, found, got, r, count)
                                           : batch_outcome{};
        count = int16_t(count + read.count);
        if (read.count < got) return {read.outcome, count};
        if (status != 0) return {file_failure(status, index), count};
        if (end) return {isam_failure(err::record_not_found, index), count};
        std::memcpy(key, keys + size_t(got - 1) * key_length, key_length);
    }
    return {{}, count};
}

// A data file's records by position, a run of at most max_run_steps
// transfers under each shared hold of its flock; a deleted record is
// passed over. Positions are worked out in 64 bits, as a damaged header's
// logical end must not overflow them.
batch_outcome data_batch(int16_t file, scan_from from, const room& r) {
    file_control* fc = &engine.files[file];
    const int32_t rl = fc->header.record_length;
    const int32_t step = goes_forward(from) ? rl : -rl;
    const int32_t first = data_header_region(fc->header.record_length);
    int64_t p = first;
    if (from == scan_from::last) {
        (void)read_header(*fc);
        p = int64_t(fc->header.logical_end) - rl + 1;
    } else if (from == scan_from::next || from == scan_from::previous) {
        const int32_t cur = record_layer.data[size_t(file)].current_position;
        if (cur == 0) return {isam_failure(err::no_current_record, file)};
        p = int64_t(cur) + step;
    }
    // The header is read again once when the scan forward reaches its end:
    // another process may have added records since it was read.
    bool reread = false;
    int16_t count = 0;
    while (count < r.capacity) {
        const auto [looked, block] = get_file_control(file);
        if (looked != 0) return {file_failure(looked, file), count};
        fc = block;
        file_hold hold(*fc, false);
        for (int16_t t = 0; t < btree::max_run_steps && count < r.capacity; ++t) {
            if (p < first) return {isam_failure(err::record_not_found, file), count};
            if (p + rl - 1 > fc->header.logical_end) {
                if (reread || step < 0) return {isam_failure(err::record_not_found, file), count};
                reread = true;
                if (int16_t rc = read_header(*fc)) return {file_failure(rc, file), count};
                continue;
            }
            uint8_t* slot = r.slot(count);
            prefetch_at(*fc, int32_t(std::max<int64_t>(p + step, 0)), 0);
            if (int16_t rc = read_record_at(file, int32_t(p), slot))
                return {file_failure(rc, file), count};
            if (slot[0] != delete_mark) {
                r.positions[size_t(count)] = int32_t(p);
                record_layer.data[size_t(file)].current_position = int32_t(p);
                ++count;
            }
            p += step;
        }
    }
    return {{}, count};
}

records_read batch(int16_t file, scan_from from, const uint8_t* current, std::span<uint8_t> records,
                   std::span<int32_t> positions) {
    const auto [looked, fc] = get_file_control(file);
    if (looked != 0) return {report(file_failure(looked, file)), 0};
    int16_t data = file;
    if (fc->header.file_type == type_index) {
        if (file >= max_blocks || record_layer.indexes[size_t(file)].data_file < 0)
            return {report(isam_failure(err::wrong_file_kind, file)), 0};
        data = record_layer.indexes[size_t(file)].data_file;
    } else if (fc->header.file_type != type_data) {
        return {report(isam_failure(err::not_data_file, file)), 0};
    }
    room r{records, positions, engine.files[data].header.record_length, 0};
    if (r.length > 0) {
        const size_t fits = std::min(records.size() / size_t(r.length), positions.size());
        r.capacity = int16_t(std::min<size_t>(fits, INT16_MAX));
    }
    if (r.capacity == 0) return {report(isam_failure(err::no_buffer, file)), 0};
    // The single calls report their own answers.
    if (record_layer.lock_mode != lock_none && record_layer.lock_mode != lock_suspend)
        return one_by_one(file, data, from, current, r);
    const batch_outcome met = data == file ? data_batch(file, from, r)
                                           : index_batch(file, from, current, r);
    return {report(met.outcome), met.count};
}

}  // namespace

records_read first_records(int16_t file, std::span<uint8_t> records, std::span<int32_t> positions) {
    return batch(file, scan_from::first, nullptr, records, positions);
}

records_read last_records(int16_t file, std::span<uint8_t> records, std::span<int32_t> positions) {
    return batch(file, scan_from::last, nullptr, records, positions);
}

records_read next_records(int16_t file, const uint8_t* current, std::span<uint8_t> records,
                          std::span<int32_t> positions) {
    return batch(file, scan_from::next, current, records, positions);
}

records_read prev_records(int16_t file, const uint8_t* current, std::span<uint8_t> records,
                          std::span<int32_t> positions) {
    return batch(file, scan_from::previous, current, records, positions);
}

}  // namespace isam
