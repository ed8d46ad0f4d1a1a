// platform/linux/page_writer.cpp - writes that a kill of the writer cannot
// cut in two: the standing writer process that guards them, and the child
// of a vfork that makes them where no writer can guard them.
//
// The system copies a write into a regular file page by page and gives up
// between two pages when the writing task is being killed: a node or a
// record across a page boundary would be left half new, half old, which no
// reader can tell from damage. Such a write is therefore first handed to
// the writer, a process started once, at the first such write, which
// sleeps until its owner is gone and then makes again, whole, the write its
// owner was killed in, if any. The owner writes itself meanwhile; its
// writer is not woken for a write and costs it no switch of process.
//
// Why such a write lands whole or not at all when the owner is killed at
// any point:
//  1. Before writing, the owner sends the whole request as one message of
//     a SOCK_SEQPACKET pair into a queue the writer can read: the position,
//     the length, the bytes and the descriptor itself. One sendmsg queues
//     it whole or not at all. A kill before it has returned leaves nothing
//     written (the owner had not started to write).
//  2. Then the owner writes, and then it takes its message out of the queue
//     again. A kill between the two leaves the message in the queue: the
//     write may have been cut anywhere, or have landed whole.
//  3. The writer sleeps on a pipe whose only writing end the owner holds;
//     the pipe closes when the owner ends in any way (or execs: the end is
//     close-on-exec). Then the writer makes every write left in the queue,
//     whole: the same bytes at the same place, so a half that landed is
//     overwritten and a whole one written again to the same effect. It is
//     a process of its own (its own thread group and process group) with
//     every signal blocked, so no kill of its owner, of the owner's threads
//     or of the owner's process group stops its write; only a SIGKILL sent
//     to it, or to every process, does.
//  4. The descriptor in the queued message keeps the file's open file
//     description open, and with it the flock and the region locks the
//     owner held on it, until the writer has made the write and closed it:
//     whoever waits for those locks (every reader of a shared file, the DOS
//     side) sees the write only whole, and no other writer can come between
//     the cut write and its repair.
//  5. Between writes the writer holds no descriptor of its owner's (it
//     closes every one it was born with but the pipe and the queue), so a
//     file its owner closes is closed, and it ends with its owner. A child
//     of fork closes its inherited copies at once (an atfork handler) and
//     starts a writer of its own at its own first need.
//  6. Should the writer itself be killed (by its own process number), its
//     owner sees that before its next such write and starts another; the
//     write under way at that moment is guarded by the child below.
//
// The writer is made by a raw clone with no exit signal: it is no child the
// program's own waits (waitpid(-1), the shell's wait) ever see, and it never
// raises SIGCHLD. Its memory is a copy of its owner's at the moment it
// started (copy on write: the pages the owner changes afterwards are copied
// once); it uses none of it but its own stack and its receive buffer, and
// calls the system directly, never the C library's state (its locks may
// have been held by another thread when it was made).
//
// A write that does not fit one request, or any failure to start or reach
// a writer, goes by the vfork child, never as a plain write that a kill
// could cut.
#include <fcntl.h>
#include <poll.h>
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
// The writer's only message, the other way: one byte, it is ready.
constexpr size_t request_header_bytes = 12;
constexpr int32_t request_capacity = 32 * 1024;  // every write of the engine fits
constexpr int writer_restarts = 3;               // writers lost before the vfork path stays

void put_le(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

struct page_writer_state {
    pid_t owner = 0;       // the process whose writer this is; 0 none
    pid_t pid = 0;         // the writer, while one runs
    int life = -1;         // the pipe's writing end: closed, the writer wakes
    int send = -1;         // the owner's end of the pair
    int queue = -1;        // the writer's end, which the owner reads too
    int pidfd = -1;        // readable once the writer has ended
    bool refused = false;  // no writer can be had here: the vfork path
    int lost = 0;          // writers that died under the owner
    bool atfork_set = false;
};

page_writer_state writer;

// ---- the writer process (raw system calls only) ---------------------------

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    return ::syscall(n, a, b, c, d, 0L, 0L);
}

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

// Closes every descriptor but keep_a and keep_b; false when the system
// cannot (close_range is missing).
bool close_all_but(int keep_a, int keep_b) {
    const int low = keep_a < keep_b ? keep_a : keep_b, high = keep_a < keep_b ? keep_b : keep_a;
    if (low > 0 && sys(SYS_close_range, 0, low - 1, 0) != 0) return false;
    if (high > low + 1 && sys(SYS_close_range, low + 1, high - 1, 0) != 0) return false;
    return sys(SYS_close_range, high + 1, long(~0U), 0) == 0;
}

