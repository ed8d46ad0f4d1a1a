// platform/linux/page_writer.cpp - writes that a kill of the writer cannot
// cut in two: the standing writer process that makes them, and the child
// of a vfork that makes them where no writer can serve.
//
// The system copies a write into a regular file page by page and gives up
// between two pages when the writing task is being killed: a node or a
// record across a page boundary would be left half new, half old, which no
// reader can tell from damage. Such a write is therefore never made by this
// process's own thread. It goes to the writer: a process started once, at
// the first such write, that does nothing but these writes.
//
// Why a write handed to the writer lands whole or not at all when this
// process is killed at any point:
//  1. The writer is a process of its own (its own thread group and process
//     group) with every signal blocked, so no kill of this process, of its
//     threads or of its process group stops its write; only a SIGKILL sent
//     to the writer itself, or to every process, does (see 5).
//  2. A request travels as one message of a SOCK_SEQPACKET pair: the
//     position, the length, the bytes and the descriptor itself. One
//     sendmsg queues it whole or not at all, so a kill before the send has
//     returned leaves either nothing written or the whole request, which
//     the writer then carries out whole.
//  3. The descriptor comes with the message, so the file's open file
//     description, and with it the flock and region locks this process
//     holds on it, stays open until the writer has written and closed it,
//     even when this process is gone by then: whoever waits for the lock
//     gets it only after the write has landed. The writer closes the
//     descriptor before it answers, so once this process has its answer
//     the writer holds nothing of the file.
//  4. Between requests the writer holds no descriptor but its end of the
//     pair (it closes every other one it was born with), and it ends when
//     the pair's other end is closed: when this process ends in any way,
//     or execs (the end is close-on-exec). A child of fork closes its
//     inherited copy at once (an atfork handler) and starts a writer of its
//     own when it needs one. Nothing of this process's files stays open
//     after it: the sharing locks and the flocks go with it, as they always
//     did.
//  5. Should the writer itself die during a request (killed by its own
//     process number), this process sees the pair closed and makes the
//     write again through the vfork child below: the same bytes at the same
//     place, under the same locks of the caller, so the half that may have
//     landed is overwritten whole. The next such write starts a new writer.
//
// The writer is made by a raw clone with no exit signal: it is no child the
// program's own waits (waitpid(-1), the shell's wait) ever see, and it never
// raises SIGCHLD. Its memory is a copy of this process's at the moment it
// started (copy on write: the pages this process changes afterwards are
// copied once); it uses none of it but its own stack and its receive
// buffer, and calls the system directly, never the C library's state (its
// locks may have been held by another thread when it was made).
//
// A write that does not fit one request, or any failure to start or reach
// a writer, goes by the vfork child, never as a plain write that a kill
// could cut.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/linux.h"

