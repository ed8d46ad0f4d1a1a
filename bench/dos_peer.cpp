// bench/dos_peer.cpp - the DOS side's rounds in a child process, and their
// waits summed up in the parent.
#include "bench/dos_peer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace bench {

namespace {

constexpr size_t most_files = 8;
constexpr int64_t round_ns = 1'000'000;  // one round every millisecond
constexpr int32_t read_bytes = 512;
// Room for ten minutes of rounds over two files; later waits are dropped.
constexpr uint32_t wait_capacity = 2 * 600 * 1000;

int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int flock_retrying(int fd, int how) {
    int rc;
    while ((rc = ::flock(fd, how)) != 0 && errno == EINTR) {
    }
    return rc;
}

}  // namespace

// Shared between the parent and the peer (an anonymous MAP_SHARED mapping
// made before the fork).
struct dos_peer_area {
    std::atomic<int32_t> stop;    // set by the parent
    std::atomic<int32_t> failed;  // a flock or read failed
    std::atomic<uint32_t> count;  // waits recorded
    uint32_t waits_ns[wait_capacity];
};

namespace {

[[noreturn]] void peer_main(dos_peer_area& a, const std::vector<int>& fds, int ready) {
    // Positions to read at: walking each file in 512-byte steps within the
    // size it had at the start.
    int64_t size[most_files] = {};
    int64_t at[most_files] = {};
    for (size_t i = 0; i < fds.size(); ++i) {
        struct stat st {};
        size[i] = ::fstat(fds[i], &st) == 0 ? int64_t(st.st_size) : 0;
    }
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) _exit(1);
    ::close(ready);
    int64_t next = now_ns();
    while (a.stop.load(std::memory_order_relaxed) == 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
            uint8_t buf[read_bytes];
            const int64_t asked = now_ns();
            if (flock_retrying(fds[i], LOCK_EX) != 0) {
                a.failed.store(1);
                _exit(1);
            }
            const int64_t waited = now_ns() - asked;
            const ssize_t n = ::pread(fds[i], buf, sizeof buf, off_t(at[i]));
            if (flock_retrying(fds[i], LOCK_UN) != 0 || n < 0) {
                a.failed.store(1);
                _exit(1);
            }
            at[i] = size[i] > read_bytes ? (at[i] + 7 * read_bytes) % (size[i] - read_bytes) : 0;
            const uint32_t k = a.count.load(std::memory_order_relaxed);
            if (k < wait_capacity) {
                a.waits_ns[k] = uint32_t(std::min<int64_t>(waited, UINT32_MAX));
                a.count.store(k + 1, std::memory_order_release);
            }
        }
        next += round_ns;
        const int64_t t = now_ns();
        if (next < t) next = t + round_ns;  // late (a long wait): no burst to catch up
        const timespec until{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
    _exit(0);
}

}  // namespace

bool dos_peer_start(dos_peer& p, const std::vector<std::string>& paths) {
    if (paths.empty() || paths.size() > most_files) return false;
    p.area_bytes = sizeof(dos_peer_area);
    void* m = ::mmap(nullptr, p.area_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        std::perror("dos peer: mmap");
        return false;
    }
    p.area = static_cast<dos_peer_area*>(m);  // zero-filled: every field 0
    std::vector<int> fds;
    int ready[2] = {-1, -1};
    bool ok = ::pipe2(ready, O_CLOEXEC) == 0;
    for (size_t i = 0; ok && i < paths.size(); ++i) {
        const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::fprintf(stderr, "dos peer: cannot open %s\n", paths[i].c_str());
        ok = fd >= 0;
        if (ok) fds.push_back(fd);
    }
    if (ok) {
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        p.pid = ::fork();
        if (p.pid == 0) {
            // A peer outlives no benchmark: it dies with its parent.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(1);
            ::close(ready[0]);
            peer_main(*p.area, fds, ready[1]);
        }
        if (p.pid < 0) std::perror("dos peer: fork");
    }
    // The descriptions opened above are the peer's alone from here on.
    for (int f : fds) ::close(f);
    if (ready[1] >= 0) ::close(ready[1]);
    // The peer writes one byte when its rounds begin; end of file means it
    // died first.
    char byte = 0;
    ssize_t n = -1;
    if (p.pid > 0)
        while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
    if (ready[0] >= 0) ::close(ready[0]);
    if (n == 1) return true;
    dos_waits ignored;
    (void)dos_peer_stop(p, ignored);
    return false;
}

bool dos_peer_stop(dos_peer& p, dos_waits& out) {
    out = dos_waits{};
    bool ok = p.area != nullptr;
    if (p.pid > 0) {
        p.area->stop.store(1);
        int status = 0;
        while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        p.pid = -1;
    } else {
        ok = false;
    }
    if (p.area != nullptr) {
        ok = ok && p.area->failed.load() == 0;
        const uint32_t n = std::min(p.area->count.load(std::memory_order_acquire), wait_capacity);
        std::vector<uint32_t> w(p.area->waits_ns, p.area->waits_ns + n);
        std::sort(w.begin(), w.end());
        out.count = n;
        if (n > 0) {
            // The 99th percentile by nearest rank.
            const size_t rank = (size_t(n) * 99 + 99) / 100;
            out.p99_ms = w[rank - 1] / 1e6;
            out.longest_ms = w.back() / 1e6;
        }
        ::munmap(p.area, p.area_bytes);
        p.area = nullptr;
    }
    return ok;
}

}  // namespace bench
