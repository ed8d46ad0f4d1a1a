// tests/isam/sets.h - file-set definitions shaped like the door's: a
// USERS-like set (652-byte records; a unique name index and a duplicates
// index of the level, descending, then the surname) and a ZINTRA-like set
// (47-byte records; unique name and phone indexes), and a checker that
// compares every index with the records of its data file.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/search.h"
#include "btree/validate.h"
#include "isam/file_set.h"
#include "isam/keys.h"
#include "isam/records.h"
#include "pager/data_file.h"
#include "tests/isam/fixture.h"

namespace isam_test {

constexpr int16_t user_length = 652;
constexpr int16_t verify_length = 47;

inline const isam::key_segment_def user_segments[] = {{16, 16, 0}, {0, 16, 0}};
inline const isam::key_segment_def level_segments[] = {{128, 2, 0x18}, {16, 16, 0}};
inline const isam::isam_index_def user_indexes[] = {
    {32, 0, 0, 1, 0x20, 2, user_segments, "user_index"},
    {22, 0, 1, 1, 0x20, 2, level_segments, "level_index"},
};
inline const isam::key_segment_def name_segments[] = {{0, 32, 0}};
inline const isam::key_segment_def phone_segments[] = {{32, 14, 0}};
inline const isam::isam_index_def verify_indexes[] = {
    {32, 0, 0, 1, 0x20, 1, name_segments, "user_idx"},
    {14, 0, 0, 1, 0x20, 1, phone_segments, "phone_idx"},
};

// The caller sets file_name (a stem that outlives the definition).
inline isam::isam_file_def users_def(int16_t mode) {
    isam::isam_file_def d;
    d.file_number = -1;
    d.record_length = user_length;
    d.data_extension = 4096;
    d.data_mode = mode;
    d.index_count = 2;
    d.index_extension = 4096;
    d.index_mode = mode;
    d.index_defs = user_indexes;
    d.first_field_name = "first";
    d.last_field_name = "fmes";
    return d;
}

inline isam::isam_file_def verify_def(int16_t mode) {
    isam::isam_file_def d;
    d.file_number = -1;
    d.record_length = verify_length;
    d.data_extension = 4096;
    d.data_mode = mode;
    d.index_count = 2;
    d.index_extension = 4096;
    d.index_mode = mode;
    d.index_defs = verify_indexes;
    d.first_field_name = "useridx";
    d.last_field_name = "phone";
    return d;
}

// Creates the set def describes (its file_name set) and opens it again, as
// an application finds it.
inline void create_and_open(isam::isam_file_def& def) {
    ASSERT_EQ(isam::create_file_set(def), 0);
    ASSERT_EQ(isam::close_file_set(def), 0);
    ASSERT_EQ(isam::open_file_set(def), 0);
}

// A user record: names space-padded as the BBS keeps them, and a level.
inline std::vector<uint8_t> user_record(const std::string& first, const std::string& surname,
                                        int16_t level) {
    std::vector<uint8_t> r(user_length, 0);
    std::memset(r.data(), ' ', 32);
    std::memcpy(r.data(), first.data(), std::min<size_t>(first.size(), 16));
    std::memcpy(r.data() + 16, surname.data(), std::min<size_t>(surname.size(), 16));
    isam::put_i16(r.data() + 128, level);
    for (int i = 200; i < user_length; ++i) r[size_t(i)] = uint8_t(i);
    return r;
}

inline std::vector<uint8_t> user_key(const std::string& first, const std::string& surname) {
    std::vector<uint8_t> r = user_record(first, surname, 0);
    std::vector<uint8_t> k(32);
    std::memcpy(k.data(), r.data() + 16, 16);
    std::memcpy(k.data() + 16, r.data(), 16);
    return k;
}

inline std::vector<uint8_t> verify_record(const std::string& name, const std::string& phone) {
    std::vector<uint8_t> r(verify_length, 0);
    std::memcpy(r.data(), name.data(), std::min<size_t>(name.size(), 32));
    std::memcpy(r.data() + 32, phone.data(), std::min<size_t>(phone.size(), 13));
    r[46] = 1;
    return r;
}

using key_entry = std::pair<std::vector<uint8_t>, int32_t>;

// Every (key, record position) of an index, walked in key order.
inline std::vector<key_entry> index_entries(int16_t index) {
    std::vector<key_entry> out;
    const int16_t kl = isam::engine.files[index].header.key_length;
    uint8_t key[64];
    for (int32_t p = btree::first_key(index, key).position; p != 0;
         p = btree::next_key(index, key).position)
        out.emplace_back(std::vector<uint8_t>(key, key + kl), p);
    return out;
}

// The first entry where two entry lists differ, for a failure message.
inline std::string describe_difference(const std::vector<key_entry>& a,
                                       const std::vector<key_entry>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    auto show = [](const std::vector<key_entry>& v, size_t k) {
        if (k >= v.size()) return std::string("(end)");
        std::string t;
        for (uint8_t c : v[k].first) t += (c >= 32 && c < 127) ? char(c) : '.';
        return t + " @" + std::to_string(v[k].second);
    };
    return "; first difference at " + std::to_string(i) + ": " + show(a, i) + " vs " + show(b, i);
}

// The active records of a data file by position, read from the disk.
inline std::vector<std::pair<int32_t, std::vector<uint8_t>>> active_records(int16_t s) {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> out;
    isam::file_control& fc = isam::engine.files[s];
    if (isam::read_header(fc) != 0) return out;
    const int32_t rl = fc.header.record_length;
    std::vector<uint8_t> rec(static_cast<size_t>(rl), 0);
    for (int32_t p = isam::data_header_region(uint16_t(rl)); p + rl - 1 <= fc.header.logical_end;
         p += rl) {
        if (isam::read_at(fc, p, rec.data(), int16_t(rl)) != 0) break;
        if (rec[0] != 0xFF) out.emplace_back(p, rec);
    }
    return out;
}

// What is wrong with the set starting at data file s, empty when nothing:
// every tree must be sound, the active records must match the header's
// count, and the entries of each index must be exactly the keys of the
// active records.
inline std::string set_problems(int16_t s, int16_t index_count) {
    std::string out;
    btree::validate_report report;
    if (btree::validate_index_file(int16_t(s + 1), report) != 0) out += "index unreadable; ";
    for (const std::string& p : report.problems) out += p + "; ";
    const auto records = active_records(s);
    if (int32_t(records.size()) != isam::engine.files[s].header.active_count)
        out += std::to_string(records.size()) + " active records, header counts " +
               std::to_string(isam::engine.files[s].header.active_count) + "; ";
    for (int16_t i = 0; i < index_count; ++i) {
        const int16_t index = int16_t(s + 1 + i);
        std::vector<key_entry> want;
        for (const auto& [p, rec] : records) {
            uint8_t key[64];
            const int16_t len = isam::build_key(index, rec.data(), key, p).value;
            if (len > 0) want.emplace_back(std::vector<uint8_t>(key, key + len), p);
        }
        std::vector<key_entry> have = index_entries(index);
        std::sort(want.begin(), want.end());
        std::sort(have.begin(), have.end());
        if (have != want)
            out += "index " + std::to_string(i) + " holds " + std::to_string(have.size()) +
                   " entries, its records give " + std::to_string(want.size()) +
                   describe_difference(have, want) + "; ";
    }
    return out;
}

inline void expect_set_consistent(int16_t s, int16_t index_count, const std::string& where) {
    EXPECT_EQ(set_problems(s, index_count), "") << where;
}

}  // namespace isam_test
