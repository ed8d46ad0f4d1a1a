// tests/btree/fixture.h - a fresh engine on simulated hardware with one
// index file (and its members) in a scratch directory, the keys the tests
// use, the fatal stop turned into an exception the test can catch, and the
// tree checker run after each scenario.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "btree/delete.h"
#include "btree/insert.h"
#include "btree/node.h"
#include "btree/pool.h"
#include "btree/search.h"
#include "btree/state.h"
#include "btree/validate.h"
#include "isam/engine.h"
#include "isam/file_set.h"
#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"
#include "platform/sim/sim.h"

namespace btree_test {

// The fatal stop of the engine, as a test sees it.
struct fatal_stop_called {
    int16_t number;
};
inline int16_t last_fatal = 0;
inline void record_fatal(int16_t number, const char*) { last_fatal = number; }
[[noreturn]] inline void throw_fatal() { throw fatal_stop_called{last_fatal}; }

inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void patch_byte(const std::string& path, int64_t offset, uint8_t value) {
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(offset);
    io.write(reinterpret_cast<const char*>(&value), 1);
}

// The seed of a random test: BTREE_SEED when set (to replay a failure),
// else the test's fixed default. Tests print it in their failure messages.
inline uint32_t test_seed(uint32_t fallback) {
    const char* s = std::getenv("BTREE_SEED");
    return s != nullptr ? uint32_t(std::strtoul(s, nullptr, 10)) : fallback;
}

struct index_shape {
    int16_t key_length = 8;
    int16_t key_type = 0;
    int16_t duplicates = 0;
    int16_t members = 0;        // further indexes in the file
    int16_t node_sectors = 4;   // 128-byte units
    int16_t buffers = 6;
    int16_t mode = 0;           // mode of the reopen; shared needs the lock file
};

class tree_test : public testing::Test {
protected:
    static constexpr int16_t index_file = 1;

    void SetUp() override {
        sim::install();
        isam::reset_engine();
        btree::reset_tree();
        // The shapes' buffer counts hold exactly, so that a small pool is
        // exercised: evictions, nodes written back to make room.
        isam::min_node_buffers = 0;
        last_fatal = 0;
        isam::fatal_stop = {record_fatal, throw_fatal};
        // Paths are held in 64 bytes: keep the directory name short.
        static int serial = 0;
        dir_ = std::string(ZINTRA_TEST_TMP) + "/bt" + std::to_string(::getpid()) + "-" +
               std::to_string(++serial);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        stop();
        isam::min_node_buffers = isam::default_min_node_buffers;
        std::filesystem::remove_all(dir_);
    }

    // Starts the engine and creates the index file (member shapes as the
    // first index unless given), closes it and opens it again with the
    // shape's mode; a shared mode gets the lock file as file number 0.
    void open_index(const index_shape& s, std::vector<index_shape> members = {}) {
        shape_ = s;
        ASSERT_EQ(isam::init_isam(s.buffers, 7, s.node_sectors), 0);
        ASSERT_EQ(isam::create_data_file(0, path("LOCK.DAT").c_str(), 16, 0, 0), 0);
        ASSERT_EQ(isam::close_file(0), 0);
        ASSERT_EQ(isam::create_index_file(index_file, index_path().c_str(), s.key_length, s.key_type,
                                          s.duplicates, s.members, 4096, 0),
                  0);
        for (int16_t m = 1; m <= s.members; ++m) {
            const index_shape& ms = size_t(m - 1) < members.size() ? members[size_t(m - 1)] : s;
            ASSERT_EQ(isam::define_member(index_file, ms.key_length, ms.key_type, ms.duplicates, m), 0);
        }
        ASSERT_EQ(isam::close_file(index_file), 0);
        ASSERT_EQ(isam::open_file(0, path("LOCK.DAT").c_str(), isam::mode_shared | isam::mode_permanent), 0);
        reopen(s.mode);
    }
    void reopen(int16_t mode) {
        ASSERT_EQ(isam::open_file(index_file, index_path().c_str(), mode), 0);
    }
    // Closes the index and opens it again under an engine of the given node
    // size (another program sharing the file, say), in the shape's mode.
    void reopen_under(int16_t engine_sectors) {
        stop();
        ASSERT_EQ(isam::init_isam(shape_.buffers, 7, engine_sectors), 0);
        ASSERT_EQ(isam::open_file(0, path("LOCK.DAT").c_str(), isam::mode_shared | isam::mode_permanent), 0);
        reopen(shape_.mode);
    }
    void stop() {
        if (!isam::engine.initialised) return;
        for (int16_t n = int16_t(isam::engine.block_count - 1); n >= 0; --n) {
            isam::file_control& fc = isam::engine.files[n];
            if (fc.header.member_number == 0 && (fc.file_status == 'y' || fc.file_status == 'v'))
                (void)isam::close_file(n);
        }
        (void)isam::stop_isam();
    }

