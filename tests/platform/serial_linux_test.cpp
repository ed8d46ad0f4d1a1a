// Tests of the Linux serial device against a real pseudo-terminal: the
// slave side stands in for COM1 (ZINTRA_COM1 names it), the test plays the
// far end on the master side.
#include "platform/linux/serial_linux.h"

#include "platform/linux/linux.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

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
    for (char c : out) ASSERT_EQ(dev->send(uint8_t(c), 1000), 0);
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
    setenv("ZINTRA_COM2", "/dev/null", 1);   // not a terminal
    EXPECT_EQ(dev->open(1), 1);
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
    EXPECT_EQ(dev->send('x', 200), 1);
    // A hung-up descriptor is always ready: a wait for input must not
    // count it, or every such wait would return at once.
    int64_t start = now_ms();
    platform::posix::clock_service.sleep_ms(200, true);
    EXPECT_GE(now_ms() - start, 150);
}

TEST_F(pty_line, send_gives_up_when_the_device_takes_nothing) {
    ASSERT_EQ(dev->open(0), 0);
    // The far end reads nothing: the pseudo-terminal's buffer fills.
    int64_t start = 0;
    int16_t rc = 0;
    for (int i = 0; i < 4'000'000 && rc == 0; ++i) {
        start = now_ms();
        rc = dev->send('x', 150);
    }
    ASSERT_EQ(rc, 1);
    int64_t waited = now_ms() - start;
    EXPECT_GE(waited, 140);
    EXPECT_LT(waited, 1000);
}

}  // namespace
