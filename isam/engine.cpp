// isam/engine.cpp - init_isam and stop_isam: the node buffer pool, then the
// control blocks and the file tables; stopping closes every file set and
// frees them in the other order.
#include "isam/engine.h"

#include "btree/node.h"
#include "btree/pool.h"
#include "isam/state.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"

namespace isam {

namespace {

// Steps 5 to 9 of initialisation; a failure answers its number and leaves
// nothing allocated.
int16_t set_up_engine(int16_t buffer_count, int16_t file_count, int16_t node_sectors) {
    if (int16_t rc = check_engine_arguments(buffer_count, file_count, node_sectors)) return rc;
    const uint16_t node_size = uint16_t(node_sectors * sector_bytes);
    const int16_t pool = buffer_count > min_node_buffers ? buffer_count : min_node_buffers;
    if (btree::make_buffer_pool(pool, int16_t(node_size)) != 0) return err::out_of_memory;
    if (int16_t rc = make_file_tables(pool, file_count, node_sectors)) {
        btree::free_buffer_pool();
        return rc;
    }
    engine.release_index = btree::give_back_buffers;
    return 0;
}

}  // namespace

int16_t init_isam(int16_t buffer_count, int16_t file_count, int16_t node_sectors) {
    if (file_count > max_blocks) return report(isam_failure(err::file_count_over_20, 0));
    if (file_count > max_file_count) return report(isam_failure(err::file_count_over_17, 0));
    if (int16_t rc = set_up_engine(buffer_count, file_count, node_sectors))
        return report(file_failure(rc, 0));
    reset_record_layer();
    file_error = 0;
    return 0;
}

void free_engine() {
    if (!engine.initialised) return;
    btree::free_buffer_pool();
    free_file_tables();
}

int16_t stop_isam() {
    if (!engine.initialised) {
        file_error = 0;
        return 0;
    }
    // Give back every record lock still held before the files go.
    for (lock_entry& e : record_layer.lock_table) {
        if (e.file >= 0 && e.file < engine.block_count)
            release_record_lock(engine.files[e.file], e.position);
        e = lock_entry{};
    }
    record_layer.lock_mode = 0;
    // The first close that fails is the answer; every file is closed.
    isam_status kept{};
    for (int16_t n = 0; n < engine.block_count && n < max_blocks; ++n) {
        if (!record_layer.set_marker[size_t(n)]) continue;
        record_layer.set_marker[size_t(n)] = false;
        const int16_t rc = close_file(n);
        if (rc != 0 && kept.status == 0) kept = file_failure(rc, n);
    }
    free_engine();
    if (kept.status != 0) return report(kept);
    isam_error = 0;
    file_error = 0;
    return 0;
}

}  // namespace isam
