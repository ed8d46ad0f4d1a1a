// platform/linux/serial_linux.cpp - the serial device on Linux: a tty opened
// raw, 8N1, without becoming the controlling terminal and without waiting
// for carrier. Closing never drops DTR (HUPCL is cleared), so the call stays
// up for the BBS. DCD, RI and CTS are read, and DTR set, through the
// modem-control ioctls; a device without modem-control lines (a
// pseudo-terminal, a bridge to a network connection) reads as carrier and
// CTS present and no ring until its other side goes away, and takes no DTR
// changes; the driver above follows the modem's result lines there. A
// device that reports a hang-up (the other side of a pseudo-terminal
// closed, a USB adapter pulled) is gone: it is read, written and waited on
// no more.
#include "platform/linux/serial_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/linux/input_wait.h"

namespace platform {

namespace {

// How long a blocked send sleeps before it looks at CTS again (ms).
constexpr int cts_poll_ms = 20;
// How long closing waits for sent bytes to leave before it discards them,
// so that a modem holding CTS low cannot stall the exit (ms).
constexpr int close_drain_ms = 2000;

struct device_state {
    int fd = -1;
    bool modem_lines = false;     // TIOCMGET works on the device
    bool hung_up = false;         // the far side went away for good
    termios saved{};              // the settings as the BBS left them
};

device_state dev;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void sleep_ms(int ms) {
    poll(nullptr, 0, ms);
}

const char* device_path(int16_t port) {
    const char* name = port == 0 ? "ZINTRA_COM1" : port == 1 ? "ZINTRA_COM2" : nullptr;
    if (name == nullptr) return nullptr;   // COM3 and COM4 need an address and IRQ
    const char* env = std::getenv(name);
    if (env != nullptr && *env != '\0') return env;
    return port == 0 ? "/dev/ttyS0" : "/dev/ttyS1";
}

bool modem_bits(int& bits) {
    return dev.fd >= 0 && dev.modem_lines && ioctl(dev.fd, TIOCMGET, &bits) == 0;
}

// A hung-up descriptor reads as ready at once, for ever: it leaves the
// waits that wake on input, or every one of them would return at once.
void mark_gone() {
    if (dev.fd < 0 || dev.hung_up) return;
    dev.hung_up = true;
    unwatch_input_fd(dev.fd);
}

void note_hangup() {
    if (dev.fd < 0 || dev.hung_up) return;
    pollfd p{dev.fd, 0, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) mark_gone();
}

int16_t serial_open(int16_t port) {
    if (dev.fd >= 0) return 1;
    const char* path = device_path(port);
    if (path == nullptr) return 1;
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    termios t{};
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return 1;
    }
    device_state d;
    d.fd = fd;
    d.saved = t;
    int bits = 0;
    d.modem_lines = ioctl(fd, TIOCMGET, &bits) == 0;
    cfmakeraw(&t);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | HUPCL | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // A modem paces the sending through CTS; a line without the wire has none.
    if (d.modem_lines) t.c_cflag |= CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        ::close(fd);
        return 1;
    }
    if (d.modem_lines) {
        int up = TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMBIS, &up);
    }
    dev = d;
    watch_input_fd(fd);
    return 0;
}

int16_t serial_set_line(int32_t speed, int16_t parity, int16_t data_bits) {
    speed_t s;
    switch (speed) {
    case 300: s = B300; break;
    case 1200: s = B1200; break;
    case 2400: s = B2400; break;
    case 4800: s = B4800; break;
    case 9600: s = B9600; break;
    case 19200: s = B19200; break;
    case 38400: s = B38400; break;
    case 57600: s = B57600; break;
    case 115200: s = B115200; break;
    case 230400: s = B230400; break;
    default: return 2;
    }
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    if (dev.fd < 0 || parity < 0 || parity > 1 || data_bits < 5 || data_bits > 8) return 2;
    termios t{};
    if (tcgetattr(dev.fd, &t) != 0) return 2;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= sizes[data_bits - 5];
    if (parity == 1) t.c_cflag |= PARENB;     // even
    return tcsetattr(dev.fd, TCSANOW, &t) == 0 ? 0 : 2;
}

void serial_close() {
    if (dev.fd < 0) return;
    unwatch_input_fd(dev.fd);
    // Let what was sent leave, for a while, then discard the rest: the
    // kernel would otherwise hold the close until it had gone.
    int64_t deadline = monotonic_ms() + close_drain_ms;
    int queued = 0;
    while (!dev.hung_up && ioctl(dev.fd, TIOCOUTQ, &queued) == 0 && queued > 0 &&
           monotonic_ms() < deadline)
        sleep_ms(cts_poll_ms);
    tcflush(dev.fd, TCOFLUSH);
    // The BBS's own settings back, except that closing must not hang up.
    termios t = dev.saved;
    t.c_cflag &= ~tcflag_t(HUPCL);
    tcsetattr(dev.fd, TCSANOW, &t);
    ::close(dev.fd);
    dev = device_state{};
}

int32_t serial_receive(uint8_t* buf, int32_t max) {
    if (dev.fd < 0 || dev.hung_up || max <= 0) return 0;
    for (;;) {
        ssize_t n = ::read(dev.fd, buf, size_t(max));
        if (n > 0) return int32_t(n);
        if (n < 0 && errno == EINTR) continue;
        // A raw tty without data says EAGAIN; end of file or EIO is a hang-up.
        if (n == 0 || errno == EIO) mark_gone();
        return 0;
    }
}

bool serial_cts() {
    int bits = 0;
    if (!modem_bits(bits)) return true;
    return (bits & TIOCM_CTS) != 0;
}

int16_t serial_send(uint8_t byte, int32_t timeout_ms) {
    if (dev.fd < 0 || dev.hung_up) return 1;
    int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (!serial_cts()) {
            if (left <= 0) return 1;
            sleep_ms(int(left < cts_poll_ms ? left : cts_poll_ms));
            continue;
        }
        ssize_t n = ::write(dev.fd, &byte, 1);
        if (n == 1) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EIO) mark_gone();
            return 1;
        }
        if (left <= 0) return 1;
        // The device takes nothing for now: sleep until it has room, but
        // look at CTS again now and then.
        pollfd p{dev.fd, POLLOUT, 0};
        poll(&p, 1, int(left < 200 ? left : 200));
    }
}

bool serial_dcd() {
    if (dev.fd < 0) return false;
    note_hangup();
    if (dev.hung_up) return false;
    int bits = 0;
    if (modem_bits(bits)) return (bits & TIOCM_CAR) != 0;
    return true;
}

bool serial_ri() {
    int bits = 0;
    return !dev.hung_up && modem_bits(bits) && (bits & TIOCM_RNG) != 0;
}

void serial_set_dtr(bool on) {
    if (dev.fd < 0 || !dev.modem_lines || dev.hung_up) return;
    int dtr = TIOCM_DTR;
    ioctl(dev.fd, on ? TIOCMBIS : TIOCMBIC, &dtr);
}

bool serial_modem_lines() { return dev.fd >= 0 && dev.modem_lines; }

bool serial_gone() {
    note_hangup();
    return dev.hung_up;
}

constexpr serial_ops ops{
    serial_open, serial_set_line, serial_close, serial_receive, serial_send,
    serial_dcd, serial_ri, serial_cts, serial_set_dtr, serial_modem_lines, serial_gone,
};

}  // namespace

const serial_ops* linux_serial_ops() { return &ops; }

}  // namespace platform
