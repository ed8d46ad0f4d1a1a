// platform/linux/files.cpp - files on Linux: DOS sharing modes emulated
// with flock, transfers with pread and pwrite, region locks as
// open-file-description locks, durability with fdatasync, and the DOS name
// lookup that ignores case.
//
// Sharing modes (the mapping is made in take_share below):
//   deny_all              exclusive flock, LOCK_NB
//   deny_none, deny_write shared flock, LOCK_NB
//   compat                no flock (the engine's lock file, text files)
// A refused flock fails the open with -EACCES. flock cannot tell readers
// from writers, so deny_write refuses only an exclusive holder, not another
// writer; the region locks are what serialise writers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/linux/linux.h"

namespace platform::posix {
namespace {

constexpr mode_t create_permissions = 0666;   // less the umask
constexpr long lock_pause_ns = 100'000;        // between two lock attempts

int32_t neg_errno() { return errno ? -errno : -EIO; }

// Takes the flock standing for the DOS sharing mode; 0 or -EACCES.
int32_t take_share(int fd, file_share share) {
    if (share == file_share::compat) return 0;
    int op = (share == file_share::deny_all ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (;;) {
        if (::flock(fd, op) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EACCES : neg_errno();
    }
}

int open_retrying(const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int32_t open_file(const char* path, file_access access, file_share share) {
    int flags = access == file_access::read_only ? O_RDONLY : O_RDWR;
    int fd = open_retrying(path, flags, 0);
    if (fd < 0) return neg_errno();
    if (int32_t rc = take_share(fd, share)) {
        ::close(fd);
        return rc;
    }
    return fd;
}

// The file is truncated only once its sharing lock is held, so that a
// create refused by another process's exclusive open destroys nothing.
int32_t create_file(const char* path, file_share share) {
    int fd = open_retrying(path, O_RDWR | O_CREAT, create_permissions);
    if (fd < 0) return neg_errno();
    int32_t rc = take_share(fd, share);
    if (rc == 0) {
        while (::ftruncate(fd, 0) != 0) {
            if (errno != EINTR) {
                rc = neg_errno();
                break;
            }
        }
    }
    if (rc) {
        ::close(fd);
        return rc;
    }
    return fd;
}

int32_t close_file(int32_t handle) {
    // The descriptor is gone even when close reports EINTR: never retried.
    if (::close(handle) != 0 && errno != EINTR) return neg_errno();
    return 0;
}

int32_t read_at(int32_t handle, int64_t pos, uint8_t* buf, int32_t len) {
    if (len < 0 || pos < 0) return -EINVAL;
    int32_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(handle, buf + done, size_t(len - done), off_t(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : neg_errno();
        }
        if (n == 0) break;   // end of file
        done += int32_t(n);
    }
    return done;
}

int32_t write_at(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len) {
    if (len < 0 || pos < 0) return -EINVAL;
    int32_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(handle, buf + done, size_t(len - done), off_t(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : neg_errno();
        }
        if (n == 0) break;
        done += int32_t(n);
    }
    return done;
}

int64_t file_size(int32_t handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return neg_errno();
    return int64_t(st.st_size);
}

// Open-file-description locks belong to the descriptor's open file, not to
// the process: closing another descriptor of the same file (as the engine
// does all the time) leaves them in place, and a second open of the file in
// the same process conflicts with them as another process would.
int32_t set_lock(int32_t handle, int64_t offset, int64_t len, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(len);
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(handle, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) return -EAGAIN;
        return neg_errno();
    }
}

int32_t lock_range(int32_t handle, int64_t offset, int64_t len) {
    if (offset < 0 || len <= 0) return -EINVAL;
    return set_lock(handle, offset, len, F_WRLCK);
}

int32_t unlock_range(int32_t handle, int64_t offset, int64_t len) {
    if (offset < 0 || len <= 0) return -EINVAL;
    return set_lock(handle, offset, len, F_UNLCK);
}

int32_t sync_file(int32_t handle) {
    for (;;) {
        if (::fdatasync(handle) == 0) return 0;
        if (errno != EINTR) return neg_errno();
    }
}

void lock_pause() {
    timespec ts{0, lock_pause_ns};
    ::nanosleep(&ts, nullptr);   // an interrupted pause is just shorter
}

bool file_missing(const char* path) {
    struct stat st {};
    return ::stat(path, &st) != 0;
}

int32_t remove_file(const char* path) { return ::unlink(path) == 0 ? 0 : neg_errno(); }

int32_t rename_file(const char* from, const char* to) {
    return ::rename(from, to) == 0 ? 0 : neg_errno();
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const file_ops file_service = {
    open_file, create_file, close_file, read_at,  write_at,     file_size,   lock_range,
    unlock_range, sync_file, lock_pause, file_missing, remove_file, rename_file,
};

}  // namespace platform::posix

namespace platform {

namespace {

// The entry of parent whose name is leaf ignoring case, when leaf itself
// is not there; several spellings: the first in byte order, so the choice
// never depends on the order of the directory. Empty when none.
std::string entry_ignoring_case(const std::string& parent, std::string_view leaf) {
    DIR* d = ::opendir(parent.empty() ? "." : parent.c_str());
    if (!d) return std::string();
    std::string best;
    while (dirent* e = ::readdir(d)) {
        if (posix::same_ignoring_case(e->d_name, leaf) && (best.empty() || best > e->d_name)) best = e->d_name;
    }
    ::closedir(d);
    return best;
}

}  // namespace

// Each component of name is looked up in turn; from the first that exists
// in no spelling on, the rest is kept as given (a file to be created).
std::string dos_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() && !name.empty() && name[0] == '/') path = "/";
    bool matching = true;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view part = name.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty()) continue;
        std::string parent = path;
        if (!path.empty() && path.back() != '/') path += '/';
        size_t at = path.size();
        path += part;
        if (!matching) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) continue;
        if (errno != ENOENT) {
            matching = false;
            continue;
        }
        std::string found = entry_ignoring_case(parent, part);
        if (found.empty())
            matching = false;
        else
            path.replace(at, std::string::npos, found);
    }
    return path;
}

}  // namespace platform