// Makes one queued write whole; false when the queue is empty.
bool make_queued_write(int queue) {
    iovec iov{writer_buffer, sizeof writer_buffer};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    long n;
    while ((n = sys(SYS_recvmsg, queue, long(&msg), MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 &&
           errno == EINTR) {
    }
    if (n <= 0) return false;
    int fd = -1;
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    const int64_t pos = int64_t(get_le(writer_buffer, 8));
    const int32_t len = int32_t(get_le(writer_buffer + 8, 4));
    if (fd >= 0 && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && len >= 0 &&
        n == long(request_header_bytes) + len)
        (void)writer_write(fd, pos, writer_buffer + request_header_bytes, len);
    if (fd >= 0) (void)sys(SYS_close, fd);
    return true;
}

[[noreturn]] void guard_writes(int life, int queue) {
    // Nothing of the owner's stays open here: no file, no terminal, no
    // lock, nor the owner's ends of the pipe and of the pair, whose close is
    // what wakes it. A system without close_range gets no writer.
    if (!close_all_but(life, queue)) writer_exit(1);
    (void)sys(SYS_chdir, long("/"));  // nor the working directory's file system
    (void)sys(SYS_setpgid, 0, 0);     // out of the owner's process group
    const uint8_t ready = 1;
    if (sys(SYS_sendto, queue, long(&ready), 1, MSG_NOSIGNAL) != 1) writer_exit(1);
    for (;;) {
        uint8_t byte;
        const long n = sys(SYS_read, life, long(&byte), 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    // The owner is gone: what it left in the queue was under way.
    while (make_queued_write(queue)) {
    }
    writer_exit(0);
}

// ---- the owner's side ------------------------------------------------------

void close_ends() {
    for (int fd : {writer.life, writer.send, writer.queue, writer.pidfd})
        if (fd >= 0) ::close(fd);
    writer.life = writer.send = writer.queue = writer.pidfd = -1;
}

// A child of fork is not the writer's owner: its copies of the ends go at
// once, so that the writer wakes when its owner ends, and the child starts
// its own writer when it needs one.
void forget_writer_in_child() {
    close_ends();
    writer = page_writer_state{.atfork_set = true};
}

// The writer is gone: its ends closed and its process reaped (it has no
// exit signal, so only a wait for clone children sees it).
void writer_lost() {
    close_ends();
    int status = 0;
    while (::waitpid(writer.pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    writer.pid = 0;
    if (++writer.lost >= writer_restarts) writer.refused = true;
}

// Waits for the writer's first byte; false when it ended instead.
bool writer_started() {
    pollfd wait[2] = {{writer.send, POLLIN, 0}, {writer.pidfd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(wait, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !(wait[0].revents & POLLIN)) return false;
        uint8_t ready = 0;
        return ::recv(writer.send, &ready, 1, MSG_DONTWAIT) == 1;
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
    int life[2], pair[2];
    if (::pipe2(life, O_CLOEXEC) != 0) {
        writer.refused = true;
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(life[0]);
        ::close(life[1]);
        writer.refused = true;
        return;
    }
    // Every signal blocked across the clone, so that the writer starts with
    // all of them blocked and none of this process's handlers runs in it.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const long pid = ::syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);  // no exit signal
    if (pid == 0) guard_writes(life[0], pair[1]);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(life[0]);
    writer.life = life[1];
    writer.send = pair[0];
    writer.queue = pair[1];
    if (pid < 0) {
        close_ends();
        writer.refused = true;
        return;
    }
    writer.pid = pid_t(pid);
    writer.pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (writer.pidfd < 0 || !writer_started()) {
        // Without a way to see the writer end, or with a writer that could
        // not set itself up: ended (the pipe's close wakes it) and reaped.
        writer_lost();
        writer.refused = true;
    }
}

// True when this process has its writer, starting it at the first need, or
// again when the last one is gone.
bool writer_ready() {
    const pid_t self = ::getpid();
    if (writer.owner != self) {
        // Never started, or a copy made by a clone that ran no atfork
        // handler: the descriptors may not be ours to close.
        writer = page_writer_state{.atfork_set = writer.atfork_set};
        writer.owner = self;
    }
    if (writer.pid > 0) {
        pollfd ended{writer.pidfd, POLLIN, 0};
        if (::poll(&ended, 1, 0) != 0) writer_lost();
    }
    if (writer.pid == 0 && !writer.refused) start_writer();
    return writer.pid > 0;
}

constexpr int32_t not_written = INT32_MIN;  // the writer could not guard it

// Hands the request to the writer, writes, and takes the request back.
int32_t write_guarded(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len) {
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
    while ((sent = ::sendmsg(writer.send, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // Nothing queued (a handle that is no descriptor, no room): the child
    // makes the write, and gives the answer for a bad handle.
    if (sent < 0) return not_written;
    const int32_t written = write_fully(handle, pos, buf, len);
    // Taken back whole, its descriptor dropped unreceived.
    while (::recv(writer.queue, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) < 0 && errno == EINTR) {
    }
    return written;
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
    if (len <= request_capacity && writer_ready()) {
        const int32_t written = write_guarded(handle, pos, buf, len);
        if (written != not_written) return written;
    }
    return write_by_child(handle, pos, buf, len);
}

pid_t page_writer_pid() { return writer.owner == ::getpid() ? writer.pid : 0; }

}  // namespace platform::posix
