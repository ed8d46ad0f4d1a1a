// bench/find_floor.cpp - the floor's flocks and copies. This is a measuring
// tool, so it talks to the system directly: the floor is exactly the calls
// made and the bytes copied.
#include "bench/find_floor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/workload.h"
#include "pager/bytes.h"
#include "pager/node_layout.h"

namespace bench {

namespace {

constexpr size_t drawn_positions = 4096;  // a power of two
constexpr int32_t header_bytes = 64;
// Node header fields (the layout is btree/node.h's).
constexpr int32_t leaf_flag_at = 12;
constexpr int32_t member_at = 13;

const uint8_t* map_file(int fd, size_t& bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
    bytes = size_t(st.st_size);
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
}

bool hold(int fd, int how) {
    while (::flock(fd, how) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool fail(const char* why, const std::string& path) {
    std::fprintf(stderr, "floor: %s: %s\n", path.c_str(), why);
    return false;
}

}  // namespace

bool floor_open(find_floor& f, const std::string& index_path, const std::string& data_path) {
    f.index_fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
    f.data_fd = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.index_fd < 0) return fail("cannot open", index_path);
    if (f.data_fd < 0) return fail("cannot open", data_path);
    f.index_map = map_file(f.index_fd, f.index_bytes);
    f.data_map = map_file(f.data_fd, f.data_bytes);
    if (f.index_map == nullptr || f.index_bytes < size_t(header_bytes))
        return fail("cannot map", index_path);
    if (f.data_map == nullptr || f.data_bytes < size_t(header_bytes))
        return fail("cannot map", data_path);

    const uint8_t* ih = f.index_map;
    f.node_size = isam::get_u16(ih + 2);
    const int16_t members = isam::get_i16(ih + 60);
    const int32_t root = isam::get_i32(ih + 40);
    f.header_span = header_bytes * (members + 1);
    f.record_length = isam::get_u16(f.data_map + 4);
    if (f.node_size <= isam::node_header_size || f.node_size > 8192 || members < 0 || members > 31 ||
        size_t(f.header_span) > f.index_bytes || root <= 0)
        return fail("not an index this floor knows", index_path);
    if (f.record_length <= 0 || f.record_length > 4096)
        return fail("not a data file this floor knows", data_path);
    const auto node = [&f](int64_t at) -> const uint8_t* {
        if (at <= 0 || size_t(at) + size_t(f.node_size) > f.index_bytes) return nullptr;
        return f.index_map + at;
    };

    // Down the leftmost path to the leaf level (every leaf of a B-link tree
    // is equally deep), then along the leaves by their right links.
    const uint8_t* n = node(root);
    f.depth = 0;
    while (n != nullptr && n[leaf_flag_at] == 0 && f.depth < 16) {
        ++f.depth;
        // Entry 1 of an inner node starts with its child's position.
        n = node(isam::get_i32(n + isam::node_header_size));
    }
    if (n == nullptr || n[leaf_flag_at] != 1) return fail("no leaf below the root", index_path);
    ++f.depth;
    std::vector<int64_t> leaves;
    const int64_t most = int64_t(f.index_bytes) / f.node_size;
    for (int64_t at = n - f.index_map; at != 0 && int64_t(leaves.size()) < most;) {
        const uint8_t* leaf = node(at);
        if (leaf == nullptr || leaf[leaf_flag_at] != 1 || leaf[member_at] != 0)
            return fail("a broken leaf chain", index_path);
        leaves.push_back(at);
        at = isam::get_i32(leaf);
    }
    f.leaves = int64_t(leaves.size());

    int32_t first_record = f.record_length;
    while (first_record < 128) first_record += f.record_length;
    // Records up to the end the data file's header gives (beyond it lies
    // space the file was extended by, never written).
    const int64_t data_end = std::min<int64_t>(int64_t(isam::get_i32(f.data_map + 28)) + 1,
                                               int64_t(f.data_bytes));
    const int64_t record_count = (data_end - first_record) / f.record_length;
    if (record_count <= 0) return fail("no records", data_path);
    f.leaf_at.resize(drawn_positions);
    f.record_at.resize(drawn_positions);
    for (size_t k = 0; k < drawn_positions; ++k) {
        f.leaf_at[k] = leaves[mix(k) % leaves.size()];
        f.record_at[k] = first_record +
                         int64_t(mix(k + drawn_positions) % uint64_t(record_count)) * f.record_length;
    }
    f.headers.resize(size_t(f.header_span));
    f.leaf.resize(size_t(f.node_size));
    f.record.resize(size_t(f.record_length));
    f.next = 0;
    return true;
}

void floor_close(find_floor& f) {
    if (f.index_map != nullptr) ::munmap(const_cast<uint8_t*>(f.index_map), f.index_bytes);
    if (f.data_map != nullptr) ::munmap(const_cast<uint8_t*>(f.data_map), f.data_bytes);
    if (f.index_fd >= 0) ::close(f.index_fd);
    if (f.data_fd >= 0) ::close(f.data_fd);
    f = find_floor{};
}

namespace {

void copy_index(find_floor& f) {
    std::memcpy(f.headers.data(), f.index_map, f.headers.size());
    std::memcpy(f.leaf.data(), f.index_map + f.leaf_at[f.next], f.leaf.size());
}

bool copy_record(find_floor& f) {
    if (!hold(f.data_fd, LOCK_SH)) return false;
    std::memcpy(f.record.data(), f.data_map + f.record_at[f.next], f.record.size());
    const bool ok = hold(f.data_fd, LOCK_UN);
    f.next = (f.next + 1) & (drawn_positions - 1);
    return ok;
}

}  // namespace

bool floor_find(find_floor& f) {
    copy_index(f);
    return copy_record(f);
}

bool floor_find_one_hold(find_floor& f) {
    if (!hold(f.index_fd, LOCK_SH)) return false;
    copy_index(f);
    if (!hold(f.index_fd, LOCK_UN)) return false;
    return copy_record(f);
}

}  // namespace bench
