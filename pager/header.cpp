// pager/header.cpp - the header codec: the 64-byte image, the capacities of
// an index's nodes for its key, and the header regions.
#include "pager/header.h"

#include <cstring>

#include "pager/bytes.h"
#include "pager/frame.h"

namespace isam {

bool unsupported_key_type(uint8_t key_type) {
    // Comparison types 2 and 3 are not supported.
    return (key_type & key_compare_bits) > compare_right_to_left;
}

// The node fields of an index header for its key in nodes of node_size
// bytes; 0 or 20, 45, 52.
int16_t set_index_fields(file_header& h, uint16_t node_size, int16_t key_length, int16_t key_type,
                         int16_t duplicates) {
    h.node_size = node_size;
    index_capacity cap;
    const bool fits = compute_capacity(h.node_size, key_length, uint8_t(key_type), duplicates == 1, cap);
    h.inner_max_bytes = cap.inner_max_bytes;
    if (!fits) return err::node_too_small;
    if (key_length > max_key_length || key_length < 1) return err::key_too_long;
    if (unsupported_key_type(uint8_t(key_type))) return err::bad_key_type;
    h.leaf_max_bytes = cap.leaf_max_bytes;
    h.leaf_max_keys = cap.leaf_max_keys;
    h.inner_max_keys = cap.inner_max_keys;
    return 0;
}

// True when an index header's capacities are exactly those its key gives
// in a node of node_size bytes. The capacities place each leaf's high key
// and bound the entries of every node; only the ones the key gives keep
// every access inside the node (an insertion places one entry past the
// limit, in the buffer's spare room, before it splits), and only they
// agree with how any other program sharing the file fills its nodes.
bool capacities_match(const file_header& h, uint16_t node_size) {
    const int32_t kl = h.key_length;
    const bool dups = h.duplicates != 0;
    if (kl < 1 || kl > max_key_length || (dups && kl < 4)) return false;
    index_capacity cap;
    if (!compute_capacity(node_size, h.key_length, h.key_type, dups, cap)) return false;
    return h.leaf_max_bytes == cap.leaf_max_bytes && h.inner_max_bytes == cap.inner_max_bytes &&
           h.leaf_max_keys == cap.leaf_max_keys && h.inner_max_keys == cap.inner_max_keys;
}

void encode_header(const file_header& h, uint8_t* out) {
    put_i16(out + 0, h.format_id);
    put_u16(out + 2, h.node_size);
    put_u16(out + 4, h.record_length);
    put_u16(out + 6, h.extension_size);
    put_i16(out + 8, h.file_mode);
    put_i16(out + 10, h.file_type);
    std::memcpy(out + 12, h.reserved_12.data(), 4);
    out[16] = h.update_flag;
    out[17] = h.key_type;
    out[18] = h.duplicates;
    out[19] = h.reserved_19;
    put_i32(out + 20, h.active_count);
    put_i32(out + 24, h.deleted_head);
    put_i32(out + 28, h.logical_end);
    put_i32(out + 32, h.physical_end);
    put_i32(out + 36, h.serial_number);
    put_i32(out + root_position_offset, h.root_position);
    std::memcpy(out + 44, h.reserved_44.data(), 6);
    put_u16(out + 50, h.leaf_max_bytes);
    put_u16(out + 52, h.inner_max_bytes);
    put_u16(out + 54, h.leaf_max_keys);
    put_u16(out + 56, h.inner_max_keys);
    put_i16(out + 58, h.key_length);
    put_i16(out + 60, h.member_count);
    put_i16(out + 62, h.member_number);
}

void decode_header(const uint8_t* in, file_header& h) {
    h.format_id = get_i16(in + 0);
    h.node_size = get_u16(in + 2);
    h.record_length = get_u16(in + 4);
    h.extension_size = get_u16(in + 6);
    h.file_mode = get_i16(in + 8);
    h.file_type = get_i16(in + 10);
    std::memcpy(h.reserved_12.data(), in + 12, 4);
    h.update_flag = in[16];
    h.key_type = in[17];
    h.duplicates = in[18];
    h.reserved_19 = in[19];
    h.active_count = get_i32(in + 20);
    h.deleted_head = get_i32(in + 24);
    h.logical_end = get_i32(in + 28);
    h.physical_end = get_i32(in + 32);
    h.serial_number = get_i32(in + 36);
    h.root_position = get_i32(in + root_position_offset);
    std::memcpy(h.reserved_44.data(), in + 44, 6);
    h.leaf_max_bytes = get_u16(in + 50);
    h.inner_max_bytes = get_u16(in + 52);
    h.leaf_max_keys = get_u16(in + 54);
    h.inner_max_keys = get_u16(in + 56);
    h.key_length = get_i16(in + 58);
    h.member_count = get_i16(in + 60);
    h.member_number = get_i16(in + 62);
}

bool compute_capacity(uint16_t node_size, int16_t key_length, uint8_t key_type, bool duplicates,
                      index_capacity& out) {
    out = index_capacity{};
    const int32_t area = int32_t(node_size) - node_header_size;
    const int32_t entry = stored_key_size(key_length, key_type);
    out.inner_max_bytes = uint16_t(area > 0 ? area : 0);
    if (area <= 0 || entry <= 0) return false;
    const int32_t inner_keys = area / (entry + pointer_size);
    if (inner_keys < 3) return false;
    out.inner_max_keys = uint16_t(inner_keys);
    if (duplicates) {
        out.leaf_max_keys = uint16_t(area / entry);
    } else {
        out.leaf_max_keys = uint16_t(inner_keys);
    }
    out.leaf_max_bytes = uint16_t(high_key_offset(out.leaf_max_keys, entry, duplicates));
    return true;
}

int32_t data_header_region(uint16_t record_length) {
    if (record_length == 0) return 128;
    const int32_t rl = record_length;
    return (128 + rl - 1) / rl * rl;
}

int32_t index_header_region(uint16_t node_size, int16_t member_count) {
    const int32_t need = header_bytes * (int32_t(member_count) + 1);
    if (node_size == 0) return need;
    const int32_t ns = node_size;
    return (need + ns - 1) / ns * ns;
}

file_control& host_of(file_control& fc) {
    const int32_t host = int32_t(fc.file_number) - fc.header.member_number;
    if (fc.header.member_number <= 0 || host < 0 || host >= engine.block_count) return fc;
    return engine.files[host];
}

}  // namespace isam
