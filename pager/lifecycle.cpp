// pager/lifecycle.cpp - creating, opening and closing data and index files,
// reading and writing their headers, and growing files.
#include "pager/lifecycle.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "platform/files.h"

namespace isam {

namespace {

// The most one transfer of a fill writes: a new tail of any extension size
// the header can name goes in one or two writes, each holding the file's
// flock once.
constexpr int32_t fill_block_bytes = 32256;

// All headers of an index file: the host and 31 members.
constexpr int32_t all_headers_bytes = header_bytes * (max_members + 1);

// Copies the path into the block as the file is spelt on disk (its whole
// name matched in any case, so that a file the BBS's side created in
// another case is used and never given a second spelling); a file that
// exists in no spelling keeps the path as given. False when it does not
// fit with its NUL.
bool store_path(file_control& fc, const char* path) {
    if (path == nullptr) return false;
    const std::string found = platform::dos_path("", path);
    const size_t n = found.size();
    if (n >= size_t(path_size)) return false;
    std::memcpy(fc.path, found.c_str(), n + 1);
    return true;
}

// Writes count bytes of value from position on (whole chunks first).
int16_t fill_bytes(file_control& fc, int32_t position, int32_t count, uint8_t value) {
    const size_t room = size_t(count < fill_block_bytes ? count : fill_block_bytes);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[room > 0 ? room : 1]);
    if (block == nullptr) return err::write_failed;
    std::memset(block.get(), value, room);
    while (count > 0) {
        const int16_t n = int16_t(count > fill_block_bytes ? fill_block_bytes : count);
        if (int16_t rc = write_at(fc, position, block.get(), n)) return rc;
        position += n;
        count -= n;
    }
    return 0;
}

bool valid_block_number(int16_t file) {
    return file >= 0 && file < engine.block_count;
}

// The node size of an index header: a whole number of 128-byte sectors,
// one at least, and no more than this engine's (which sizes the node
// buffers). 0, or the open's refusal: 20 below one sector, 40 not a whole
// number of sectors or above the engine's.
int16_t check_node_size(uint16_t node_size) {
    if (node_size < uint16_t(sector_bytes)) return err::node_too_small;
    if (node_size % uint16_t(sector_bytes) != 0 || node_size > engine.node_size)
        return err::node_too_large;
    return 0;
}

void clear_cursor(file_control& fc) {
    fc.current_node = 0;
    fc.current_entry = 0;
}

}  // namespace

namespace {

// Members whose headers follow the host's, for the blocks this file holds
// (the member count is fixed at creation; a count grown on disk cannot
// reach past the table).
int16_t member_headers(const file_control& host) {
    if (host.header.file_type != type_index) return 0;
    int16_t members = host.header.member_count;
    if (members > max_members) members = max_members;
    if (host.file_number + members >= engine.block_count)
        members = int16_t(engine.block_count - 1 - host.file_number);
    return members > 0 ? members : 0;
}

}  // namespace

int16_t read_header(file_control& fc) {
    file_control& host = host_of(fc);
    uint8_t images[all_headers_bytes];
    // The headers lie side by side at the start of the file, as
    // write_header writes them: an index whose members are known already
    // reads them all in one transfer (the header region holds them all).
    const int16_t known = member_headers(host);
    if (int16_t rc = read_at(host, 0, images, int16_t(header_bytes * (known + 1)))) return rc;
    decode_header(images, host.header);
    const int16_t members = member_headers(host);
    if (members > known) {
        if (int16_t rc = read_at(host, header_bytes * (known + 1), images + header_bytes * (known + 1),
                                 int16_t(header_bytes * (members - known))))
            return rc;
    }
    for (int16_t m = 1; m <= members; ++m)
        decode_header(images + header_bytes * m, engine.files[host.file_number + m].header);
    return 0;
}

int16_t peek_root(file_control& index, int32_t& root) {
    uint8_t bytes[4];
    const int32_t at = header_bytes * int32_t(index.header.member_number) + root_position_offset;
    if (int16_t rc = read_at_unheld(host_of(index), at, bytes, int16_t(sizeof bytes))) return rc;
    root = get_i32(bytes);
    return 0;
}

