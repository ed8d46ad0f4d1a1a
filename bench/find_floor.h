// bench/find_floor.h - the floor of a coherent shared find: the flock pairs
// and copies that a find through user_index cannot do without when other
// processes may write the files between two finds, done bare on the real
// files, for the tree the engine built (bench/README.md, "The floor of a
// shared find", gives the argument).
//
// Beside us write the DOS side, which takes a blocking flock LOCK_EX around
// each of its transfers of a file, and other engine processes, which write
// under the file's flock LOCK_EX as well. What a find must still do:
//   - copy the index's headers (the root moves when it splits) and the
//     leaf that holds the key; the inner nodes above it may come from the
//     node pool, unread (nodes are never freed and splits move right);
//   - copy the record, under the data file's flock LOCK_SH: its answer is
//     the record, whose bytes beyond the key carry no check, so a torn
//     image of it would be handed to the caller unnoticed.
// The two floors differ in the index:
//   floor_find            no flock on the index: a torn header or leaf is
//                         caught by the node's checks, by the key not being
//                         found, or by the record not carrying the key, and
//                         each of these sends the find to the careful,
//                         locked pass (1 flock pair, 3 copies);
//   floor_find_one_hold   the index's flock LOCK_SH held once around both of
//                         its copies (2 flock pairs, 3 copies).
// Nothing is searched, decoded or compared. The copies come out of
// read-only MAP_SHARED mappings of the benchmark's own, as the engine's do,
// from leaves of user_index and records drawn at random beforehand, so the
// pages touched are as warm as the engine's; the flocks are taken on
// descriptors of the benchmark's own, as another process's would be.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct find_floor {
    int index_fd = -1;
    int data_fd = -1;
    const uint8_t* index_map = nullptr;
    const uint8_t* data_map = nullptr;
    size_t index_bytes = 0, data_bytes = 0;  // the lengths mapped
    int32_t header_span = 0;                 // bytes of the index file's headers
    int32_t node_size = 0;
    int16_t depth = 0;   // levels of user_index, the leaf level included
    int64_t leaves = 0;  // leaves of user_index
    int32_t record_length = 0;
    std::vector<int64_t> leaf_at;    // drawn leaf positions
    std::vector<int64_t> record_at;  // drawn record positions
    size_t next = 0;
    // Where the copies go (outside the floor's frame, so none is elided).
    std::vector<uint8_t> headers, leaf, record;
};

// Opens and maps the two files, measures the depth of user_index (the
// host index, member 0) and lists its leaves. false with a message on
// stderr when the files cannot be read or do not look like an index and its
// data file.
[[nodiscard]] bool floor_open(find_floor& f, const std::string& index_path,
                              const std::string& data_path);
void floor_close(find_floor& f);
// One find's worth of flocks and copies; false when a flock failed.
[[nodiscard]] bool floor_find(find_floor& f);
[[nodiscard]] bool floor_find_one_hold(find_floor& f);

}  // namespace bench
