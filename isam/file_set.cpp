// isam/file_set.cpp - choosing file numbers, creating, opening and closing
// file sets, and the per-index tables filled from their definitions.
#include "isam/file_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "isam/records.h"
#include "pager/file_io.h"
#include "pager/header.h"
#include "pager/lifecycle.h"
#include "platform/files.h"

namespace isam {

namespace {

// Room for a stem that is too long: store_path refuses the result, so the
// open or create fails as for any path that cannot be used.
constexpr size_t path_room = size_t(path_size) + 8;

// The stem with its extension, the whole name then matched in any case
// (the file as spelt on disk, or as given when it exists in no spelling).
void make_path(const char* stem, const char* extension, char (&out)[path_room]) {
    out[0] = '\0';
    if (stem == nullptr) return;
    size_t n = std::strlen(stem);
    // A stem too long for the path field is refused at the open or the
    // create; cut only what could never fit anyway.
    if (n > path_room - 5) n = path_room - 5;
    const std::string found = platform::dos_path("", std::string(stem, n) + extension);
    n = std::min(found.size(), path_room - 1);
    std::memcpy(out, found.data(), n);
    out[n] = '\0';
}

// Forgets the tables of a run of file numbers (before a set is set up and
// after it is closed).
void reset_tables(int16_t s, int16_t index_count) {
    for (int16_t n = s; n <= s + index_count && n < max_blocks; ++n) {
        if (n < 0) continue;
        record_layer.data[n] = data_table{};
        record_layer.indexes[n] = index_table{};
        record_layer.set_marker[n] = false;
    }
}

int16_t normalised_duplicates(int16_t duplicates) {
    return duplicates == 1 ? 1 : 0;
}

// Sets up index i of the set starting at s from its definition.
isam_status set_up_index(int16_t s, int16_t i, const isam_index_def& def) {
    const int16_t b = int16_t(s + 1 + i);
    if (def.segment_count > max_segments || def.segment_count < 1 || def.segments == nullptr)
        return isam_failure(err::too_many_segments, b);
    record_layer.data[s].index_list[size_t(i)] = b;
    index_table& t = record_layer.indexes[size_t(b)];
    t.data_file = s;
    t.pad_char = uint8_t(def.pad_byte & 0xFF);
    t.null_key = def.null_key == 1;
    t.unverifiable = false;
    int32_t left = def.key_length;
    for (int16_t g = 0; g < max_segments; ++g) t.segments[size_t(g)] = segment_entry{};
    for (int16_t g = 0; g < def.segment_count; ++g) {
        const key_segment_def& seg = def.segments[g];
        t.segments[size_t(g)] = segment_entry{seg.offset, seg.length, seg.mode};
        left -= seg.length;
        const int16_t kind = int16_t(seg.mode & segment_kind_mask);
        if (kind == segment_serial) engine.files[s].serial_offset = int16_t(seg.offset + 1);
        if (kind == segment_variable || kind == segment_variable_upper) t.unverifiable = true;
    }
    if (left != (def.duplicates == 1 ? pointer_size : 0))
        return isam_failure(err::key_length_mismatch, b);
    return {};
}

// Drops the lock table entries of a data file, releasing their bytes.
void release_locks_of(int16_t file) {
    for (lock_entry& e : record_layer.lock_table) {
        if (e.file != file) continue;
        if (file >= 0 && file < engine.block_count) release_record_lock(engine.files[file], e.position);
        e = lock_entry{};
    }
}

void end_index_list(int16_t s, int16_t index_count) {
    if (index_count < max_indexes) record_layer.data[size_t(s)].index_list[size_t(index_count)] = -1;
}

}  // namespace

namespace {

// A free run of file numbers for the definition, or why there is none.
struct numbers_found {
    isam_status outcome{};
    int16_t first = -1;
};
numbers_found free_run(isam_file_def& def) {
    def.file_number_out = -1;
    if (!engine.initialised)
        return {isam_failure(err::not_initialised, def.file_number < 0 ? int16_t(0) : def.file_number)};
    int32_t first = 0, last = 0;
    if (def.file_number >= 0) {
        first = last = def.file_number;
    } else {
        last = int32_t(engine.block_count) - def.index_count - 3;
    }
    for (int32_t s = first; s <= last; ++s) {
        bool fits = s >= 0 && s + def.index_count < engine.block_count;
        for (int32_t n = s; fits && n <= s + def.index_count; ++n)
            if (engine.files[n].file_status != status_free) fits = false;
        if (fits) return {{}, int16_t(s)};
    }
    return {isam_failure(err::no_file_numbers, int16_t(last + 1))};
}

// What creating and opening a set both start with: its file numbers and
// the paths of its two files.
numbers_found prepare_set(isam_file_def& def, char (&data_path)[path_room],
                          char (&index_path)[path_room]) {
    const numbers_found run = free_run(def);
    if (run.first < 0) return run;
    if (def.index_count > max_indexes || def.index_count < 0)
        return {isam_failure(err::too_many_indexes, run.first)};
    make_path(def.file_name, ".DAT", data_path);
    make_path(def.file_name, ".IDX", index_path);
    return run;
}

isam_status set_up_tables(int16_t s, const isam_file_def& def) {
    reset_tables(s, def.index_count);
    engine.files[s].serial_offset = 0;
    for (int16_t i = 0; i < def.index_count; ++i)
        if (const isam_status set = set_up_index(s, i, def.index_defs[i]); set.status != 0) return set;
    end_index_list(s, def.index_count);
    return {};
}

isam_status create_set(isam_file_def& def) {
    char data_path[path_room], index_path[path_room];
    const numbers_found run = prepare_set(def, data_path, index_path);
    if (run.first < 0) return run.outcome;
    const int16_t s = run.first;

    // An index without its data file is no set anyone is making: a creator
    // makes the data file first and removes it last. Nothing is created
    // beside it; the index is reported (18) as the file in the way. Looked
    // at in this order, an index that a creator is just undoing may still
    // be seen: the caller finds it gone when it tries again.
    if (def.index_count > 0 && !platform::files->file_missing(index_path) &&
        platform::files->file_missing(data_path))
        return file_failure(err::index_exists, int16_t(s + 1));

    if (int16_t rc = create_data_file(s, data_path, def.record_length, def.data_extension,
                                      def.data_mode)) {
        // A data file this call created (a write of its header region
        // failed) is left open: it goes again, or the next run would find
        // a file that cannot be opened in place of a missing one. One that
        // already existed (19) is left alone. The create's failure is the
        // answer, whatever the close found.
        if (engine.files[s].file_status != status_free) {
            (void)close_file(s);
            (void)platform::files->remove(data_path);
        }
        return file_failure(rc, s);
    }
    def.file_number_out = s;

    // Undo after a failure of the set-up: close and remove the files this
    // call made (the index only when it made it), the index first, so that
    // the data file, which tells other processes that the set is being
    // made, goes last. The set-up's failure is the answer; the closes
    // answer for themselves.
    auto undo = [&](const isam_status& failure) {
        def.file_number_out = -1;
        if (def.index_count > 0 && engine.files[s + 1].file_status != status_free) {
            (void)close_file(int16_t(s + 1));
            (void)platform::files->remove(index_path);
        }
        (void)close_file(s);
        (void)platform::files->remove(data_path);
        reset_tables(s, def.index_count);
        return failure;
    };

    if (def.index_count > 0) {
        const isam_index_def& first = def.index_defs[0];
        if (int16_t rc = create_index_file(int16_t(s + 1), index_path, first.key_length, first.key_type,
                                           normalised_duplicates(first.duplicates),
                                           int16_t(def.index_count - 1), def.index_extension,
                                           def.index_mode)) {
            // An index file this call created (its header write failed)
            // goes too; one that already existed (18) is left alone.
            return undo(file_failure(rc, int16_t(s + 1)));
        }
    }
    if (const isam_status set = set_up_tables(s, def); set.status != 0) return undo(set);
    if (def.index_count > 0) record_layer.set_marker[size_t(s + 1)] = true;
    record_layer.set_marker[size_t(s)] = true;
    for (int16_t i = 1; i < def.index_count; ++i) {
        const isam_index_def& d = def.index_defs[i];
        if (int16_t rc = define_member(int16_t(s + 1), d.key_length, d.key_type,
                                       normalised_duplicates(d.duplicates), i))
            return undo(file_failure(rc, int16_t(s + 1 + i)));
    }
    return {};
}

isam_status open_set(isam_file_def& def) {
    char data_path[path_room], index_path[path_room];
    const numbers_found run = prepare_set(def, data_path, index_path);
    if (run.first < 0) return run.outcome;
    const int16_t s = run.first;

    if (int16_t rc = open_file(s, data_path, def.data_mode)) return file_failure(rc, s);
    // Every record moves the header's record length through the caller's
    // buffers, which hold the definition's: a file that claims longer
    // records (of either data file type) would overrun them.
    const file_header& dh = engine.files[s].header;
    if (def.record_length > 0 && dh.record_length > def.record_length) {
        (void)close_file(s);
        return isam_failure(err::record_too_short, s);
    }
    // The set-up's failure is the answer; the closes answer for themselves.
    auto undo = [&](const isam_status& failure) {
        reset_tables(s, def.index_count);
        def.file_number_out = -1;
        (void)close_file(s);
        if (def.index_count > 0 && engine.files[s + 1].file_status != status_free)
            (void)close_file(int16_t(s + 1));
        return failure;
    };
    if (def.index_count > 0) {
        if (int16_t rc = open_file(int16_t(s + 1), index_path, def.index_mode)) {
            (void)close_file(s);
            return file_failure(rc, int16_t(s + 1));
        }
        if (engine.files[s + 1].header.member_count != def.index_count - 1)
            return undo(isam_failure(err::member_count_mismatch, s));
    }
    if (const isam_status set = set_up_tables(s, def); set.status != 0) return undo(set);
    if (def.index_count > 0) record_layer.set_marker[size_t(s + 1)] = true;
    record_layer.set_marker[size_t(s)] = true;
    def.file_number_out = s;
    return {};
}

isam_status close_set(isam_file_def& def) {
    const int16_t s = def.file_number_out;
    if (s >= 0 && s < engine.block_count) release_locks_of(s);
    if (int16_t rc = close_file(s)) return file_failure(rc, s);
    def.file_number_out = -1;
    record_layer.set_marker[size_t(s)] = false;
    // The index's close answers for the set once the data file is closed.
    int16_t index_closed = 0;
    if (def.index_count > 0 && s + 1 < max_blocks) {
        index_closed = close_file(int16_t(s + 1));
        record_layer.set_marker[size_t(s + 1)] = false;
    }
    reset_tables(s, def.index_count);
    return file_failure(index_closed, s);
}

}  // namespace

int16_t choose_file_numbers(isam_file_def& def) {
    const numbers_found run = free_run(def);
    (void)report(run.outcome);
    return run.first;
}

int16_t set_up_set_tables(int16_t s, const isam_file_def& def) { return report(set_up_tables(s, def)); }

int16_t create_file_set(isam_file_def& def) { return report(create_set(def)); }

int16_t open_file_set(isam_file_def& def) { return report(open_set(def)); }

int16_t close_file_set(isam_file_def& def) { return report(close_set(def)); }

namespace {

// Another process creating the same set leaves, until it is done, a data
// file that is empty or has no header yet (36, 43), an index file not yet
// made (12) or made without its members' headers (36, 43, 23), and, while
// it undoes a failed creation, a data file that is gone again (12).
bool creation_in_progress(int16_t error) {
    return error == err::open_failed || error == err::read_failed ||
           error == err::bad_format_id || error == err::bad_member;
}

// Between two looks at a set being made: about 5 ms, in the short pauses
// the platform sleeps between lock attempts, for at most about 4 seconds
// in all. A creation takes a few milliseconds; a set still unfinished
// after that was left so by a creator that died.
constexpr int32_t creation_wait_attempts = 800;
constexpr int32_t pauses_per_attempt = 50;

void pause_for_creator() {
    for (int32_t i = 0; i < pauses_per_attempt; ++i) platform::files->lock_pause();
}

}  // namespace

namespace {

// Renames from to the name to, never over a file of that name.
int32_t move_into_place(const char* from, const char* to) {
    if (platform::files->rename_new) return platform::files->rename_new(from, to);
    if (!platform::files->file_missing(to)) return -EEXIST;
    return platform::files->rename(from, to);
}

constexpr int32_t aside_names = 99;

// Makes the set under names of its own beside the set's ("<stem>~<n>"),
// closes it and moves its files into place, the data file first, so that
// no other process ever opens a set half made: until the data file
// arrives the set is missing, and between the two moves an opener finds
// the index missing and looks again as for any creation in progress. A
// creator killed before the moves leaves only its own names behind. The
// moves never replace a file: another process's set that arrived first is
// kept (19, as when it made the data file first) and this one's removed.
// Nothing is made while any spelling of the data file exists, nor beside
// an index without its data file (18).
isam_status create_aside(isam_file_def& def, const char* data_path, const char* index_path) {
    const numbers_found run = free_run(def);
    if (run.first < 0) return run.outcome;
    const int16_t s = run.first;
    if (def.index_count > 0 && !platform::files->file_missing(index_path))
        return file_failure(err::index_exists, int16_t(s + 1));
    isam_file_def aside = def;
    std::string stem;
    char aside_data[path_room], aside_index[path_room];
    isam_status made = file_failure(err::data_exists, s);
    for (int32_t n = 1; n <= aside_names && made.status == err::data_exists; ++n) {
        stem = std::string(def.file_name) + "~" + std::to_string(n);
        aside.file_name = stem.c_str();
        make_path(aside.file_name, ".DAT", aside_data);
        make_path(aside.file_name, ".IDX", aside_index);
        // The index of a creator killed before it moved anything.
        if (aside.index_count > 0 && !platform::files->file_missing(aside_index)) continue;
        made = create_set(aside);
    }
    if (made.status != 0) return made;
    def.file_number_out = -1;
    if (const isam_status closed = close_set(aside); closed.status != 0) {
        // Removing files leaves the answer alone.
        (void)platform::files->remove(aside_index);
        (void)platform::files->remove(aside_data);
        return closed;
    }
    auto give_up = [&](int16_t error, int16_t file) {
        (void)platform::files->remove(aside_index);
        (void)platform::files->remove(aside_data);
        return file_failure(error, file);
    };
    // A data file that arrived meanwhile, in whatever spelling: never a
    // second spelling beside it.
    char now_data[path_room];
    make_path(def.file_name, ".DAT", now_data);
    if (!platform::files->file_missing(now_data)) return give_up(err::data_exists, s);
    if (int32_t moved = move_into_place(aside_data, data_path); moved != 0)
        return give_up(moved == -EEXIST ? err::data_exists : err::data_create_failed, s);
    if (def.index_count > 0 && move_into_place(aside_index, index_path) != 0) {
        (void)platform::files->remove(aside_index);
        return file_failure(err::index_create_failed, int16_t(s + 1));
    }
    return {};
}

isam_status open_or_create(isam_file_def& def) {
    char data_path[path_room], index_path[path_room];
    make_path(def.file_name, ".DAT", data_path);
    make_path(def.file_name, ".IDX", index_path);
    for (int32_t attempt = 0;; ++attempt) {
        const bool last = attempt + 1 >= creation_wait_attempts;
        if (platform::files->file_missing(data_path)) {
            const isam_status made = create_aside(def, data_path, index_path);
            const int16_t rc = made.status;
            if (rc == 0) {
                // Made and moved into place; opened below with the set's modes.
            } else if (rc == err::index_exists && !platform::files->file_missing(data_path)) {
                // Another creator moved its whole set into place between
                // the look at the data file and the look at the index: its
                // set is opened like any other.
            } else if (rc == err::index_exists && !last &&
                       platform::files->file_missing(index_path)) {
                // The index of a creator that was undoing its set.
                pause_for_creator();
                continue;
            } else if (rc != err::data_exists) {
                return made;
            }
            // 19: another process made the data file first; its set is
            // opened like any other.
        }
        const isam_status opened = open_set(def);
        if (opened.status == 0 || last || !creation_in_progress(opened.status)) return opened;
        pause_for_creator();
    }
}

}  // namespace

int16_t open_or_create_file_set(isam_file_def& def) { return report(open_or_create(def)); }

}  // namespace isam
