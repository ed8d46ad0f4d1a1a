// platform/linux/serial_lock.cpp - the UUCP lock file and the flock that
// keep the serial device the door's alone (see serial_lock.h).
#include "platform/linux/serial_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/linux/proc_table.h"

namespace platform::posix {

namespace {

constexpr const char* default_lock_dir = "/var/lock";
// How far up the parents are followed; a chain is never this long.
constexpr int max_parent_depth = 64;
// Attempts at creating the lock file while others create and remove theirs.
constexpr int create_attempts = 3;

// The lock file the door wrote, kept as plain data for the signal path.
struct lock_state {
    char path[PATH_MAX] = {};
    volatile sig_atomic_t owned = 0;
    pid_t owner = 0;
    bool exit_hook = false;
};
lock_state held;

std::string read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s;
    char buf[256];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        s.append(buf, size_t(in.gcount()));
        if (s.size() > 4096) break;
    }
    return s;
}

// The parent of pid from /proc, 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ppid ...": the name may hold anything, ")" too.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
    return pid_t(ppid);
}

// True for the door's process and each of its parents.
bool in_own_chain(pid_t pid) {
    pid_t p = getpid();
    for (int depth = 0; p > 1 && depth < max_parent_depth; ++depth) {
        if (p == pid) return true;
        p = depth == 0 ? getppid() : parent_of(p);
    }
    return false;
}

bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::string device_named(const char* port_name, const char* path) {
    return std::string(port_name) + " (" + path + ")";
}

std::string held_by(pid_t pid) {
    std::string name = program_name(pid);
    std::string who = name.empty() ? "process " : name + " (process ";
    who += std::to_string(pid);
    if (!name.empty()) who += ")";
    return who;
}

// The process number a lock file holds: ASCII, spaces around it allowed,
// or the four bytes of the older binary form; 0 when it holds none.
pid_t lock_pid(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == ' ') ++i;
    int64_t v = 0;
    size_t digits = 0;
    for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && digits < 10; ++i, ++digits)
        v = v * 10 + (bytes[i] - '0');
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
    if (digits > 0 && i == bytes.size()) return v > 0 && v <= INT_MAX ? pid_t(v) : 0;
    if (bytes.size() != 4) return 0;
    uint32_t b = uint32_t(uint8_t(bytes[0])) | uint32_t(uint8_t(bytes[1])) << 8 |
                 uint32_t(uint8_t(bytes[2])) << 16 | uint32_t(uint8_t(bytes[3])) << 24;
    return b > 0 && b <= uint32_t(INT_MAX) ? pid_t(b) : 0;
}

// The lock file as it is found: none, one of a process that is gone, of
// the door or a parent, of another live process, or one that cannot be
// read as a process number.
enum class found { none, stale, ours, foreign, unreadable };

found look_at(const std::string& lock, pid_t& pid) {
    pid = 0;
    int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? found::none : found::unreadable;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return found::unreadable;
    pid = lock_pid(std::string_view(buf, size_t(n)));
    if (pid == 0) return found::unreadable;
    // A lock of the door's own number was left by another process of that
    // number, long gone.
    if (pid == getpid()) return found::stale;
    if (!process_alive(pid)) return found::stale;
    return in_own_chain(pid) ? found::ours : found::foreign;
}

bool remember_lock(const std::string& lock) {
    if (lock.size() >= sizeof held.path) return false;
    std::memcpy(held.path, lock.c_str(), lock.size() + 1);
    held.owner = getpid();
    held.owned = 1;
    if (!held.exit_hook) {
        std::atexit(release_line_lock);
        held.exit_hook = true;
    }
    return true;
}

// Writes the door's lock file; false when another appeared meanwhile.
// A directory that takes no file leaves the device without one.
bool create_lock(const std::string& lock) {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno != EEXIST;
    char text[16];
    int len = std::snprintf(text, sizeof text, "%10d\n", int(getpid()));
    bool written = ::write(fd, text, size_t(len)) == len;
    ::close(fd);
    if (!written || !remember_lock(lock)) ::unlink(lock.c_str());
    return true;
}

