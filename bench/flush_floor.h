// bench/flush_floor.h - the floor of a durable add: what any add to the
// USERS set must do to be durable, done bare. The set is two files (data
// and index), the record goes at the data file's end (so that file grows
// with every add: its size is metadata the flush must make durable too),
// the data header is rewritten, a leaf of each of the two indexes and the
// index header are rewritten in place, and then both files are flushed
// with their flushes overlapping (fdatasync of one on a helper thread while
// this thread flushes the other), as the engine's flush does. Nothing is
// read, searched or locked.
//
// The floor writes files of its own beside the others, never the engine's.
#pragma once
#include <cstdint>
#include <string>

namespace bench {

struct flush_floor_state;

struct flush_floor {
    int data_fd = -1;
    int index_fd = -1;
    int64_t data_end = 0;  // where the next record goes
    int32_t record_length = 0;
    int32_t node_size = 0;
    int64_t index_nodes = 0;
    uint64_t draws = 0;
    flush_floor_state* helper = nullptr;  // the thread that flushes the index file
};

// Creates the two files in dir, the data file already holding records
// records (so that the file is as large as the engine's), the index file
// nodes nodes. false with a message on stderr on failure.
[[nodiscard]] bool flush_floor_open(flush_floor& f, const std::string& dir, int64_t records,
                                    int32_t record_length, int32_t node_size, int64_t nodes);
void flush_floor_close(flush_floor& f);
// One durable add's worth of writes and the two overlapped flushes.
[[nodiscard]] bool flush_floor_add(flush_floor& f);

}  // namespace bench
