// Tests of the Linux serial device against a real pseudo-terminal: the
// slave side stands in for COM1 (ZINTRA_COM1 names it), the test plays the
// far end on the master side.
#include "platform/linux/serial_linux.h"

#include "platform/linux/linux.h"
#include "tests/platform/other_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace {

using lock_test::other_program;
using lock_test::pid_text;
using lock_test::read_file;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct pty_line : ::testing::Test {
    int master = -1, slave = -1;
    std::string slave_name;
    const platform::serial_ops* dev = platform::linux_serial_ops();

    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        slave_name = name;
        // The BBS's settings: a hang-up on close, as a tty starts with.
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        t.c_cflag |= HUPCL;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        setenv("ZINTRA_COM1", slave_name.c_str(), 1);
    }
    void TearDown() override {
        dev->close();
        unsetenv("ZINTRA_COM1");
        unsetenv("ZINTRA_COM2");
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    // Reads from the master what arrives within a short while.
    std::string far_end_reads(size_t want) {
        std::string got;
        int64_t deadline = now_ms() + 2000;
        while (got.size() < want && now_ms() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buf[256];
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0) got.append(buf, size_t(n));
            }
        }
        return got;
    }
    std::string device_receives(size_t want) {
        std::string got;
        int64_t deadline = now_ms() + 2000;
        while (got.size() < want && now_ms() < deadline) {
            uint8_t buf[64];
            int32_t n = dev->receive(buf, 64);
            got.append(reinterpret_cast<char*>(buf), size_t(n));
            if (n == 0) poll(nullptr, 0, 10);
        }
        return got;
    }
};

TEST_F(pty_line, bytes_go_both_ways_raw_and_lines_read_as_a_direct_line) {
    ASSERT_EQ(dev->open(0), 0);
    EXPECT_TRUE(dev->dcd());
    EXPECT_TRUE(dev->cts());
    EXPECT_FALSE(dev->ri());
    dev->set_dtr(false);                     // no DTR on a pseudo-terminal: ignored
    EXPECT_TRUE(dev->dcd());

    // Raw: no line-end translation, no echo, every byte value passes.
    const std::string out = std::string("\x1b[2Jhi\r\n\n", 10) + std::string(1, '\0') + "\xff";
    ASSERT_EQ(dev->send(bytes(out), int32_t(out.size()), 1000), int32_t(out.size()));
    EXPECT_EQ(far_end_reads(out.size()), out);

    const std::string in = std::string("y\r\x03\x7f", 4) + std::string(1, '\0');
    ASSERT_EQ(::write(master, in.data(), in.size()), ssize_t(in.size()));
    EXPECT_EQ(device_receives(in.size()), in);
    uint8_t buf[8];
    EXPECT_EQ(dev->receive(buf, 8), 0);      // nothing more, and no waiting
}

TEST_F(pty_line, line_settings_and_close_leave_hupcl_off) {
    ASSERT_EQ(dev->open(0), 0);
    EXPECT_EQ(dev->set_line(19200, 0, 8), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & HUPCL);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_EQ(dev->set_line(14400, 0, 8), 2);
    for (auto [rate, code] : {std::pair{57600, B57600}, {115200, B115200}, {230400, B230400}}) {
        EXPECT_EQ(dev->set_line(rate, 0, 8), 0) << rate;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), speed_t(code)) << rate;
    }
    EXPECT_EQ(dev->set_line(2400, 1, 7), 0);    // a pseudo-terminal keeps 8N1 whatever it is told
    EXPECT_EQ(dev->set_line(2400, 0, 9), 2);

    dev->close();
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_FALSE(t.c_cflag & HUPCL);
    // The device can be opened again after a close.
    EXPECT_EQ(dev->open(0), 0);
}

TEST_F(pty_line, ports_without_a_device_fail_to_open) {
    EXPECT_EQ(dev->open(2), 1);              // COM3, COM4: no address or IRQ here
    EXPECT_EQ(dev->open(3), 1);
    EXPECT_EQ(dev->open(-1), 1);
    setenv("ZINTRA_COM2", "/nonexistent/tty", 1);
    EXPECT_EQ(dev->open(1), 1);
    EXPECT_STREQ(dev->open_problem(),
                 "COM2 (/nonexistent/tty) cannot be opened: No such file or directory.");
    setenv("ZINTRA_COM2", "/dev/null", 1);   // not a terminal
    EXPECT_EQ(dev->open(1), 1);
    EXPECT_STREQ(dev->open_problem(), "COM2 (/dev/null) is not a serial device.");
    setenv("ZINTRA_COM2", slave_name.c_str(), 1);
    ASSERT_EQ(dev->open(1), 0);
    EXPECT_EQ(dev->open(0), 1);              // one port at a time
}

TEST_F(pty_line, far_side_gone_reads_as_carrier_lost_and_wakes_no_wait) {
    ASSERT_EQ(dev->open(0), 0);
    EXPECT_FALSE(dev->modem_lines());
    EXPECT_FALSE(dev->gone());
    ::close(slave);                          // only the device's descriptor is left
    slave = -1;
    ::close(master);
    master = -1;
    EXPECT_TRUE(dev->gone());
    EXPECT_FALSE(dev->dcd());
    uint8_t buf[8];
    EXPECT_EQ(dev->receive(buf, 8), 0);
    EXPECT_EQ(dev->send(bytes("x"), 1, 200), 0);
    // A hung-up descriptor is always ready: a wait for input must not
    // count it, or every such wait would return at once.
    int64_t start = now_ms();
    platform::posix::clock_service.sleep_ms(200, true);
    EXPECT_GE(now_ms() - start, 150);
}

