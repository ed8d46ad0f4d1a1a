// platform/linux/file_map.cpp - reads through read-only MAP_SHARED mappings
// of open files, and the guarded copy out of them.
//
// A mapping is made through a description of the file of its own (see
// map_of_file), so it holds no lock of the handle and may outlive the
// handle's close.
//
// A mapping of a file that another process cuts short loses the pages past
// the new end: touching one raises SIGBUS. The copy out of a mapping is the
// only place that touches them, so SIGBUS is caught there and nowhere else:
// a handler installed with the first mapping jumps back to the copy when
// the fault lies in the bytes this thread is copying, and the copy reports
// failure. Any other SIGBUS (a fault of the program itself, or one sent)
// takes the course it had before the handler came: the handler puts the
// previous action back and lets the fault come again (one the processor
// raised) or raises it again (one that was sent).
//
// The handler is installed once, when the first mapping is made, over
// whatever was there: the door guards its fault signals when its session
// starts, before it opens any file of the engine, and a sanitizer's
// handler is in place before main. It runs with SIGBUS not blocked
// (SA_NODEFER) and an empty mask, so the jump out of it leaves the signal
// mask as it was when the copy began, and the jump point is set without
// saving the mask (no system call per copy).
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/linux.h"

namespace platform::posix {
namespace {

// The copy in progress on this thread: where the handler jumps back to
// when one of the bytes it reads is gone. jump is null outside a copy.
struct guarded_copy {
    sigjmp_buf* jump = nullptr;
    const uint8_t* from = nullptr;
    size_t len = 0;
};
thread_local guarded_copy copying;

struct bus_guard {
    bool installed = false;
    struct sigaction before {};  // what SIGBUS did before the handler
};
bus_guard guard;

void on_bus(int sig, siginfo_t* info, void*) {
    guarded_copy& c = copying;
    if (c.jump != nullptr && info != nullptr) {
        const auto* at = static_cast<const uint8_t*>(info->si_addr);
        if (at >= c.from && at < c.from + c.len) {
            sigjmp_buf* back = c.jump;
            c.jump = nullptr;
            ::siglongjmp(*back, 1);
        }
    }
    // Not a copy's: the course SIGBUS had before.
    ::sigaction(SIGBUS, &guard.before, nullptr);
    guard.installed = false;
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

bool guard_bus() {
    if (guard.installed) return true;
    struct sigaction sa {};
    sa.sa_sigaction = on_bus;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    if (::sigaction(SIGBUS, &sa, &guard.before) != 0) return false;
    guard.installed = true;
    return true;
}

// ZINTRA_NO_MAP set to anything but "" or "0" switches the mappings off.
bool mapping_switched_off() {
    const char* v = std::getenv("ZINTRA_NO_MAP");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

// A mapping of the handle's file made through a description of its own:
// the mapping holds the description it was made from, and one made from
// the handle itself would keep the handle's description, and with it the
// lock of its sharing mode, alive after the handle is closed (a reopen
// with deny_all would then be refused by that very lock). The file is
// opened again through /proc/self/fd, which names the same file whatever
// happened to its path since; without that, no mapping.
void* map_of_file(int32_t handle, int64_t length) {
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", int(handle));
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return MAP_FAILED;
    void* p = ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return p;
}

}  // namespace

void unmap_file(const uint8_t* base, int64_t length) {
    if (base != nullptr && length > 0) ::munmap(const_cast<uint8_t*>(base), size_t(length));
}

const uint8_t* map_file(int32_t handle, const uint8_t* old, int64_t old_length, int64_t length) {
    void* p = MAP_FAILED;
    if (length > 0 && !mapping_switched_off() && guard_bus()) {
        if (old != nullptr)
            p = ::mremap(const_cast<uint8_t*>(old), size_t(old_length), size_t(length), MREMAP_MAYMOVE);
        else p = map_of_file(handle, length);
    }
    if (p == MAP_FAILED) {
        unmap_file(old, old_length);
        return nullptr;
    }
    return static_cast<const uint8_t*>(p);
}

bool copy_mapped(uint8_t* to, const uint8_t* from, int32_t len) {
    if (len <= 0) return len == 0;
    guarded_copy& c = copying;
    sigjmp_buf back;
    if (sigsetjmp(back, 0) != 0) return false;  // a page of the copy was gone
    c.from = from;
    c.len = size_t(len);
    c.jump = &back;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, size_t(len));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    c.jump = nullptr;
    return true;
}

}  // namespace platform::posix