int16_t write_header(file_control& fc) {
    file_control& host = host_of(fc);
    uint8_t images[all_headers_bytes];
    int16_t members = host.header.file_type == type_index ? host.header.member_count : 0;
    if (members > max_members) members = max_members;
    if (host.file_number + members >= engine.block_count)
        members = int16_t(engine.block_count - 1 - host.file_number);
    if (members < 0) members = 0;
    encode_header(host.header, images);
    for (int16_t m = 1; m <= members; ++m)
        encode_header(engine.files[host.file_number + m].header, images + header_bytes * m);
    // One transfer: the headers lie side by side at the start of the file.
    return write_at(host, 0, images, int16_t(header_bytes * (members + 1)));
}

status_and<int32_t> extend_file(file_control& fc, uint16_t size) {
    file_control& host = host_of(fc);
    file_header& h = host.header;
    const int32_t old = h.logical_end;
    const int64_t grown = int64_t(old) + size;
    if (grown > INT32_MAX) return {err::file_too_large, 0};
    h.logical_end = int32_t(grown);
    const status_and<int32_t> place{0, old + 1};
    if (h.logical_end <= h.physical_end) return place;
    if (h.extension_size <= size) {
        h.physical_end = h.logical_end;
        return place;
    }
    const int32_t old_physical = h.physical_end;
    int64_t physical = h.physical_end;
    if (physical < int64_t(h.extension_size) - 1)
        physical = int64_t(h.extension_size) - 1;
    else
        physical += h.extension_size;
    if (physical > INT32_MAX || physical < h.logical_end) {
        h.physical_end = h.logical_end;
        return place;
    }
    h.physical_end = int32_t(physical);
    // The tail is pre-filled with 0xFF, so every unused record there starts
    // with the delete mark. A failed fill drops the pre-allocation only.
    if (fill_bytes(host, old_physical + 1, h.physical_end - old_physical, 0xFF) != 0)
        h.physical_end = h.logical_end;
    return place;
}

int16_t create_data_file(int16_t file, const char* path, int16_t record_length,
                         int16_t extension_size, int16_t mode) {
    if (!engine.initialised) return err::not_initialised;
    mode = int16_t(mode & ~(mode_shared | mode_read_only));
    if (!valid_block_number(file)) return err::bad_file_number;
    file_control& fc = engine.files[file];
    if (fc.file_status != status_free) return err::file_in_use;
    const bool variable = (mode & mode_variable) != 0;
    if (!variable && record_length < 5) return err::record_too_short;

    fc = file_control{};
    fc.file_number = file;
    fc.header.record_length = uint16_t(record_length);
    if (variable) {
        // Variable-length data file: nodes of its own free-space index.
        fc.header.file_type = type_variable;
        fc.header.node_size = engine.node_size >= 256 ? 256 : 128;
        fc.header.key_length = 6;
        // Its nodes are laid out as those of a duplicates index of 6-byte
        // uncompressed keys.
        index_capacity cap;
        if (!compute_capacity(fc.header.node_size, 6, 0, true, cap)) return err::node_too_small;
        fc.header.inner_max_bytes = cap.inner_max_bytes;
        fc.header.inner_max_keys = cap.inner_max_keys;
        fc.header.leaf_max_keys = cap.leaf_max_keys;
        fc.header.leaf_max_bytes = cap.leaf_max_bytes;
    }
    fc.header.file_mode = mode;
    fc.open_mode = mode;
    fc.use_stamp = 0;
    if (!store_path(fc, path)) return err::data_create_failed;

    // Never create over an existing file, even one another process holds
    // so that this open is refused.
    const int32_t probe = open_handle(fc, mode);
    if (probe >= 0) {
        fc.handle = probe;
        (void)close_handle(fc);
        fc = file_control{};
        fc.file_number = file;
        return err::data_exists;
    }
    if (!platform::files->file_missing(fc.path)) {
        fc = file_control{};
        fc.file_number = file;
        return err::data_exists;
    }
    const int32_t h = create_handle(fc);
    if (h < 0) {
        fc = file_control{};
        fc.file_number = file;
        // Another process made the file since the probe.
        return h == -EEXIST ? err::data_exists : err::data_create_failed;
    }
    fc.handle = h;

    fc.file_status = status_open;
    file_header& hd = fc.header;
    hd.deleted_head = 0;
    hd.member_number = 0;
    hd.member_count = 0;
    const int32_t region = variable ? int32_t(hd.node_size) : data_header_region(hd.record_length);
    hd.logical_end = hd.physical_end = region - 1;
    hd.extension_size = uint16_t(extension_size);
    hd.update_flag = 0;
    hd.format_id = format_id_value;
    hd.root_position = 0;
    hd.key_type = 0;
    hd.serial_number = 0;
    hd.active_count = 0;
    hd.duplicates = 1;

    if (int16_t rc = fill_bytes(fc, 0, region, 0)) return rc;
    if (int16_t rc = write_header(fc)) return rc;
    clear_cursor(fc);
    fc.serial_offset = 0;
    stamp_use(fc);
    return 0;
}

