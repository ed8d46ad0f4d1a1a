// pager/header.h - the 64-byte header that starts every data and index file
// (and follows it once per member of an index file): its codec, the
// capacities of an index's nodes, and the header regions. Creating,
// opening and closing files is pager/lifecycle.h.
//
// The header on disk, all integers little-endian (other programs read and
// write these files, so the layout never changes):
//
//   offset width field            data file        index file       member m
//      0   i16   format_id        97               97               97
//      2   u16   node_size        0                node bytes       as index
//      4   u16   record_length    record bytes     0                0
//      6   u16   extension_size   growth step      growth step      0xFFFF
//      8   i16   file_mode        mode of the last open (at creation without
//                                 shared and read-only)             -1
//     10   i16   file_type        0                1                1
//     12   4     reserved         0
//     16   u8    update_flag      0; nonzero refuses the open (14, 99: 15)
//     17   u8    key_type         0                key type         key type
//     18   u8    duplicates       1                1 dups, 0 unique as index
//     19   u8    reserved         0
//     20   i32   active_count     active records   0                0
//     24   i32   deleted_head     first deleted    0                0
//     28   i32   logical_end      last byte used   same             -1
//     32   i32   physical_end     last byte allocated (>= logical_end)  -1
//     36   i32   serial_number    last handed out  0                0
//     40   i32   root_position    0                root node, 0 empty
//     44   4     reserved         0
//     48   2     reserved         0
//     50   u16   leaf_max_bytes   0                leaf entry bytes as index
//     52   u16   inner_max_bytes  0                node_size - 14   as index
//     54   u16   leaf_max_keys    0                keys per leaf    as index
//     56   u16   inner_max_keys   0                keys per inner   as index
//     58   i16   key_length       0                key bytes <= 64  as index
//     60   i16   member_count     0                members 0-31     -1
//     62   i16   member_number    0                0                m
//
// Reserved bytes are kept as read, so a header written back is the header
// read with only the changed fields different.
//
// Header regions: a data file reserves the smallest multiple of
// record_length that is at least 128 bytes, and its first record follows;
// an index file reserves the smallest multiple of node_size that holds
// 64 x (member_count + 1) bytes, member m's header at 64 x m.
#pragma once
#include <array>
#include <cstdint>

#include "pager/node_layout.h"

namespace isam {

struct file_control;

constexpr int16_t header_bytes = 64;
// Where root_position stands in a header.
constexpr int32_t root_position_offset = 40;

struct file_header {
    int16_t format_id = 0;
    uint16_t node_size = 0;
    uint16_t record_length = 0;
    uint16_t extension_size = 0;
    int16_t file_mode = 0;
    int16_t file_type = 0;
    std::array<uint8_t, 4> reserved_12{};
    uint8_t update_flag = 0;
    uint8_t key_type = 0;
    uint8_t duplicates = 0;
    uint8_t reserved_19 = 0;
    int32_t active_count = 0;
    int32_t deleted_head = 0;
    int32_t logical_end = 0;
    int32_t physical_end = 0;
    int32_t serial_number = 0;
    int32_t root_position = 0;
    std::array<uint8_t, 6> reserved_44{};
    uint16_t leaf_max_bytes = 0;
    uint16_t inner_max_bytes = 0;
    uint16_t leaf_max_keys = 0;
    uint16_t inner_max_keys = 0;
    int16_t key_length = 0;
    int16_t member_count = 0;
    int16_t member_number = 0;
};

void encode_header(const file_header& h, uint8_t* out);   // 64 bytes
void decode_header(const uint8_t* in, file_header& h);

// Index capacities for a key, by the node size. Returns false when fewer
// than 3 keys fit in an inner node.
struct index_capacity {
    uint16_t leaf_max_bytes = 0, inner_max_bytes = 0, leaf_max_keys = 0, inner_max_keys = 0;
};
[[nodiscard]] bool compute_capacity(uint16_t node_size, int16_t key_length, uint8_t key_type,
                                    bool duplicates, index_capacity& out);

// Bytes reserved for the headers at the start of a file.
int32_t data_header_region(uint16_t record_length);
int32_t index_header_region(uint16_t node_size, int16_t member_count);

// The host of a block: the index file of a member, else the block itself.
file_control& host_of(file_control& fc);

// The node fields of an index header for its key in nodes of node_size
// bytes; 0 or the file error 20, 45, 52.
[[nodiscard]] int16_t set_index_fields(file_header& h, uint16_t node_size, int16_t key_length,
                                       int16_t key_type, int16_t duplicates);

// True when an index header's capacities are exactly those its key gives
// in a node of node_size bytes. The capacities place each leaf's high key
// and bound the entries of every node; only the ones the key gives keep
// every access inside the node (an insertion places one entry past the
// limit, in the buffer's spare room, before it splits), and only they
// agree with how any other program sharing the file fills its nodes.
[[nodiscard]] bool capacities_match(const file_header& h, uint16_t node_size);

// Comparison types 2 and 3 (the low two bits of key_type) are not supported.
[[nodiscard]] bool unsupported_key_type(uint8_t key_type);

}  // namespace isam