namespace platform::posix {
namespace {

// A request, in one message of the pair, its descriptor in an SCM_RIGHTS
// control message:
//   offset size  field
//      0    8    position in the file, little-endian
//      8    4    length of the bytes, little-endian
//     12    -    the bytes
// The answer: 4 bytes, little-endian, the count written or -errno.
// The first message the writer sends is one byte: it is ready.
constexpr size_t request_header_bytes = 12;
constexpr int32_t request_capacity = 32 * 1024;   // every write of the engine fits
constexpr int writer_restarts = 3;                 // writers lost before the vfork path stays

void put_le(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

struct page_writer_state {
    pid_t owner = 0;        // the process whose writer this is; 0 none
    pid_t pid = 0;          // the writer, while one runs
    int socket = -1;        // the owner's end of the pair
    bool refused = false;   // no writer can be had here: the vfork path
    int lost = 0;           // writers that died under the owner
    bool atfork_set = false;
};

page_writer_state writer;

// ---- the writer process (raw system calls only) ---------------------------

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(n, a, b, c, d, 0L, 0L); }

[[noreturn]] void writer_exit(int code) {
    for (;;) sys(SYS_exit_group, code);
}

int32_t writer_write(int fd, int64_t pos, const uint8_t* bytes, int32_t len) {
    int32_t done = 0;
    while (done < len) {
        const long n = sys(SYS_pwrite64, fd, long(bytes + done), len - done, long(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : -errno;
        }
        if (n == 0) break;
        done += int32_t(n);
    }
    return done;
}

uint8_t writer_buffer[request_header_bytes + request_capacity];

[[noreturn]] void serve_writes(int sock) {
    // Every descriptor but its end of the pair goes: it keeps no file, no
    // terminal and no lock of its owner open, nor the owner's end (whose
    // close is what ends it). A system without close_range gets no writer.
    if (sock > 0 && sys(SYS_close_range, 0, sock - 1, 0) != 0) writer_exit(1);
    if (sys(SYS_close_range, sock + 1, long(~0U), 0) != 0) writer_exit(1);
    (void)sys(SYS_chdir, long("/"));   // nor the working directory's file system
    (void)sys(SYS_setpgid, 0, 0);      // out of the owner's process group
    const uint8_t ready = 1;
    if (sys(SYS_sendto, sock, long(&ready), 1, MSG_NOSIGNAL) != 1) writer_exit(1);
    for (;;) {
        iovec iov{writer_buffer, sizeof writer_buffer};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const long n = sys(SYS_recvmsg, sock, long(&msg), MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) writer_exit(0);   // the owner is gone (or the pair broke)
        int fd = -1;
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        int32_t result = -EIO;
        const int64_t pos = int64_t(get_le(writer_buffer, 8));
        const int32_t len = int32_t(get_le(writer_buffer + 8, 4));
        if (fd >= 0 && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && len >= 0 &&
            n == long(request_header_bytes) + len)
            result = writer_write(fd, pos, writer_buffer + request_header_bytes, len);
        if (fd >= 0) (void)sys(SYS_close, fd);
        uint8_t answer[4];
        put_le(answer, uint32_t(result), 4);
        (void)sys(SYS_sendto, sock, long(answer), sizeof answer, MSG_NOSIGNAL);
    }
}

// ---- the owner's side ------------------------------------------------------

// A child of fork is not the writer's owner: its copy of the pair goes at
// once, so that the writer ends with its owner, and the child starts its
// own writer when it needs one.
void forget_writer_in_child() {
    if (writer.socket >= 0) ::close(writer.socket);
    const bool atfork_set = writer.atfork_set;
    writer = page_writer_state{};
    writer.atfork_set = atfork_set;
}

// The writer's end after it is gone: its process reaped (it has no exit
// signal, so only a wait for clone children sees it).
void writer_lost() {
    ::close(writer.socket);
    int status = 0;
    while (::waitpid(writer.pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    writer.socket = -1;
    writer.pid = 0;
    if (++writer.lost >= writer_restarts) writer.refused = true;
}

int32_t receive_fully(int sock, void* into, size_t len) {
    for (;;) {
        const ssize_t n = ::recv(sock, into, len, 0);
        if (n >= 0 || errno != EINTR) return int32_t(n);
    }
}

void start_writer() {
    if (!writer.atfork_set) {
        if (::pthread_atfork(nullptr, nullptr, forget_writer_in_child) != 0) {
            writer.refused = true;
            return;
        }
        writer.atfork_set = true;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        writer.refused = true;
        return;
    }
    // Every signal blocked across the clone, so that the writer starts with
    // all of them blocked and none of this process's handlers runs in it.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const long pid = ::syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);   // no exit signal
    if (pid == 0) serve_writes(pair[1]);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        writer.refused = true;
        return;
    }
    writer.pid = pid_t(pid);
    writer.socket = pair[0];
    uint8_t ready = 0;
    if (receive_fully(writer.socket, &ready, 1) != 1) {
        writer_lost();
        writer.refused = true;
    }
}

// True when this process has its writer, starting it at the first need.
bool writer_ready() {
    const pid_t self = ::getpid();
    if (writer.owner != self) {
        // Never started, or a copy made by a clone that ran no atfork
        // handler: the descriptor may not be ours to close.
        const bool atfork_set = writer.atfork_set;
        writer = page_writer_state{};
        writer.atfork_set = atfork_set;
        writer.owner = self;
    }
    if (writer.socket < 0 && !writer.refused) start_writer();
    return writer.socket >= 0;
}

constexpr int32_t not_written = INT32_MIN;   // the writer could not be had

int32_t write_by_writer(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len) {
    uint8_t header[request_header_bytes];
    put_le(header, uint64_t(pos), 8);
    put_le(header + 8, uint32_t(len), 4);
    iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(buf), size_t(len)}};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = handle;
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t sent;
    while ((sent = ::sendmsg(writer.socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < 0) {
        // Nothing was queued: the write goes by the child, which also gives
        // the answer for a handle that is no descriptor. The writer stays
        // unless it is gone.
        if (errno == EPIPE || errno == ECONNRESET) writer_lost();
        return not_written;
    }
    // The answer comes after the write has landed and the writer has closed
    // its copy of the descriptor. A signal meanwhile changes nothing: the
    // write is under way and this thread waits for it to end.
    uint8_t answer[4];
    if (receive_fully(writer.socket, answer, sizeof answer) != int32_t(sizeof answer)) {
        writer_lost();   // killed during the write: it is made again below
        return not_written;
    }
    return int32_t(uint32_t(get_le(answer, 4)));
}

// The write made by a child that shares this process's memory (vfork: this
// thread waits until the child has ended), with every signal blocked, as
// no handler may run in it; it only writes and ends. A kill of this
// process does not stop it; a kill of the process group does. Some tens
// of microseconds a write, the cost of the fork.
int32_t write_by_child(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    volatile int32_t written = -EIO;
    const pid_t child = ::vfork();
    if (child == 0) {
        written = write_fully(handle, pos, buf, len);
        ::_exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Without a child the write is made here, as a kill may then cut it.
    if (child < 0) return write_fully(handle, pos, buf, len);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return written;
}

}  // namespace

int32_t write_fully(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len) {
    int32_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(handle, buf + done, size_t(len - done), off_t(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : (errno ? -errno : -EIO);
        }
        if (n == 0) break;
        done += int32_t(n);
    }
    return done;
}

int32_t write_whole(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len) {
    // A writer found gone is replaced once for this same write.
    for (int attempt = 0; attempt < 2 && len <= request_capacity && writer_ready(); ++attempt) {
        const int32_t written = write_by_writer(handle, pos, buf, len);
        if (written != not_written) return written;
    }
    return write_by_child(handle, pos, buf, len);
}

pid_t page_writer_pid() { return writer.owner == ::getpid() ? writer.pid : 0; }

}  // namespace platform::posix