int16_t create_index_file(int16_t file, const char* path, int16_t key_length, int16_t key_type,
                          int16_t duplicates, int16_t member_count, int16_t extension_size,
                          int16_t mode) {
    if (!engine.initialised) return err::not_initialised;
    if (member_count < 0 || member_count > max_members) return err::bad_member;
    if (file < 0 || file + member_count >= engine.block_count) return err::bad_file_number;
    for (int16_t n = file; n <= file + member_count; ++n)
        if (engine.files[n].file_status != status_free) return err::file_in_use;

    mode = int16_t(mode & ~(mode_shared | mode_read_only));
    file_control& fc = engine.files[file];
    fc = file_control{};
    fc.file_number = file;
    fc.header.member_number = 0;
    // A new index file gets the engine's node size.
    if (int16_t rc = set_index_fields(fc.header, engine.node_size, key_length, key_type,
                                      duplicates)) {
        fc.header = file_header{};
        return rc;
    }
    fc.header.file_mode = mode;
    fc.open_mode = mode;
    fc.use_stamp = 0;
    auto give_up = [&](int16_t code) {
        fc = file_control{};
        fc.file_number = file;
        return code;
    };
    if (!store_path(fc, path)) return give_up(err::index_create_failed);
    const int32_t probe = open_handle(fc, mode);
    if (probe >= 0) {
        fc.handle = probe;
        (void)close_handle(fc);
        return give_up(err::index_exists);
    }
    if (!platform::files->file_missing(fc.path)) return give_up(err::index_exists);
    const int32_t h = create_handle(fc);
    if (h < 0) return give_up(h == -EEXIST ? err::index_exists : err::index_create_failed);
    fc.handle = h;

    file_header& hd = fc.header;
    hd.member_count = member_count;
    fc.file_status = status_open;
    hd.root_position = 0;
    hd.key_length = key_length;
    hd.key_type = uint8_t(key_type);
    hd.serial_number = 0;
    hd.active_count = 0;
    hd.extension_size = uint16_t(extension_size);
    const int32_t region = index_header_region(hd.node_size, member_count);
    hd.logical_end = hd.physical_end = region - 1;
    hd.duplicates = uint8_t(duplicates);
    hd.update_flag = 0;
    hd.format_id = format_id_value;
    hd.file_type = type_index;
    fc.node_size = int16_t(hd.node_size);
    // The member blocks are reserved now, so that the run stays ours even
    // when writing the header fails and the file set cleans up.
    for (int16_t m = 1; m <= member_count; ++m) {
        file_control& mb = engine.files[file + m];
        mb = file_control{};
        mb.file_number = int16_t(file + m);
        mb.file_status = status_reserved;
    }

    if (int16_t rc = fill_bytes(fc, 0, region, 0)) return rc;
    if (int16_t rc = write_header(fc)) return rc;
    clear_cursor(fc);
    stamp_use(fc);
    return 0;
}