// The process holding an flock on the device node (st_dev and st_ino of
// its file), from /proc/locks; 0 when none is listed.
pid_t flock_holder(const struct stat& st) {
    for (const proc_lock& l : read_proc_locks())
        if (l.flock && !l.waiting && l.pid > 0 && l.device == st.st_dev && l.inode == st.st_ino)
            return l.pid;
    return 0;
}

// The lock file of the device at path: LCK..<its own file name> in the
// lock directory.
std::string lock_file_of(const char* path) {
    char real[PATH_MAX];
    const char* device = ::realpath(path, real) ? real : path;
    const char* slash = std::strrchr(device, '/');
    const char* name = slash ? slash + 1 : device;
    const char* dir = std::getenv("ZINTRA_LOCK_DIR");
    if (dir == nullptr || *dir == '\0') dir = default_lock_dir;
    return std::string(dir) + "/LCK.." + name;
}

// The refusal for a lock file another program holds (foreign or
// unreadable); false for one the door may take.
bool refused_by_lock(found f, pid_t pid, const std::string& lock, const char* port_name,
                     const char* path, std::string& problem) {
    if (f == found::foreign) {
        problem = device_named(port_name, path) + " is in use by " + held_by(pid) + "; lock file " +
                  lock + ".";
        return true;
    }
    if (f == found::unreadable) {
        problem =
            device_named(port_name, path) + " is locked by " + lock +
            ", which holds no process number the door can read; remove it if no program uses the line.";
        return true;
    }
    return false;
}

// The refusal for an flock held on the device by pid (0: unknown holder).
bool refused_by_flock(pid_t pid, const char* port_name, const char* path, std::string& problem) {
    if (pid > 0 && in_own_chain(pid)) return false;
    problem = device_named(port_name, path) + " is in use by " +
              (pid > 0 ? held_by(pid) : std::string("another program")) + ".";
    return true;
}

}  // namespace

bool take_line_lock(const char* port_name, const char* path, std::string& problem) {
    const std::string lock = lock_file_of(path);
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        pid_t pid = 0;
        const found f = look_at(lock, pid);
        if (refused_by_lock(f, pid, lock, port_name, path, problem)) return false;
        switch (f) {
        case found::ours: return true;  // the BBS that started the door holds its line
        case found::foreign:
        case found::unreadable: return false;  // refused above
        case found::stale:
            // A stale lock the door may not remove: the directory would not
            // take the door's own either.
            if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return true;
            [[fallthrough]];
        case found::none:
            if (create_lock(lock)) return true;
            break;  // another took it meanwhile: look again
        }
    }
    problem = device_named(port_name, path) + " is being locked by another program (" + lock + ").";
    return false;
}

bool take_device_flock(int fd, const char* port_name, const char* path, std::string& problem) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return true;  // a device that takes no flock
    struct stat st {};
    pid_t pid = ::fstat(fd, &st) == 0 ? flock_holder(st) : 0;
    return !refused_by_flock(pid, port_name, path, problem);
}

bool line_held(const char* port_name, const char* path, std::string& problem) {
    const std::string lock = lock_file_of(path);
    pid_t pid = 0;
    if (refused_by_lock(look_at(lock, pid), pid, lock, port_name, path, problem)) return true;
    // The flock is found in the kernel's list of locks, without opening
    // the device (an open would raise DTR on an idle line).
    struct stat st {};
    if (::stat(path, &st) != 0) return false;
    pid = flock_holder(st);
    return pid > 0 && refused_by_flock(pid, port_name, path, problem);
}

void release_line_lock() {
    if (!held.owned || held.owner != getpid()) return;
    held.owned = 0;
    // Only while it still holds the door's number: a lock file another
    // program put there since is not the door's to remove.
    int fd = ::open(held.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0 && lock_pid(std::string_view(buf, size_t(n))) == held.owner) ::unlink(held.path);
}

}  // namespace platform::posix