TEST_F(pty_line, send_gives_up_when_the_device_takes_nothing) {
    ASSERT_EQ(dev->open(0), 0);
    // The far end reads nothing: the pseudo-terminal's buffer fills, part
    // of the text is taken and the rest waits no longer than the timeout.
    const std::string text(1 << 20, 'x');
    int64_t start = now_ms();
    int32_t sent = dev->send(bytes(text), int32_t(text.size()), 150);
    int64_t waited = now_ms() - start;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, int32_t(text.size()));
    EXPECT_GE(waited, 140);
    EXPECT_LT(waited, 1000);
    // What it counted as sent did reach the far end.
    std::string got = far_end_reads(size_t(sent));
    EXPECT_EQ(got.size(), size_t(sent));
}

// --- the line held for the door alone --------------------------------------

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A process number that was in use and is no longer.
pid_t gone_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

struct held_line : pty_line {
    fs::path lock_dir;
    fs::path lock;  // the line's lock file

    void SetUp() override {
        pty_line::SetUp();
        lock_dir = fs::path(ZINTRA_TEST_TMP) / "serial_lock" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(lock_dir);
        fs::create_directories(lock_dir);
        setenv("ZINTRA_LOCK_DIR", lock_dir.c_str(), 1);
        lock = lock_dir / ("LCK.." + fs::path(slave_name).filename().string());
    }
    void TearDown() override {
        pty_line::TearDown();
        unsetenv("ZINTRA_LOCK_DIR");
    }
    std::string problem() const { return dev->open_problem(); }
};

TEST_F(held_line, lock_files_found_before_opening_as_the_convention_reads_them) {
    other_program other;
    ASSERT_GT(other.pid, 0);
    const std::string ours = pid_text(getpid());
    // A lock file's content before the open and after the close; nullopt
    // where there is none.
    using content = std::optional<std::string>;
    struct row {
        const char* what;
        content before;
        bool opens;
        content after;
        std::string message;  // a part of the refusal
    };
    const pid_t stale = gone_pid();
    const uint8_t binary[4] = {uint8_t(other.pid), uint8_t(other.pid >> 8), uint8_t(other.pid >> 16),
                               uint8_t(other.pid >> 24)};
    const std::string binary_pid(reinterpret_cast<const char*>(binary), 4);
    const row rows[] = {
        {"none", std::nullopt, true, std::nullopt, ""},
        {"live foreign", pid_text(other.pid), false, pid_text(other.pid),
         "COM1 (" + slave_name + ") is in use by sleep (process " + std::to_string(other.pid) +
             "); lock file " + lock.string()},
        {"live foreign, binary form", binary_pid, false, binary_pid, "in use by sleep"},
        {"stale", pid_text(stale), true, std::nullopt, ""},
        {"our parent's", pid_text(getppid()), true, pid_text(getppid()), ""},
        {"garbage", "uucp\n", false, "uucp\n", "holds no process number"},
        {"empty", "", false, "", "holds no process number"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove(lock);
        if (r.before) write_file(lock, *r.before);
        ASSERT_EQ(dev->open(0), r.opens ? 0 : 1) << problem();
        if (r.opens) {
            // While the door has the line: its own lock, or the parent's as it was.
            EXPECT_EQ(read_file(lock), r.before && r.after ? *r.after : pid_text(getpid()));
            dev->close();
        } else {
            EXPECT_NE(problem().find(r.message), std::string::npos) << problem();
        }
        EXPECT_EQ(fs::exists(lock), r.after.has_value());
        if (r.after) {
            EXPECT_EQ(read_file(lock), *r.after);
        }
    }
    // A lock file another program put in the door's place is not the door's
    // to remove.
    fs::remove(lock);
    ASSERT_EQ(dev->open(0), 0);
    write_file(lock, pid_text(other.pid));
    dev->close();
    EXPECT_EQ(read_file(lock), pid_text(other.pid));
}

TEST_F(held_line, a_lock_directory_that_takes_no_file_leaves_the_line_unlocked_but_open) {
    for (const fs::path& dir : {lock_dir / "missing", fs::path(geteuid() == 0 ? "/proc" : "")}) {
        if (dir.empty()) {
            fs::create_directories(lock_dir / "read-only");
            fs::permissions(lock_dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
        }
        const fs::path used = dir.empty() ? lock_dir / "read-only" : dir;
        SCOPED_TRACE(used);
        setenv("ZINTRA_LOCK_DIR", used.c_str(), 1);
        ASSERT_EQ(dev->open(0), 0) << problem();
        EXPECT_FALSE(fs::exists(used / lock.filename()));
        dev->close();
    }
}

TEST_F(held_line, the_device_s_flock_refuses_a_second_holder_both_ways) {
    {
        other_program holder(slave_name.c_str());
        ASSERT_GT(holder.pid, 0);
        EXPECT_EQ(dev->open(0), 1);
        EXPECT_EQ(problem(), "COM1 (" + slave_name + ") is in use by sleep (process " +
                                 std::to_string(holder.pid) + ").");
        EXPECT_FALSE(fs::exists(lock));  // the refusal gave its lock file back
    }
    ASSERT_EQ(dev->open(0), 0) << problem();
    int other = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    dev->close();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // given up with the device

    // Held so by the door's parent (this test, the door a child of it), the
    // line is being handed over: the door takes it.
    pid_t child = fork();
    if (child == 0) _exit(dev->open(0) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(other);
}

}  // namespace