int16_t define_member(int16_t file, int16_t key_length, int16_t key_type, int16_t duplicates,
                      int16_t m) {
    const auto [found, host] = get_file_control(file);
    if (found != 0) return found;
    if (host->header.file_type != type_index || host->header.member_number != 0)
        return err::wrong_file_kind;
    if (m <= 0 || m > host->header.member_count) return err::bad_member;
    file_control& mb = engine.files[file + m];
    if (mb.file_status != status_reserved) return err::file_in_use;

    file_header hd{};
    hd.member_count = -1;
    hd.member_number = m;
    if (int16_t rc = set_index_fields(hd, uint16_t(host->node_size), key_length, key_type,
                                      duplicates))
        return rc;
    hd.file_mode = -1;
    hd.root_position = 0;
    hd.key_length = key_length;
    hd.key_type = uint8_t(key_type);
    hd.serial_number = 0;
    hd.active_count = 0;
    hd.extension_size = 0xFFFF;
    hd.logical_end = hd.physical_end = -1;
    hd.duplicates = uint8_t(duplicates);
    hd.update_flag = 0;
    hd.format_id = format_id_value;
    hd.file_type = type_index;
    mb.header = hd;
    mb.node_size = host->node_size;
    mb.handle = -1;
    mb.open_mode = host->open_mode;
    mb.use_stamp = 0;
    mb.file_status = status_open;
    mb.file_number = int16_t(file + m);
    std::memcpy(mb.path, host->path, sizeof mb.path);
    if (int16_t rc = write_header(mb)) return rc;
    clear_cursor(mb);
    return 0;
}

