// bench/flush_floor.cpp - the floor of a durable add. This is a measuring
// tool, so it talks to the system directly: the floor is exactly the calls
// made.
#include "bench/flush_floor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <semaphore>
#include <thread>
#include <vector>

#include "bench/workload.h"

namespace bench {

// The helper thread: flushes the index file each time it is asked.
struct flush_floor_state {
    std::binary_semaphore start{0};
    std::binary_semaphore done{0};
    int fd = -1;
    bool stop = false;
    int result = 0;
    std::thread thread;
};

namespace {

constexpr int32_t header_bytes = 64;
constexpr int32_t index_headers = 3 * header_bytes;  // the host and its two members

bool write_fully(int fd, const uint8_t* buf, int64_t len, int64_t pos) {
    return ::pwrite(fd, buf, size_t(len), off_t(pos)) == ssize_t(len);
}

void flusher(flush_floor_state* s) {
    for (;;) {
        s->start.acquire();
        if (s->stop) return;
        s->result = ::fdatasync(s->fd);
        s->done.release();
    }
}

}  // namespace

bool flush_floor_open(flush_floor& f, const std::string& dir, int64_t records, int32_t record_length,
                      int32_t node_size, int64_t nodes) {
    const std::string data = dir + "/floor.dat";
    const std::string index = dir + "/floor.idx";
    f.data_fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    f.index_fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f.data_fd < 0 || f.index_fd < 0) {
        std::fprintf(stderr, "floor: cannot create %s or %s\n", data.c_str(), index.c_str());
        return false;
    }
    f.record_length = record_length;
    f.node_size = node_size;
    // Filled with written bytes (not holes), then made durable once.
    std::vector<uint8_t> block(size_t(1) << 20, 0x5A);
    const int64_t data_bytes = header_bytes + records * record_length;
    const int64_t index_bytes = int64_t(node_size) * (nodes + 1);
    for (auto [fd, bytes] : {std::pair{f.data_fd, data_bytes}, std::pair{f.index_fd, index_bytes}})
        for (int64_t at = 0; at < bytes; at += int64_t(block.size()))
            if (!write_fully(fd, block.data(), std::min<int64_t>(int64_t(block.size()), bytes - at), at))
                return false;
    if (::fsync(f.data_fd) != 0 || ::fsync(f.index_fd) != 0) return false;
    f.data_end = data_bytes;
    f.index_nodes = nodes;
    f.helper = new flush_floor_state;
    f.helper->fd = f.index_fd;
    f.helper->thread = std::thread(flusher, f.helper);
    return true;
}

void flush_floor_close(flush_floor& f) {
    if (f.helper != nullptr) {
        f.helper->stop = true;
        f.helper->start.release();
        f.helper->thread.join();
        delete f.helper;
        f.helper = nullptr;
    }
    if (f.data_fd >= 0) ::close(f.data_fd);
    if (f.index_fd >= 0) ::close(f.index_fd);
    f.data_fd = f.index_fd = -1;
}

bool flush_floor_add(flush_floor& f) {
    uint8_t rec[4096];
    uint8_t node[8192];
    for (int32_t i = 0; i < f.record_length; ++i) rec[i] = uint8_t(f.draws + uint64_t(i));
    for (int32_t i = 0; i < f.node_size; ++i) node[i] = uint8_t(f.draws * 3 + uint64_t(i));
    bool ok = write_fully(f.data_fd, rec, f.record_length, f.data_end);
    ok &= write_fully(f.data_fd, rec, header_bytes, 0);
    f.data_end += f.record_length;
    for (int leaf = 0; leaf < 2; ++leaf) {
        const int64_t at = 1 + int64_t(mix(++f.draws) % uint64_t(f.index_nodes));
        ok &= write_fully(f.index_fd, node, f.node_size, at * f.node_size);
    }
    ok &= write_fully(f.index_fd, node, index_headers, 0);
    f.helper->start.release();
    ok &= ::fdatasync(f.data_fd) == 0;
    f.helper->done.acquire();
    return ok && f.helper->result == 0;
}

}  // namespace bench
