// bench/syscall_floor.cpp - the floor's reads. This is a measuring tool, so
// it talks to the system directly: the floor is exactly the calls made.
#include "bench/syscall_floor.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "bench/workload.h"
#include "pager/bytes.h"
#include "pager/node_layout.h"

namespace bench {

namespace {

// Issues the bare reads that a lookup by name costs on the engine's own files: the index headers,
// one node per tree level and one record. floor_open takes the geometry from the file headers,
// measures the tree's depth and draws all positions in advance, so floor_find does little besides
// pread. The bytes read there are never interpreted. f.next carries the place in the drawn
// positions from one find to the next.
constexpr size_t drawn_positions = 4096;   // a power of two
constexpr int32_t header_bytes = 64;

// A short read, as at the end of the file, counts as failure.
bool read_fully(int fd, uint8_t* buf, int32_t len, int64_t pos) {
    return ::pread(fd, buf, size_t(len), off_t(pos)) == ssize_t(len);
}

}  // namespace

bool floor_open(syscall_floor& f, const std::string& index_path, const std::string& data_path) {
    f.index_fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
    f.data_fd = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.index_fd < 0 || f.data_fd < 0) {
        std::fprintf(stderr, "floor: cannot open %s or %s\n", index_path.c_str(), data_path.c_str());
        return false;
    }
    std::array<uint8_t, 64> ih{}, dh{};
    if (!read_fully(f.index_fd, ih.data(), header_bytes, 0) ||
        !read_fully(f.data_fd, dh.data(), header_bytes, 0))
        return false;
    f.node_size = isam::get_u16(ih.data() + 2);
    const int16_t members = isam::get_i16(ih.data() + 60);
    const int32_t index_end = isam::get_i32(ih.data() + 28);
    const int32_t root = isam::get_i32(ih.data() + 40);
    f.header_span = header_bytes * (members + 1);
    f.record_length = isam::get_u16(dh.data() + 4);
    const int32_t data_end = isam::get_i32(dh.data() + 28);
    // The upper limits match floor_find's fixed buffers: 8192 bytes for a node, 4096 for a record,
    // and 64 * (31 + 1) = 2048 for the headers.
    if (f.node_size <= isam::node_header_size || f.node_size > 8192 || f.record_length <= 0 ||
        f.record_length > 4096 || members < 0 || members > 31 || root == 0)
        return false;

    // Depth: down the leftmost path; every level of a B-link tree is
    // equally deep.
    std::vector<uint8_t> node(size_t(f.node_size));
    int32_t at = root;
    f.depth = 0;
    for (;;) {
        if (!read_fully(f.index_fd, node.data(), f.node_size, at)) return false;
        ++f.depth;
        if (node[12] != 0) break;
        // Entry 1 of an inner node starts with its child's position.
        at = isam::get_i32(node.data() + isam::node_header_size);
        // A zero child or a thirteenth level that is still not a leaf ends the walk, so a damaged
        // file cannot loop forever.
        if (at == 0 || f.depth > 12) return false;
    }

    // Nodes start at the first multiple of node_size that clears the headers: with 512-byte nodes
    // and a 576-byte span, at 1024.
    int32_t first_node = f.node_size;
    while (first_node < f.header_span) first_node += f.node_size;
    // index_end is the offset of the last byte, hence the + 1: an end of 10239 with nodes from
    // 1024 gives 9216 / 512 = 18 nodes.
    const int64_t node_count = (int64_t(index_end) + 1 - first_node) / f.node_size;
    int32_t first_record = f.record_length;
    while (first_record < 128) first_record += f.record_length;
    const int64_t record_count = (int64_t(data_end) + 1 - first_record) / f.record_length;
    if (node_count <= 0 || record_count <= 0) return false;
    f.nodes.resize(drawn_positions);
    f.records.resize(drawn_positions);
    for (size_t k = 0; k < drawn_positions; ++k) {
        f.nodes[k] = first_node + int64_t(mix(k) % uint64_t(node_count)) * f.node_size;
        // Offsetting k feeds mix different inputs from those used for the nodes.
        f.records[k] = first_record + int64_t(mix(k + drawn_positions) % uint64_t(record_count)) *
                                          f.record_length;
    }
    f.next = 0;
    return true;
}

void floor_close(syscall_floor& f) {
    if (f.index_fd >= 0) ::close(f.index_fd);
    if (f.data_fd >= 0) ::close(f.data_fd);
    // Setting -1 makes a second close harmless.
    f.index_fd = f.data_fd = -1;
}

bool floor_find(syscall_floor& f) {
    std::array<uint8_t, 64 * 32> headers;
    std::array<uint8_t, 8192> node;
    std::array<uint8_t, 4096> rec;
    bool ok = read_fully(f.index_fd, headers.data(), f.header_span, 0);
    for (int16_t level = 0; level < f.depth; ++level) {
        // Using &= rather than && issues every read even after one has failed.
        ok &= read_fully(f.index_fd, node.data(), f.node_size, f.nodes[f.next]);
        f.next = (f.next + 1) & (drawn_positions - 1);
    }
    // The record takes the slot after the last node without advancing: at depth 3 from slot 0,
    // nodes use 0 to 2, the record 3, and the next find starts at 3.
    ok &= read_fully(f.data_fd, rec.data(), f.record_length, f.records[f.next]);
    return ok;
}

}  // namespace bench
