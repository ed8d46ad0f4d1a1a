// The writes across a page boundary: whole or not at all when their process
// is killed, guarded by a writer process that ends with its owner, keeps
// none of its files open, serves no other process and is never seen by the
// owner's own waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux.h"

namespace {

using platform::file_access;
using platform::file_share;
using platform::posix::page_writer_pid;
const platform::file_ops& fs = platform::posix::file_service;

constexpr int32_t record = 652;  // a user record, as the door's data file holds them
constexpr int32_t page = 4096;

std::string fresh_file(const char* name) {
    const std::string dir = std::string(ZINTRA_TEST_TMP) + "/page_writer_" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/USERS.DAT";
    // Grown in small writes, so that its pages come into the cache one by
    // one, as a data file grows.
    const int32_t h = fs.create(path.c_str(), file_share::deny_none);
    const std::vector<uint8_t> zero(128, 0);
    for (int32_t p = 0; p < 4 * page; p += 128) (void)fs.write_at(h, p, zero.data(), 128);
    fs.close(h);
    return path;
}

void send_pid(int fd, pid_t pid) { (void)!::write(fd, &pid, sizeof pid); }

pid_t receive_pid(int fd) {
    pid_t pid = 0;
    return ::read(fd, &pid, sizeof pid) == ssize_t(sizeof pid) ? pid : -1;
}

// A forked child running body(report), where report is the writing end of
// a pipe on which it sends its writer's process number; the child's and
// its writer's process numbers once the report has come.
struct reporting_child {
    pid_t pid, writer;
};
template <typename F>
reporting_child fork_reporting(F body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        body(report[1]);
        ::_exit(0);
    }
    ::close(report[1]);
    const pid_t writer = pid > 0 ? receive_pid(report[0]) : -1;
    ::close(report[0]);
    return {pid, writer};
}

// A process that has ended, or is a zombie nobody reaped yet: it holds
// nothing either way.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() &&
           (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

bool flock_free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// Writes a record of v's bytes at at, over and over, under the file's
// flock as the engine writes a shared file, telling parent its writer once
// it has one. Never returns.
[[noreturn]] void stream_records(const std::string& path, int32_t at, int report) {
    const int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::deny_none);
    if (h < 0) ::_exit(1);
    uint8_t image[record];
    for (uint8_t v = 1;; v = uint8_t(v % 250 + 1)) {
        std::memset(image, v, sizeof image);
        fs.hold_transfer(h, true);
        (void)fs.write_at(h, at, image, record);
        fs.release_transfer(h);
        if (report >= 0) {
            send_pid(report, page_writer_pid());
            ::close(report);
            report = -1;
        }
    }
}

// Records around a page boundary, in a process killed at any moment of its
// stream of writes: each record is found whole, one write's bytes, never
// half of one and half of the one before. The killed processes are
// children of one that has a writer of its own: each has its own writer,
// and the parent's is neither used nor disturbed by them.
struct offset_case {
    const char* what;
    int32_t at;
};
constexpr offset_case offset_cases[] = {
    {"one byte before the boundary", page - 1},  {"one byte after it", page - record + 1},
    {"across the middle", page - record / 2},    {"across the second boundary", 2 * page - 100},
    {"across the third", 3 * page - record + 7},
};

TEST(page_writer, a_writer_killed_mid_stream_never_leaves_a_torn_record) {
    const std::string path = fresh_file("kills");
    const int32_t mine = fs.open(path.c_str(), file_access::read_write, file_share::deny_none);
    ASSERT_GE(mine, 0);
    std::vector<uint8_t> marker(record, 0xEE);
    ASSERT_EQ(fs.write_at(mine, page - 10, marker.data(), record), record);
    const pid_t parents_writer = page_writer_pid();
    constexpr int kills_per_case = 12;
    for (const offset_case& c : offset_cases) {
        int torn = 0;
        for (int k = 0; k < kills_per_case; ++k) {
            const auto [pid, childs_writer] = fork_reporting(
                [&](int report) { stream_records(path, c.at, report); });
            ASSERT_GT(pid, 0);
            EXPECT_GT(childs_writer, 0) << c.what;
            EXPECT_NE(childs_writer, parents_writer) << c.what;
            ::usleep(useconds_t(500 + (k * 797) % 3000));
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // Read as the engine reads: under the flock, which the write in
            // flight holds until it has landed.
            const int32_t reader = fs.open(path.c_str(), file_access::read_only, file_share::deny_none);
            ASSERT_GE(reader, 0);
            uint8_t found[record];
            fs.hold_transfer(reader, false);
            ASSERT_EQ(fs.read_at(reader, c.at, found, record), record);
            fs.release_transfer(reader);
            fs.close(reader);
            torn += std::count(found, found + record, found[0]) != record;
        }
        EXPECT_EQ(torn, 0) << c.what << ", of " << kills_per_case << " kills";
    }
    // The parent's own writer still serves it, unchanged.
    std::fill(marker.begin(), marker.end(), 0x5A);
    EXPECT_EQ(fs.write_at(mine, page - 10, marker.data(), record), record);
    EXPECT_EQ(page_writer_pid(), parents_writer);
    uint8_t found[record];
    ASSERT_EQ(fs.read_at(mine, page - 10, found, record), record);
    EXPECT_EQ(std::count(found, found + record, 0x5A), record);
    fs.close(mine);
}

