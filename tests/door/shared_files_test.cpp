// tests/door/shared_files_test.cpp - the real door beside a DOS BBS that
// runs in an emulator: a whole verification while another process does to
// every file of the BBS what the emulator does around each DOS read (a
// blocking exclusive flock, a probe of the bytes for locks, the read),
// every few milliseconds. The door must never hold it up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <csignal>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/door/pty_program.h"

#include "tools/isamcheck/check.h"

namespace {

namespace fs = std::filesystem;

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// What the peer reports when told to stop.
struct peer_report {
    int64_t longest_wait_us = 0;   // the longest flock wait of any round
    int32_t rounds = 0;            // rounds over every file there
    int32_t refused = 0;           // transfers of data or index files a lock would fail or cut
};

// The lock file's bytes and the caller log's are locked by design, for a
// moment at a time (the DOS BBS locks them too): a DOS transfer may meet
// those locks. The data and index files' bytes are never locked.
struct bbs_file {
    const char* name;
    bool never_locked;
};
constexpr bbs_file bbs_files[] = {{"DUMMYLOK.DAT", false}, {"USERS.DAT", true}, {"USERS.IDX", true},
                                  {"ZINTRA.DAT", true},    {"ZINTRA.IDX", true}, {"CALLER1", false}};
constexpr int32_t transfer_bytes = 512;
constexpr int64_t round_pause_us = 3000;

// The emulator's read, on a descriptor of its own: flock(LOCK_EX) (which
// waits), a probe of the bytes as a writer, the read, the unlock. The
// time the flock took goes into the report.
void dos_read(int fd, bool never_locked, peer_report& r) {
    const int64_t before = now_us();
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    r.longest_wait_us = std::max(r.longest_wait_us, now_us() - before);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = transfer_bytes;
    if (fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && never_locked) ++r.refused;
    char buf[transfer_bytes];
    (void)!pread(fd, buf, sizeof buf, 0);
    flock(fd, LOCK_UN);
}

// Reads every file of the BBS that is there, round after round, until a
// byte arrives on stop; writes its report to out.
[[noreturn]] void run_peer(const fs::path& dir, int stop, int out) {
    peer_report r;
    int fds[std::size(bbs_files)];
    std::fill(std::begin(fds), std::end(fds), -1);
    for (;;) {
        pollfd p{stop, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) break;
        for (size_t i = 0; i < std::size(bbs_files); ++i) {
            if (fds[i] < 0) fds[i] = open((dir / bbs_files[i].name).c_str(), O_RDWR | O_CLOEXEC);
            if (fds[i] >= 0) dos_read(fds[i], bbs_files[i].never_locked, r);
        }
        ++r.rounds;
        timespec pause{0, round_pause_us * 1000};
        nanosleep(&pause, nullptr);
    }
    (void)!write(out, &r, sizeof r);
    _exit(0);
}

class shared_files : public door_test::door_fixture {};

TEST_F(shared_files, a_dos_reader_is_never_held_up_during_a_whole_verification) {
#ifndef ZINTRA_MAKE_DEMO
    GTEST_SKIP() << "make-demo is not built";
#else
    if (!fs::exists(ZINTRA_BINARY) || !fs::exists(ZINTRA_MAKE_DEMO))
        GTEST_SKIP() << "zintra or make-demo is not built";
    {
        door_test::pty_program demo(dir, {ZINTRA_MAKE_DEMO, dir.string()});
        ASSERT_TRUE(demo.wait_end());
        ASSERT_EQ(demo.exit_status(), 0) << demo.text();
    }
    int stop[2], report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t peer = fork();
    if (peer == 0) run_peer(dir, stop[0], report[1]);
    ASSERT_GT(peer, 0);
    // A failed assertion below leaves the test early: the peer must not
    // outlive it.
    struct peer_guard {
        pid_t pid;
        bool reaped = false;
        ~peer_guard() {
            if (!reaped) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } guard{peer};

    {
        door_test::pty_program door(dir, {ZINTRA_BINARY, "ZINTRA.CNF"});
        ASSERT_TRUE(door.started());
        for (const door_test::prompt_step& s : door_test::demo_verification()) {
            ASSERT_TRUE(door.wait_for(s.prompt)) << s.prompt << "\n" << door.text();
            // The files are open from the first screen on: give the peer
            // time to meet them at every step.
            poll(nullptr, 0, 60);
            door.type(s.keys);
        }
        ASSERT_TRUE(door.wait_end()) << door.text();
        EXPECT_EQ(door.exit_status(), 0);
        EXPECT_NE(door.text().find("Congratulations: you are verified."), std::string::npos)
            << door.text();
    }

    ASSERT_EQ(write(stop[1], "x", 1), 1);
    peer_report r;
    ASSERT_EQ(read(report[0], &r, sizeof r), ssize_t(sizeof r));
    waitpid(peer, nullptr, 0);
    guard.reaped = true;
    for (int fd : {stop[0], stop[1], report[0], report[1]}) close(fd);
    EXPECT_GE(r.rounds, 100) << "the peer hardly ran";
    EXPECT_LT(r.longest_wait_us, 50'000) << "the peer waited " << r.longest_wait_us << " us";
    EXPECT_EQ(r.refused, 0) << "a transfer met a lock";
    isamcheck::check_report after;
    isamcheck::check_directory(dir.string(), after);
    EXPECT_TRUE(after.sound()) << after.text();
#endif
}

}  // namespace