int16_t open_file(int16_t file, const char* path, int16_t mode) {
    if (!engine.initialised) return err::not_initialised;
    if (!valid_block_number(file)) return err::bad_file_number;
    file_control& fc = engine.files[file];
    if (fc.file_status != status_free) return err::file_in_use;
    if ((mode & mode_shared) && (mode & mode_read_only)) mode = int16_t(mode & ~mode_shared);

    fc = file_control{};
    fc.file_number = file;
    fc.use_stamp = 0;
    fc.open_mode = mode;
    if (!store_path(fc, path)) return err::open_failed;
    const int32_t h = open_handle(fc, mode);
    if (h < 0) {
        fc = file_control{};
        fc.file_number = file;
        return err::open_failed;
    }
    fc.handle = h;

    // Every refusal below closes the handle again and leaves the block free.
    auto refuse = [&](int16_t code) {
        (void)close_handle(fc);
        fc = file_control{};
        fc.file_number = file;
        return code;
    };
    uint8_t image[header_bytes];
    if (int16_t rc = read_at(fc, 0, image, header_bytes)) return refuse(rc);
    file_header hd;
    decode_header(image, hd);
    if (hd.file_type < type_data || hd.file_type > type_variable) return refuse(err::bad_file_type);
    if (hd.node_size > engine.node_size) return refuse(err::node_too_large);
    if (hd.format_id != format_id_value) return refuse(err::bad_format_id);
    if (hd.key_length > max_key_length) return refuse(err::key_too_long);
    if (hd.update_flag == 99) return refuse(err::file_update_99);
    if (hd.member_count < 0 || hd.member_count > max_members || hd.member_number != 0)
        return refuse(err::bad_member);
    if (hd.update_flag != 0 || (hd.member_count > 0 && hd.file_type != type_index))
        return refuse(err::file_in_update);
    // The index's node size is the file's: every node of the file and its
    // members is read, written and allocated by it, so it and the
    // capacities built on it are checked before anything else is read.
    if (hd.file_type == type_index) {
        if (int16_t rc = check_node_size(hd.node_size)) return refuse(rc);
        if (hd.key_length < 1) return refuse(err::key_too_long);
        if (!capacities_match(hd, hd.node_size)) return refuse(err::node_too_small);
    }
    if (hd.file_type == type_data && hd.record_length == 0) return refuse(err::record_too_short);
    // The logical end never lies inside the header region: positions are
    // handed out behind it, and scans start or end there.
    if (hd.file_type == type_data && hd.logical_end < data_header_region(hd.record_length) - 1)
        return refuse(err::bad_file_type);
    if (hd.file_type == type_index &&
        hd.logical_end < index_header_region(hd.node_size, hd.member_count) - 1)
        return refuse(err::bad_file_type);
    fc.header = hd;

    const int16_t members = hd.file_type == type_index ? hd.member_count : 0;
    if (members > 0) {
        if (file + members >= engine.block_count) return refuse(err::bad_file_number);
        for (int16_t m = 1; m <= members; ++m)
            if (engine.files[file + m].file_status != status_free) return refuse(err::file_in_use);
        uint8_t images[all_headers_bytes];
        if (int16_t rc = read_at(fc, header_bytes, images, int16_t(header_bytes * members)))
            return refuse(rc);
        for (int16_t m = 1; m <= members; ++m) {
            file_header mh;
            decode_header(images + header_bytes * (m - 1), mh);
            // A member header must name its own place: the engine finds the
            // host by it, and nodes carry it.
            if (mh.member_number != m) return refuse(err::bad_member);
            if (mh.key_length < 1 || mh.key_length > max_key_length)
                return refuse(err::key_too_long);
            if (unsupported_key_type(mh.key_type)) return refuse(err::bad_key_type);
            if (!capacities_match(mh, hd.node_size)) return refuse(err::node_too_small);
        }
        for (int16_t m = 1; m <= members; ++m)
            decode_header(images + header_bytes * (m - 1), engine.files[file + m].header);
    }
    if (hd.file_type == type_index && unsupported_key_type(hd.key_type))
        return refuse(err::bad_key_type);

    if (hd.file_type == type_variable) mode = int16_t(mode | mode_variable);
    fc.open_mode = mode;
    if (mode != fc.header.file_mode) {
        fc.header.file_mode = mode;
        if (!(mode & mode_read_only)) {
            // Only the two bytes of the field: another process may be
            // changing the rest of the header under its header lock, and a
            // whole header written from this stale image would undo that.
            uint8_t field[2];
            put_i16(field, mode);
            if (int16_t rc = write_at(fc, 8, field, 2)) return refuse(rc);
        }
    }

    fc.file_number = file;
    stamp_use(fc);
    fc.serial_offset = 0;
    fc.file_status = status_open;
    if (hd.file_type == type_index) fc.node_size = int16_t(hd.node_size);
    clear_cursor(fc);
    for (int16_t m = 1; m <= members; ++m) {
        file_control& mb = engine.files[file + m];
        mb.file_number = int16_t(file + m);
        mb.node_size = fc.node_size;
        mb.file_status = status_open;
        mb.handle = -1;
        mb.open_mode = mode;
        mb.use_stamp = 0;
        mb.cached_position = -1;
        std::memcpy(mb.path, fc.path, sizeof mb.path);
        clear_cursor(mb);
    }
    return 0;
}

int16_t close_file(int16_t file) {
    if (!engine.initialised) return err::not_initialised;
    if (!valid_block_number(file)) return err::bad_file_number;
    file_control& fc = engine.files[file];
    if (fc.file_status == status_free) return err::not_open;
    if (fc.header.member_number > 0 || fc.file_status == status_reserved) return err::bad_member;
    const int16_t members = fc.header.file_type == type_index ? fc.header.member_count : 0;
    auto mark_all = [&](char status) {
        fc.file_status = status;
        for (int16_t m = 1; m <= members && file + m < engine.block_count; ++m)
            engine.files[file + m].file_status = status;
    };
    if (fc.file_status == status_parked) {
        mark_all(status_free);
        return 0;
    }
    if (fc.header.file_type != type_data && engine.release_index != nullptr) {
        if (int16_t rc = engine.release_index(fc)) return rc;
    }
    mark_all(status_free);
    int16_t kept = 0;
    if (fc.header.update_flag != 0) {
        fc.header.update_flag = 0;
        kept = write_header(fc);
    }
    // The handle is given up even when the header write failed, so that no
    // descriptor outlives its block.
    const int32_t r = close_handle(fc);
    if (kept != 0) return kept;
    if (r < 0) return err::close_failed;
    return 0;
}

}  // namespace isam
