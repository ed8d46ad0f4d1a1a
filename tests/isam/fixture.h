// tests/isam/fixture.h - a fresh engine on simulated hardware, a scratch
// directory of real files for each test, and helpers to look at the bytes
// the engine left on disk.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "btree/state.h"
#include "isam/engine.h"
#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"
#include "platform/sim/sim.h"

namespace isam_test {

inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void patch_bytes(const std::string& path, int64_t offset, std::vector<uint8_t> bytes) {
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(offset);
    io.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Descriptors this process has open.
inline int open_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The on-disk header of a file, decoded.
inline isam::file_header disk_header(const std::string& path, int64_t offset = 0) {
    std::vector<uint8_t> b = file_bytes(path);
    isam::file_header h;
    if (b.size() >= size_t(offset + 64)) isam::decode_header(b.data() + offset, h);
    return h;
}

class engine_test : public testing::Test {
protected:
    void SetUp() override {
        sim::install();
        isam::reset_engine();
        btree::reset_tree();
        static int serial = 0;
        dir_ = std::string(ZINTRA_TEST_TMP) + "/isam-" + std::to_string(::getpid()) + "-" +
               std::to_string(++serial);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(isam::init_isam(6, 7, 4), 0);
    }
    void TearDown() override {
        close_everything();
        std::filesystem::remove_all(dir_);
    }
    // Closes whatever the test left open and stops the engine.
    void close_everything() {
        if (!isam::engine.initialised) return;
        for (int16_t n = isam::engine.block_count - 1; n >= 0; --n) {
            isam::file_control& fc = isam::engine.files[n];
            if (fc.header.member_number == 0 &&
                (fc.file_status == 'y' || fc.file_status == 'v'))
                (void)isam::close_file(n);
        }
        (void)isam::stop_isam();
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The lock file as file number 0, as every sharing application opens it.
    void open_lock_file() {
        ASSERT_EQ(isam::create_data_file(0, path("LOCK.DAT").c_str(), 16, 0, 0), 0);
        ASSERT_EQ(isam::close_file(0), 0);
        ASSERT_EQ(isam::open_file(0, path("LOCK.DAT").c_str(),
                                  isam::mode_shared | isam::mode_permanent), 0);
    }

    std::string dir_;
};

// Runs body in a forked child that reports through its exit status (0 =
// fine); the parent waits on the pipe for the child to say "ready" before
// go() runs, then tells it to finish.
struct child_process {
    pid_t pid = -1;
    int to_child[2] = {-1, -1};
    int to_parent[2] = {-1, -1};
};

// In the child: wait for one byte from the parent.
inline void child_wait(child_process& c) {
    char b;
    (void)!::read(c.to_child[0], &b, 1);
}
inline void child_signal(child_process& c) {
    char b = 'r';
    (void)!::write(c.to_parent[1], &b, 1);
}
inline void parent_wait(child_process& c) {
    char b;
    (void)!::read(c.to_parent[0], &b, 1);
}
inline void parent_signal(child_process& c) {
    char b = 'g';
    (void)!::write(c.to_child[1], &b, 1);
}
inline int parent_reap(child_process& c) {
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ::close(c.to_child[1]);
    ::close(c.to_parent[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

template <typename Body>
child_process start_child(Body body) {
    child_process c;
    if (::pipe(c.to_child) != 0 || ::pipe(c.to_parent) != 0) std::abort();
    c.pid = ::fork();
    if (c.pid == 0) {
        ::close(c.to_child[1]);
        ::close(c.to_parent[0]);
        int rc = body(c);
        ::_exit(rc);
    }
    ::close(c.to_child[0]);
    ::close(c.to_parent[1]);
    return c;
}

}  // namespace isam_test