// However its owner ends, the writer ends promptly after it, and neither
// leaves a file open: another descriptor takes the flock the owner held.
enum class ending { killed_writing, exits_holding_the_flock, execs };
struct ending_case {
    const char* what;
    ending how;
};
constexpr ending_case ending_cases[] = {
    {"killed in its stream of writes", ending::killed_writing},
    {"ends with _exit, the flock held", ending::exits_holding_the_flock},
    {"execs another program", ending::execs},
};

TEST(page_writer, the_writer_ends_with_its_owner_and_keeps_no_file_open) {
    const std::string path = fresh_file("ends");
    for (const ending_case& c : ending_cases) {
        const auto [pid, writer] = fork_reporting([&](int report) {
            if (c.how == ending::killed_writing) stream_records(path, page - 300, report);
            const int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::deny_none);
            uint8_t image[record] = {};
            if (h < 0 || fs.write_at(h, page - 300, image, record) != record) ::_exit(1);
            fs.hold_transfer(h, true);
            send_pid(report, page_writer_pid());
            if (c.how == ending::execs) ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        });
        ASSERT_GT(pid, 0) << c.what;
        ASSERT_GT(writer, 0) << c.what;
        EXPECT_NE(writer, pid) << c.what;
        if (c.how == ending::killed_writing) {
            ::usleep(2000);
            ::kill(pid, SIGKILL);
        }
        if (c.how != ending::execs) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.what;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(5);
        while (!(process_gone(writer) && flock_free(path)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(process_gone(writer)) << c.what;
        EXPECT_TRUE(flock_free(path)) << c.what;
        EXPECT_LT(waited.count(), 1000) << c.what;
        if (c.how == ending::execs) {
            EXPECT_FALSE(process_gone(pid)) << "the program it became still runs";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

int sigchld_count = 0;
void count_sigchld(int) { ++sigchld_count; }

// The owner's waits see only its own children, and a writer that is killed
// is replaced at the next write. Run in a child
// with no other children; the result is a bit per failed check.
TEST(page_writer, the_owners_waits_never_see_the_writer) {
    const std::string path = fresh_file("waits");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGCHLD, count_sigchld);
        int failed = 0;
        const int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::deny_none);
        uint8_t image[record];
        std::memset(image, 1, sizeof image);
        if (h < 0 || fs.write_at(h, page - 1, image, record) != record) ::_exit(0x40);
        const pid_t writer = page_writer_pid();
        if (writer <= 0) failed |= 1;
        const pid_t shell = ::fork();
        if (shell == 0) ::_exit(7);
        int status = 0;
        if (::waitpid(-1, &status, 0) != shell || !WIFEXITED(status) || WEXITSTATUS(status) != 7)
            failed |= 2;
        if (::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) failed |= 4;
        // A writer killed from outside: the next write still lands, by a
        // new writer, and no wait or SIGCHLD reports the old one.
        ::kill(writer, SIGKILL);
        while (!process_gone(writer)) ::usleep(1000);
        std::memset(image, 2, sizeof image);
        if (fs.write_at(h, page - 1, image, record) != record) failed |= 8;
        uint8_t found[record];
        if (fs.read_at(h, page - 1, found, record) != record ||
            std::count(found, found + record, 2) != record)
            failed |= 8;
        if (page_writer_pid() <= 0 || page_writer_pid() == writer) failed |= 16;
        if (::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) failed |= 4;
        if (sigchld_count != 1) failed |= 32;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 no writer, 2 the shell's wait, 4 the writer seen by a wait, "
           "8 the write lost, 16 no new writer, 32 SIGCHLD from the writer";
}

// A guarded write answers as pwrite would.
TEST(page_writer, answers_as_the_write_itself_would) {
    const std::string path = fresh_file("answers");
    const int32_t ro = fs.open(path.c_str(), file_access::read_only, file_share::deny_none);
    ASSERT_GE(ro, 0);
    uint8_t image[record] = {};
    EXPECT_EQ(fs.write_at(ro, page - 1, image, record), -EBADF) << "read-only descriptor";
    fs.close(ro);
    EXPECT_EQ(fs.write_at(ro, page - 1, image, record), -EBADF) << "closed descriptor";
    const int32_t rw = fs.open(path.c_str(), file_access::read_write, file_share::deny_none);
    ASSERT_GE(rw, 0);
    // Beyond the end: the file grows to take it.
    EXPECT_EQ(fs.write_at(rw, 9 * page - 10, image, record), record);
    EXPECT_EQ(fs.size(rw), 9 * page - 10 + record);
    fs.close(rw);
}

// Between its writes the writer holds nothing of its owner's: a file the
// owner closes is closed, its sharing lock and its flock gone with it.
TEST(page_writer, a_file_its_owner_closes_is_closed) {
    const std::string path = fresh_file("closed");
    const int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::deny_all);
    ASSERT_GE(h, 0);
    uint8_t image[record] = {};
    ASSERT_EQ(fs.write_at(h, page - 1, image, record), record);
    ASSERT_GT(page_writer_pid(), 0);
    ASSERT_EQ(fs.hold_transfer(h, true), 0);
    ASSERT_EQ(fs.close(h), 0);
    EXPECT_TRUE(flock_free(path));
    const int32_t again = fs.open(path.c_str(), file_access::read_write, file_share::deny_all);
    EXPECT_GE(again, 0);
    if (again >= 0) fs.close(again);
}

}  // namespace
