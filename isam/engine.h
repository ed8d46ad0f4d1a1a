// isam/engine.h - starting and stopping the storage engine: the index
// layer's node buffer pool first, then the control blocks and tables, and
// on the way out the other order.
#pragma once
#include <cstdint>

namespace isam {

// Sizes every table; called once before any other engine operation. The
// door calls init_isam(6, 7, 4): 6 node buffers (at least min_node_buffers
// are made), 10 control blocks, 512-byte nodes. Returns 0 or the ISAM error
// (also in isam_error): 104 file_count over 20, 182 over 17, 11 bad
// arguments, 125 already initialised, 10 out of memory. isam_error_file is
// 0 after every refusal.
[[nodiscard]] int16_t init_isam(int16_t buffer_count, int16_t file_count, int16_t node_sectors);

// Closes every file set and frees the engine's memory.
int16_t stop_isam();

// Frees the engine's memory without closing anything (used by stop_isam).
void free_engine();

}  // namespace isam
