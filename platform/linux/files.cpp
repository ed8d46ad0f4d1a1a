// platform/linux/files.cpp - files on Linux: only regular files, opened
// without ever waiting; DOS sharing modes emulated with a lock on one
// reserved byte; transfers with pread and pwrite (reads also through
// mappings, file_map.cpp; a write across pages as page_writer.cpp makes
// it), region locks as open-file-description locks, durability with
// fdatasync (several files at once on helper threads), and the DOS name
// lookup that ignores case.
//
// Sharing modes (the mapping is made in take_share below), each an OFD lock
// on the byte at share_byte, taken without waiting and held while the
// handle is open:
//   deny_all              write lock (needs read-write access)
//   deny_none, deny_write read lock
//   compat                no lock (the engine's lock file, text files)
// A refused lock fails the open with -EACCES. A read lock cannot tell
// readers from writers, so deny_write refuses only an exclusive holder,
// not another writer; the region locks are what serialise writers.
//
// Nothing here holds a flock: a DOS program sharing the files under an
// emulator takes a blocking flock around each of its reads and writes, and
// any flock held here would stall it for as long as it is held.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <ctime>
#include <string>
#include <vector>

#include "platform/linux/linux.h"

namespace platform::posix {
namespace {

constexpr mode_t create_permissions = 0666;   // less the umask
constexpr long lock_pause_ns = 100'000;        // between two lock attempts

int32_t neg_errno() { return errno ? -errno : -EIO; }

// The byte that stands for a file's sharing mode: far beyond the end of
// any data, where no transfer reaches it (a DOS program cannot address past
// 4 GiB) and no region lock of the engine is ever placed.
constexpr off_t share_byte = off_t(1) << 40;

// Takes the lock standing for the DOS sharing mode; 0 or -EACCES.
int32_t take_share(int fd, file_share share) {
    if (share == file_share::compat) return 0;
    struct flock fl {};
    fl.l_type = share == file_share::deny_all ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = share_byte;
    fl.l_len = 1;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EACCES || errno == EAGAIN ? -EACCES : neg_errno();
    }
}

int open_retrying(const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

bool regular(const struct stat& st) { return S_ISREG(st.st_mode); }

// Opens path when it is a regular file (or, with O_CREAT, names nothing and
// is created); a descriptor, or -errno. A FIFO, a device, a directory or a
// socket in its place fails with -ENXIO and is never waited on: a name
// that shows something else is not opened at all, and the open itself does
// not wait (O_NONBLOCK, cleared again once the descriptor is known to be a
// regular file) nor makes a terminal the controlling one, so something
// put in place of the file between the look and the open is turned away
// just as promptly.
int32_t open_regular(const char* path, int flags, mode_t mode) {
    struct stat st {};
    if (::stat(path, &st) == 0 && !regular(st)) return -ENXIO;
    int fd = open_retrying(path, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return neg_errno();
    int32_t rc = 0;
    if (::fstat(fd, &st) != 0) {
        rc = neg_errno();
    } else if (!regular(st)) {
        rc = -ENXIO;
    } else if (::fcntl(fd, F_SETFL, flags) != 0) {
        // The status flags as asked, O_NONBLOCK gone (F_SETFL ignores the
        // access mode and the creation flags among them).
        rc = neg_errno();
    }
    if (rc) {
        ::close(fd);
        return rc;
    }
    return fd;
}

// A regular file opened with flags, holding the lock of its sharing mode.
int32_t open_shared(const char* path, int flags, file_share share) {
    const int32_t fd = open_regular(path, flags, create_permissions);
    if (fd < 0) return fd;
    if (int32_t rc = take_share(fd, share)) {
        ::close(fd);
        return rc;
    }
    return fd;
}

int32_t open_file(const char* path, file_access access, file_share share) {
    // A write lock needs a descriptor open for writing.
    if (access == file_access::read_only && share == file_share::deny_all) return -EINVAL;
    return open_shared(path, access == file_access::read_only ? O_RDONLY : O_RDWR, share);
}

// The file is truncated only once its sharing lock is held, so that a
// create refused by another process's exclusive open destroys nothing.
int32_t create_file(const char* path, file_share share) {
    const int32_t fd = open_shared(path, O_RDWR | O_CREAT, share);
    if (fd < 0) return fd;
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) {
            const int32_t rc = neg_errno();
            ::close(fd);
            return rc;
        }
    }
    return fd;
}

int32_t open_or_create_file(const char* path, file_share share) {
    return open_shared(path, O_RDWR | O_CREAT, share);
}

// Only when no file of that name exists: -EEXIST otherwise, so that of two
// processes creating the same file exactly one makes it.
int32_t create_new_file(const char* path, file_share share) {
    return open_shared(path, O_RDWR | O_CREAT | O_EXCL, share);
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

int32_t hold_transfer(int32_t handle, bool exclusive) {
    while (::flock(handle, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) return neg_errno();
    }
    return 0;
}

int32_t release_transfer(int32_t handle) { return ::flock(handle, LOCK_UN) == 0 ? 0 : neg_errno(); }

int32_t write_at(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len) {
    if (len < 0 || pos < 0) return -EINVAL;
    // A write within one page cannot be cut by a kill; one across a page
    // boundary can, and is made where no kill of this process reaches it
    // (page_writer.cpp).
    static const int64_t page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    if (len == 0 || pos / page == (pos + len - 1) / page) return write_fully(handle, pos, buf, len);
    return write_whole(handle, pos, buf, len);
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

// --- syncing several files at once ----------------------------------------
//
// A flush of n files costs the time of one when their syncs overlap. The
// caller's thread syncs handles 0, k, 2k, ... of the list itself and helper
// h (1 <= h < k) syncs handles h, h + k, ...; k is the number of helpers
// running plus one. A helper is a thread started on first need and kept
// for the life of the process, blocked on its semaphore between flushes:
// no thread is started and nothing is allocated per flush. Helpers block
// every signal, so a signal meant for the program reaches its own thread.
//
// After fork the child has none of the parent's helper threads, only
// their records: a helper record names the process that started its
// thread, and one started by another process is started again. One
// thread of a process calls this at a time (the engine is single-threaded).

constexpr int32_t max_sync_helpers = 3;      // up to 4 syncs in flight
constexpr size_t helper_stack_bytes = 256 * 1024;

struct sync_helper {
    pid_t owner = 0;              // process whose thread serves this record
    sem_t start{};                // posted by the caller: a job is set
    sem_t done{};                 // posted by the helper: the job is done
    // The job: sync handles[first], handles[first + stride], ...
    const int32_t* handles = nullptr;
    int32_t count = 0;
    int32_t first = 0;
    int32_t stride = 1;
    int32_t (*sync)(int32_t) = nullptr;
    int32_t failed_at = -1;       // index of the first failure, -1 none
    int32_t failure = 0;
};

sync_helper helpers[max_sync_helpers];

void wait_semaphore(sem_t* s) {
    while (::sem_wait(s) != 0 && errno == EINTR) {
    }
}

// Syncs every stride-th handle from first; records the first failure.
void run_sync_job(sync_helper& job) {
    job.failed_at = -1;
    job.failure = 0;
    for (int32_t i = job.first; i < job.count; i += job.stride) {
        const int32_t r = job.sync(job.handles[i]);
        if (r != 0 && job.failed_at < 0) {
            job.failed_at = i;
            job.failure = r;
        }
    }
}

void* helper_main(void* arg) {
    sync_helper& h = *static_cast<sync_helper*>(arg);
    for (;;) {
        wait_semaphore(&h.start);
        run_sync_job(h);
        ::sem_post(&h.done);
    }
    return nullptr;
}

// True when the helper's thread runs in this process (starting it if not).
bool helper_ready(sync_helper& h) {
    const pid_t self = ::getpid();
    if (h.owner == self) return true;
    // Never started, or started by the parent of this process.
    if (::sem_init(&h.start, 0, 0) != 0 || ::sem_init(&h.done, 0, 0) != 0) return false;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    (void)::pthread_attr_setstacksize(&attr, helper_stack_bytes);
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, helper_main, &h);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    h.owner = self;
    return true;
}

int32_t sync_handles(const int32_t* handles, int32_t count) {
    if (count <= 0) return 0;
    if (handles == nullptr) return -EINVAL;
    int32_t (*const sync)(int32_t) = files != nullptr ? files->sync : sync_file;
    // Helpers for the handles beyond the first; without one (a thread
    // that could not be started) the caller takes more itself.
    int32_t stride = 1;
    while (stride < count && stride <= max_sync_helpers && helper_ready(helpers[stride - 1]))
        ++stride;
    for (int32_t h = 1; h < stride; ++h) {
        sync_helper& job = helpers[h - 1];
        job.handles = handles;
        job.count = count;
        job.first = h;
        job.stride = stride;
        job.sync = sync;
        ::sem_post(&job.start);
    }
    sync_helper mine;
    mine.handles = handles;
    mine.count = count;
    mine.first = 0;
    mine.stride = stride;
    mine.sync = sync;
    run_sync_job(mine);
    int32_t failed_at = mine.failed_at, failure = mine.failure;
    for (int32_t h = 1; h < stride; ++h) {
        sync_helper& job = helpers[h - 1];
        wait_semaphore(&job.done);
        if (job.failed_at >= 0 && (failed_at < 0 || job.failed_at < failed_at)) {
            failed_at = job.failed_at;
            failure = job.failure;
        }
    }
    return failed_at < 0 ? 0 : failure;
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

// Where the file system cannot rename without replacing, a hard link
// (which never replaces either) and the old name's removal.
int32_t rename_new_file(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return neg_errno();
    if (::link(from, to) != 0) return neg_errno();
    (void)::unlink(from);
    return 0;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const file_ops file_service = {
    open_file,   create_file,   close_file,          read_at,         write_at,     file_size,
    lock_range,  unlock_range,  sync_file,           lock_pause,      file_missing, remove_file,
    rename_file, sync_handles,  open_or_create_file, create_new_file, map_file,     unmap_file,
    copy_mapped, hold_transfer, release_transfer,    rename_new_file,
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

std::vector<std::string> spellings(const std::string& dir, std::string_view name) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
        if (posix::same_ignoring_case(e->d_name, name)) out.push_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string dangling_link(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) == 0)
        return {};
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string("?");
}

const char* not_a_file(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "an unknown kind of entry";
}

std::vector<std::string> entries_of(std::string_view dir) {
    std::vector<std::string> out;
    const std::string parent(dir);
    DIR* d = ::opendir(parent.empty() ? "." : parent.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Each component of name is looked up in turn; from the first that exists
// in no spelling on, the rest is kept as given (a file to be created).
std::string dos_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() && !name.empty() && name[0] == '/') path.push_back('/');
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