    // Back to no engine and an empty directory, for the next case of a table.
    void fresh() {
        stop();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        btree::reset_tree();
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string index_path() const { return path("TREE.IDX"); }
    isam::file_control& fc(int16_t member = 0) { return isam::engine.files[index_file + member]; }
    int16_t key_length(int16_t member = 0) { return fc(member).header.key_length; }

    // A user key: the text padded with spaces to the key length (less the
    // position suffix of a duplicates index, whose bytes are left 0).
    std::vector<uint8_t> key(const std::string& text, int16_t member = 0) {
        std::vector<uint8_t> k(size_t(key_length(member)), 0);
        const size_t user = fc(member).header.duplicates ? k.size() - 4 : k.size();
        for (size_t i = 0; i < user; ++i) k[i] = i < text.size() ? uint8_t(text[i]) : ' ';
        return k;
    }
    std::string text(const uint8_t* k, int16_t member = 0) {
        const size_t user = size_t(fc(member).header.duplicates ? key_length(member) - 4 : key_length(member));
        std::string s(reinterpret_cast<const char*>(k), user);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    int16_t add(const std::string& t, int32_t pos, int16_t member = 0) {
        return btree::add_key(int16_t(index_file + member), key(t, member).data(), pos, 0);
    }
    int16_t del(const std::string& t, int32_t pos, int16_t member = 0) {
        return btree::delete_key(int16_t(index_file + member), key(t, member).data(), pos);
    }
    int32_t find(const std::string& t, int16_t member = 0) {
        return btree::find_key(int16_t(index_file + member), key(t, member).data()).position;
    }

    // Every user key in order by first_key / next_key.
    std::vector<std::string> forward(int16_t member = 0) {
        std::vector<std::string> out;
        uint8_t k[64];
        for (int32_t p = btree::first_key(int16_t(index_file + member), k).position; p != 0;
             p = btree::next_key(int16_t(index_file + member), k).position)
            out.push_back(text(k, member));
        return out;
    }
    std::vector<std::string> backward(int16_t member = 0) {
        std::vector<std::string> out;
        uint8_t k[64];
        for (int32_t p = btree::last_key(int16_t(index_file + member), k).position; p != 0;
             p = btree::previous_key(int16_t(index_file + member), k).position)
            out.push_back(text(k, member));
        return out;
    }

    // The checker's verdict on the whole file; its problems as the message.
    void expect_sound(const char* where = "") {
        btree::validate_report r;
        ASSERT_EQ(btree::validate_index_file(index_file, r), 0) << where;
        std::string all;
        for (const std::string& p : r.problems) all += p + "\n";
        EXPECT_TRUE(r.sound()) << where << "\n" << all;
        report_ = r;
    }

    // The entry area of the node at pos as it is on disk.
    std::vector<uint8_t> node_on_disk(int32_t pos) {
        std::vector<uint8_t> b = file_bytes(index_path());
        const size_t size = size_t(shape_.node_sectors) * 128;
        if (b.size() < size_t(pos) + size) return {};
        return std::vector<uint8_t>(b.begin() + pos, b.begin() + pos + long(size));
    }

    index_shape shape_;
    btree::validate_report report_;
    std::string dir_;
};

}  // namespace btree_test
