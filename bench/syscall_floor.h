// bench/syscall_floor.h - the floor of a shared find: the bare reads that
// any find through user_index must make when another process may have
// changed the files since the last one, for the tree's actual depth. One
// read of the index file's headers (root position; the host and member
// headers lie side by side, so one transfer), one node read per level,
// one record read. Nothing is decoded or compared.
//
// These are plain system calls on descriptors of the benchmark's own, at
// positions drawn beforehand from the files' node and record areas, so the
// pages touched are as warm as the engine's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct syscall_floor {
    int index_fd = -1;
    int data_fd = -1;
    int32_t header_span = 0;      // bytes of the index file's headers
    int32_t node_size = 0;
    int16_t depth = 0;            // levels of user_index, the leaf level included
    int32_t record_length = 0;
    std::vector<int64_t> nodes;   // drawn node positions
    std::vector<int64_t> records; // drawn record positions
    size_t next = 0;
};

// Opens the two files and measures the depth of user_index (member 0).
// false with a message on stderr when the files cannot be read.
[[nodiscard]] bool floor_open(syscall_floor& f, const std::string& index_path,
                              const std::string& data_path);
void floor_close(syscall_floor& f);
// One find's worth of reads; false when a read came up short.
[[nodiscard]] bool floor_find(syscall_floor& f);

}  // namespace bench
