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
//
// The device is the door's alone from open to close: its UUCP lock file and
// an flock on it are taken as other serial programs take them
// (serial_lock.h), and a device another program holds is not opened. A
// device that is also the door's standard input or output (a door started
// from a getty on its modem line) is no console: the local screen is not
// written there.
//
// Sending writes as much of a text at once as the device takes; with a
// modem, CTS paces it in the kernel (CRTSCTS), and the door waits, asleep,
// while the device's queue is full.
#include "platform/linux/serial_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/console_internal.h"
#include "platform/linux/input_wait.h"
#include "platform/linux/serial_lock.h"

namespace platform {

namespace {

// How often closing looks whether the sent bytes have left (ms).
constexpr int drain_poll_ms = 20;
// How long closing waits for sent bytes to leave before it discards them,
// so that a modem holding CTS low cannot stall the exit (ms).
constexpr int close_drain_ms = 2000;

struct device_state {
    int fd = -1;
    bool modem_lines = false;     // TIOCMGET works on the device
    bool hung_up = false;         // the far side went away for good
    termios saved{};              // the settings as the BBS left them
    bool dtr_at_open = false;     // DTR as the open found it
    bool close_as_found = false;  // the close restores HUPCL and DTR too
};

device_state dev;
// Why the last open failed, for open_problem.
std::string open_failure;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void sleep_ms(int ms) {
    poll(nullptr, 0, ms);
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

const char* port_label(int16_t port) { return port == 0 ? "COM1" : "COM2"; }

// "COM1 (/dev/ttyS0)", as the sysop is told of the port.
std::string device_label(int16_t port, const char* path) {
    return std::string(port_label(port)) + " (" + path + ")";
}

// Opens the device of the port once its lock file is taken; the flock
// follows on the open device. A refusal gives up whatever was taken.
int open_locked(int16_t port, const char* path) {
    if (!posix::take_line_lock(port_label(port), path, open_failure)) return -1;
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && posix::take_device_flock(fd, port_label(port), path, open_failure)) return fd;
    if (fd < 0) {
        open_failure = device_label(port, path) + " cannot be opened: " + std::strerror(errno) + ".";
    } else {
        ::close(fd);
    }
    posix::release_line_lock();
    return -1;
}

int16_t serial_open(int16_t port) {
    open_failure.clear();
    if (dev.fd >= 0) return 1;
    const char* path = serial_device_path(port);
    if (path == nullptr) return 1;
    int fd = open_locked(port, path);
    if (fd < 0) return 1;
    termios t{};
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        open_failure = device_label(port, path) + " is not a serial device.";
        ::close(fd);
        posix::release_line_lock();
        return 1;
    }
    device_state d;
    d.fd = fd;
    d.saved = t;
    int bits = 0;
    d.modem_lines = ioctl(fd, TIOCMGET, &bits) == 0;
    d.dtr_at_open = d.modem_lines && (bits & TIOCM_DTR) != 0;
    cfmakeraw(&t);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | HUPCL | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // A modem paces the sending through CTS; a line without the wire has none.
    if (d.modem_lines) t.c_cflag |= CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        open_failure = device_label(port, path) + " cannot be set up: " + std::strerror(errno) + ".";
        ::close(fd);
        posix::release_line_lock();
        return 1;
    }
    if (d.modem_lines) {
        int up = TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMBIS, &up);
    }
    dev = d;
    posix::console_not_on(fd);
    watch_input_fd(fd);
    return 0;
}

const char* serial_open_problem() { return open_failure.c_str(); }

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
        sleep_ms(drain_poll_ms);
    tcflush(dev.fd, TCOFLUSH);
    // The BBS's own settings back, except that closing must not hang up;
    // a line borrowed for a test gets its hang-up setting and DTR back too.
    termios t = dev.saved;
    if (!dev.close_as_found) t.c_cflag &= ~tcflag_t(HUPCL);
    tcsetattr(dev.fd, TCSANOW, &t);
    if (dev.close_as_found && dev.modem_lines && !dev.dtr_at_open && !dev.hung_up) {
        int dtr = TIOCM_DTR;
        ioctl(dev.fd, TIOCMBIC, &dtr);
    }
    ::close(dev.fd);
    posix::release_line_lock();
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

int32_t serial_send(const uint8_t* bytes, int32_t len, int32_t timeout_ms) {
    if (dev.fd < 0 || dev.hung_up || len <= 0) return 0;
    const int32_t patience = timeout_ms > 0 ? timeout_ms : 0;
    int64_t deadline = monotonic_ms() + patience;
    int32_t sent = 0;
    while (sent < len) {
        ssize_t n = ::write(dev.fd, bytes + sent, size_t(len - sent));
        if (n > 0) {
            sent += int32_t(n);
            deadline = monotonic_ms() + patience;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EIO) mark_gone();
            break;
        }
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        // The device takes nothing for now: sleep until it has room.
        pollfd p{dev.fd, POLLOUT, 0};
        poll(&p, 1, int(left));
    }
    return sent;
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

bool serial_dsr() {
    int bits = 0;
    if (!modem_bits(bits)) return true;
    return (bits & TIOCM_DSR) != 0;
}

constexpr serial_ops ops{
    serial_open, serial_open_problem, serial_set_line, serial_close,   serial_receive,     serial_send,
    serial_dcd,  serial_ri,           serial_cts,      serial_set_dtr, serial_modem_lines, serial_gone,
    serial_dsr,
};

}  // namespace

const serial_ops* linux_serial_ops() { return &ops; }

const char* serial_device_path(int16_t port) {
    const char* name = port == 0 ? "ZINTRA_COM1" : port == 1 ? "ZINTRA_COM2" : nullptr;
    if (name == nullptr) return nullptr;  // COM3 and COM4 need an address and IRQ
    const char* env = std::getenv(name);
    if (env != nullptr && *env != '\0') return env;
    return port == 0 ? "/dev/ttyS0" : "/dev/ttyS1";
}

bool serial_line_held(int16_t port, std::string& problem) {
    const char* path = serial_device_path(port);
    return path != nullptr && posix::line_held(port_label(port), path, problem);
}

void serial_close_as_found() { dev.close_as_found = true; }

}  // namespace platform
