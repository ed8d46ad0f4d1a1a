// tests/fuzz/engine_sets.h - the file sets the engine target opens (shaped
// like the door's: a ZINTRA-like set of 47-byte records with two unique
// indexes, a USERS-like set of 652-byte records with a unique and a
// duplicates index) and the layout of the target's input, which the seed
// maker writes too.
//
// Input:
//   byte 0      flags: 1 the USERS-like set (else ZINTRA-like); 2 opened
//               exclusively (else shared, with the lock file as file 0);
//               4 lock mode 2 from the start
//   bytes 1-2   data file length D, little-endian
//   bytes 3-4   index file length X
//   D bytes     the data file (.DAT)
//   X bytes     the index file (.IDX)
//   the rest    the operations, one opcode byte and its arguments each
#pragma once
#include <cstdint>

#include "isam/file_set.h"

namespace fuzz {

constexpr uint8_t flag_users = 1;
constexpr uint8_t flag_exclusive = 2;
constexpr uint8_t flag_locking = 4;

// The opcodes (the opcode byte modulo op_count).
enum engine_op : uint8_t {
    op_find,        // index, record recipe: find_record with its key
    op_find_ge,     // index, record recipe
    op_find_le,     // index, record recipe
    op_first,       // file (data, index 0, index 1)
    op_last,        // file
    op_next,        // file
    op_previous,    // file
    op_add,         // record recipe
    op_rewrite,     // record recipe
    op_delete,
    op_reread,
    op_lock_mode,   // mode (modulo 7)
    op_position,
    op_counts,
    op_count
};
// A record recipe: one byte; with its high bit the record's bytes follow
// raw (record length, or what is left), else one more byte, and the
// record is built from a few names and numbers, so that keys often meet.

constexpr int16_t zintra_length = 47;
constexpr int16_t users_length = 652;

inline const isam::key_segment_def zintra_name_segments[] = {{0, 32, 0}};
inline const isam::key_segment_def zintra_phone_segments[] = {{32, 14, 0}};
inline const isam::isam_index_def zintra_indexes[] = {
    {32, 0, 0, 1, 0x20, 1, zintra_name_segments, "user_idx"},
    {14, 0, 0, 1, 0x20, 1, zintra_phone_segments, "phone_idx"},
};
inline const isam::key_segment_def users_name_segments[] = {{16, 16, 0}, {0, 16, 0}};
inline const isam::key_segment_def users_level_segments[] = {{128, 2, 0x18}, {16, 16, 0}};
inline const isam::isam_index_def users_indexes[] = {
    {32, 0, 0, 1, 0x20, 2, users_name_segments, "user_index"},
    {22, 0, 1, 1, 0x20, 2, users_level_segments, "level_index"},
};

// Small growth steps keep the files, and so the inputs, small.
inline isam::isam_file_def fuzz_set(bool users, int16_t mode) {
    isam::isam_file_def d;
    d.file_number = -1;
    d.record_length = users ? users_length : zintra_length;
    d.data_extension = 0;
    d.data_mode = mode;
    d.index_count = 2;
    d.index_extension = 0;
    d.index_mode = mode;
    d.index_defs = users ? users_indexes : zintra_indexes;
    return d;
}

// The structured record of recipe bytes a and b into out (record length
// bytes): names from a short list, phone numbers or levels from b.
inline void build_record(bool users, uint8_t a, uint8_t b, uint8_t* out) {
    static constexpr const char* names[] = {"ANN", "BOB", "CY", "DEE", "ED", "FAY", "GUS", ""};
    static constexpr const char* surnames[] = {"LEE", "ROE", "SMITH", ""};
    auto put = [](uint8_t* at, size_t width, const char* text, uint8_t pad) {
        size_t i = 0;
        for (; text[i] != '\0' && i < width; ++i) at[i] = uint8_t(text[i]);
        for (; i < width; ++i) at[i] = pad;
    };
    const int16_t length = users ? users_length : zintra_length;
    for (int16_t i = 0; i < length; ++i) out[i] = 0;
    if (users) {
        put(out, 16, names[a & 7], ' ');
        put(out + 16, 16, surnames[b & 3], ' ');
        const int16_t level = int16_t(int16_t((b >> 2) & 7) * 10 - 10);
        out[128] = uint8_t(level & 0xFF);
        out[129] = uint8_t((level >> 8) & 0xFF);
        for (int16_t i = 200; i < length; ++i) out[i] = uint8_t(i);
    } else {
        // An empty name or number is all blanks: a null key.
        put(out, 32, names[a & 7], names[a & 7][0] ? 0 : ' ');
        char phone[16] = "(813)555-12";
        phone[11] = char('0' + (b & 7));
        phone[12] = char('0' + ((b >> 3) & 3));
        phone[13] = '\0';
        if ((b & 7) == 7) put(out + 32, 14, "", ' ');
        else put(out + 32, 14, phone, 0);
        out[46] = uint8_t(b >> 7);
    }
}

// Record i of a set built for seeds and tests: distinct keys in both
// indexes (a number in the name, and in the ZINTRA-like phone).
inline void numbered_record(bool users, int i, uint8_t* out) {
    build_record(users, uint8_t(i), uint8_t(i * 5), out);
    const char digits[] = {char('0' + i / 100 % 10), char('0' + i / 10 % 10), char('0' + i % 10)};
    uint8_t* name = out + (users ? 16 : 0);
    name[0] = 'N';
    for (int k = 0; k < 3; ++k) name[1 + k] = uint8_t(digits[k]);
    if (!users) {
        const char phone[] = "(813)555-0";
        for (int k = 0; k < 10; ++k) out[32 + k] = uint8_t(phone[k]);
        for (int k = 0; k < 3; ++k) out[42 + k] = uint8_t(digits[k]);
        out[45] = 0;
    }
}

}  // namespace fuzz
