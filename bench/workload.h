// bench/workload.h - the records every store is timed on: user records of
// the BBS's USERS file set, 652 bytes each, made from a record number so
// that every run, and every store, sees the same records in the same order.
//
// Record i (bytes, as the BBS lays them out):
//    0-15   first name: four letters and the decimal i, space-padded
//           (unique by construction; never starts with the delete mark)
//   16-31   surname: 5 to 12 letters chosen by a hash of i, space-padded
//   91-104  home phone, 13 characters and NUL
//  105-118  business phone, 13 characters and NUL
//  128-129  security level, signed 16-bit little-endian
//   rest    a fixed filler
// The user_index key is the surname followed by the first name (32 bytes);
// level_index orders by descending level, then surname. Record numbers are
// hashed into the names, so adding records 0, 1, 2 ... inserts the keys in
// random order.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace bench {

constexpr int16_t record_bytes = 652;
constexpr int16_t first_offset = 0;
constexpr int16_t surname_offset = 16;
constexpr int16_t name_bytes = 16;
constexpr int16_t home_phone_offset = 91;
constexpr int16_t business_phone_offset = 105;
constexpr int16_t level_offset = 128;
constexpr int16_t user_key_bytes = 32;

using record = std::array<uint8_t, record_bytes>;
using user_key = std::array<uint8_t, user_key_bytes>;

// Levels are kept in 10 ... 99, so a rewrite can always pick another one.
constexpr int16_t lowest_level = 10;
constexpr int16_t level_span = 90;

uint64_t mix(uint64_t x);
int16_t initial_level(uint32_t i);
void make_record(uint32_t i, int16_t level, uint8_t* out);
void make_user_key(uint32_t i, uint8_t* out);
int16_t record_level(const uint8_t* rec);
void set_record_level(uint8_t* rec, int16_t level);
// A level of the range other than old.
int16_t other_level(int16_t old, uint64_t draw);

// A fixed pseudo-random sequence of record numbers below count, with the
// keys made beforehand, so a timed loop does nothing but the operation.
struct key_sample {
    std::vector<uint32_t> numbers;
    std::vector<user_key> keys;
};
constexpr uint32_t sample_size = 1u << 16;
key_sample make_sample(uint32_t count, uint64_t seed);

}  // namespace bench
