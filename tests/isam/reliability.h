// tests/isam/reliability.h - what the checking tool's, the stress, crash
// and fault tests share: a scratch directory with the door's sets made from
// the tool's own table, an engine session on them opened as the door opens
// them, user records, and the check and repair run on the directory.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btree/state.h"
#include "isam/engine.h"
#include "isam/file_set.h"
#include "isam/records.h"
#include "pager/bytes.h"
#include "pager/frame.h"
#include "platform/sim/sim.h"
#include "tests/isam/fixture.h"
#include "tools/isamcheck/check.h"
#include "tools/isamcheck/sets.h"

namespace reliability {

using isamcheck::door_sets;
constexpr int16_t mode_door = isam::mode_shared | isam::mode_permanent;
// File numbers as the door gets them: DUMMYLOK 0, USERS 1-3, ZINTRA 4-6.
constexpr int16_t users = 1, user_index = 2, level_index = 3;
constexpr int16_t zintra = 4, user_idx = 5, phone_idx = 6;

inline std::vector<uint8_t> user_record(const std::string& first, const std::string& surname,
                                        int16_t level) {
    std::vector<uint8_t> r(size_t(isamcheck::user_length), 0);
    std::memset(r.data(), ' ', 32);
    std::memcpy(r.data(), first.data(), std::min<size_t>(first.size(), 16));
    std::memcpy(r.data() + 16, surname.data(), std::min<size_t>(surname.size(), 16));
    isam::put_i16(r.data() + isamcheck::user_level_offset, level);
    for (size_t i = 200; i < r.size(); ++i) r[i] = uint8_t(i * 7);
    return r;
}

inline std::vector<uint8_t> user_key(const std::vector<uint8_t>& rec) {
    std::vector<uint8_t> k(32);
    std::memcpy(k.data(), rec.data() + 16, 16);
    std::memcpy(k.data() + 16, rec.data(), 16);
    return k;
}

inline std::vector<uint8_t> verify_record(const std::string& name, const std::string& phone) {
    std::vector<uint8_t> r(47, 0);
    std::memcpy(r.data(), name.data(), std::min<size_t>(name.size(), 32));
    std::memcpy(r.data() + 32, phone.data(), std::min<size_t>(phone.size(), 13));
    r[46] = 1;
    return r;
}

// Drops the engine however it was left (even by a fatal stop): every
// handle closed, its memory freed.
inline void drop_engine() {
    for (int16_t n = 0; n < isam::engine.block_count; ++n)
        if (isam::engine.files[n].handle >= 0)
            (void)platform::files->close(isam::engine.files[n].handle);
    if (isam::engine.initialised) isam::free_engine();
    isam::reset_engine();
    btree::reset_tree();
}

class sets_test : public testing::Test {
protected:
    void SetUp() override {
        sim::install();
        isam::reset_engine();
        btree::reset_tree();
        static int serial = 0;
        dir_ = std::string(ZINTRA_TEST_TMP) + "/rel-" + std::to_string(::getpid()) + "-" +
               std::to_string(++serial);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        for (size_t i = 0; i < 3; ++i) stems_[i] = dir_ + "/" + door_sets[i].name;
    }
    void TearDown() override {
        drop_engine();
        std::filesystem::remove_all(dir_);
    }

    isam::isam_file_def def(size_t set) {
        return isamcheck::make_def(door_sets[set], stems_[set].c_str(), mode_door);
    }

    // Creates the three sets (or the first `count`), closed, with index
    // nodes of node_sectors x 128 bytes (the BBS chooses; the door's are 4).
    void make_sets(size_t count = 3, int16_t node_sectors = 4) {
        ASSERT_EQ(isam::init_isam(6, 7, node_sectors), 0);
        for (size_t i = 0; i < count; ++i) {
            defs_[i] = def(i);
            ASSERT_EQ(isam::create_file_set(defs_[i]), 0) << door_sets[i].name;
            ASSERT_EQ(isam::close_file_set(defs_[i]), 0);
        }
        ASSERT_EQ(isam::stop_isam(), 0);
    }

    // Opens the sets as the door does: DUMMYLOK 0, USERS 1, ZINTRA 4; by
    // default under the door's engine, else as a program whose engine
    // makes nodes of node_sectors x 128 bytes.
    void open_sets(size_t count = 3, int16_t node_sectors = 4) {
        ASSERT_EQ(isam::init_isam(6, 7, node_sectors), 0);
        for (size_t i = 0; i < count; ++i) {
            defs_[i] = def(i);
            ASSERT_EQ(isam::open_file_set(defs_[i]), 0) << door_sets[i].name;
        }
    }
    void close_sets() { ASSERT_EQ(isam::stop_isam(), 0); }

    // Adds users "U<n>" Lee with levels n % 9 + 1, then deletes every
    // fifth, so that the deleted chain is not empty.
    void fill_users(int count) {
        std::vector<uint8_t> buf(static_cast<size_t>(isamcheck::user_length));
        for (int n = 0; n < count; ++n) {
            records_.push_back(user_record("U" + std::to_string(1000 + n), "Lee", int16_t(n % 9 + 1)));
            isam::set_lock_mode(isam::lock_exclusive);
            ASSERT_EQ(isam::add_record(users, records_.back().data()), 0);
            positions_.push_back(isam::record_layer.data[users].current_position);
            isam::set_lock_mode(isam::lock_none);
        }
        for (int n = 0; n < count; n += 5) {
            ASSERT_EQ(isam::find_record(user_index, user_key(records_[size_t(n)]).data(), buf.data()), 0);
            isam::set_lock_mode(isam::lock_exclusive);
            ASSERT_EQ(isam::delete_record(users, buf.data()), 0);
            isam::set_lock_mode(isam::lock_none);
        }
    }

    isamcheck::set_report check(size_t set) {
        isamcheck::set_report r;
        isamcheck::check_set(dir_, door_sets[set], r);
        return r;
    }
    isamcheck::set_repair repair(size_t set) {
        isamcheck::set_repair r;
        isamcheck::repair_set(dir_, door_sets[set], r);
        return r;
    }

    std::string file(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::string stems_[3];
    isam::isam_file_def defs_[3];
    std::vector<std::vector<uint8_t>> records_;
    std::vector<int32_t> positions_;
};

inline std::string lines(const isamcheck::set_report& r) {
    std::string t;
    for (const std::string& p : r.structural) t += "\n  S " + p;
    for (const std::string& p : r.disagreements) t += "\n  D " + p;
    return t;
}

}  // namespace reliability
