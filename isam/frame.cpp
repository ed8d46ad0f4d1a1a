// isam/frame.cpp - the engine state, initialisation, the error setters and
// the fatal stop.
#include "isam/frame.h"

#include <new>
#include <cstdio>
#include <string_view>

#include "btree/pool.h"
#include "platform/process.h"

namespace isam {

engine_state engine;
// Read only while the pool is being sized, so a change after init_isam has no effect until the
// engine is freed and started again.
int16_t min_node_buffers = default_min_node_buffers;

void default_fatal_log(int16_t, const char*) {}

[[noreturn]] void default_fatal_exit() {
    platform::process->exit(1);
}

fatal_hooks fatal_stop{default_fatal_log, default_fatal_exit};

namespace {

// node_size is kept in 16 bits and node offsets in signed 16 bits.
constexpr int16_t max_node_sectors = 255;

// Steps 5 to 9 of initialisation; a failure leaves its number in
// file_error and nothing allocated.
int16_t set_up_engine(int16_t buffer_count, int16_t file_count, int16_t node_sectors) {
    file_error = 0;
    // Three control blocks more than files: 7 files give 10 blocks. A file_count of -3 still
    // passes with 0 blocks; -4 is refused.
    const int16_t blocks = int16_t(file_count + 3);
    if (buffer_count < 3 || node_sectors < 1 || node_sectors > max_node_sectors || blocks < 0)
        return set_file_error(err::bad_init_arguments);
    if (engine.initialised) return set_file_error(err::already_initialised);

    // Four sectors make a 512-byte node, so 255 sectors make 32640 bytes, which still fits the
    // signed 16 bits passed to the pool; 256 would not.
    const uint16_t node_size = uint16_t(node_sectors * sector_bytes);
    const int16_t pool = buffer_count > min_node_buffers ? buffer_count : min_node_buffers;
    if (btree::make_buffer_pool(pool, int16_t(node_size)) != 0)
        return set_file_error(err::out_of_memory);
    // At least one element is allocated even for 0 blocks, and the parentheses value-initialise
    // each one.
    file_control* table = new (std::nothrow) file_control[blocks > 0 ? blocks : 1]();
    if (table == nullptr) {
        btree::free_buffer_pool();
        return set_file_error(err::out_of_memory);
    }

    // Keep the error variables: init_isam has just cleared isam_error.
    const int16_t fe = file_error, ie = isam_error, ief = isam_error_file;
    // Resets every field, so it has to come before the assignments below; the table waits in a
    // local until then.
    engine = engine_state{};
    file_error = fe;
    isam_error = ie;
    isam_error_file = ief;

    engine.files = table;
    engine.block_count = blocks;
    engine.file_count = file_count;
    engine.buffer_count = pool;
    engine.node_sectors = node_sectors;
    engine.node_size = node_size;
    for (int16_t n = 0; n < blocks; ++n) engine.files[n].file_number = n;
    // Set last, once the pool and table exist: a second init_isam is refused by this flag, and
    // free_engine does nothing without it.
    engine.initialised = true;
    return 0;
}

}  // namespace

int16_t init_isam(int16_t buffer_count, int16_t file_count, int16_t node_sectors) {
    isam_error = 0;
    if (file_count > max_blocks) return set_isam_error(err::file_count_over_20, 0);
    // 17 files already need 20 control blocks, so 18 to 20 get this error and larger counts the
    // one above.
    if (file_count > max_file_count) return set_isam_error(err::file_count_over_17, 0);
    if (set_up_engine(buffer_count, file_count, node_sectors) != 0)
        return set_isam_error(file_error, 0);
    return 0;
}

void free_engine() {
    if (!engine.initialised) return;
    btree::free_buffer_pool();
    delete[] engine.files;
    engine.files = nullptr;
    engine.block_count = 0;
    engine.buffer_count = 0;
    engine.initialised = false;
}

int16_t set_file_error(int16_t code) {
    file_error = code;
    return code;
}

int16_t set_isam_error(int16_t code, int16_t file) {
    isam_error = code;
    isam_error_file = file;
    return code;
}

void fatal_error(int16_t code) {
    // A fixed buffer: the fatal stop must not depend on the heap.
    char text[64];
    int len = std::snprintf(text, sizeof text, "\nqeltra fatal error #%d.\n", int(code));
    // The longest text, for -32768, is 29 characters; with 14 bells it is 43 of the 64. The first
    // bell overwrites the terminating null, so the length is passed on explicitly.
    for (int i = 0; i < 14; ++i) text[len++] = '\a';
    platform::process->write_stdout(std::string_view(text, size_t(len)));
    if (fatal_stop.log != nullptr) fatal_stop.log(code, "Fatal");
    if (fatal_stop.exit != nullptr) fatal_stop.exit();
    // Reached when the exit hook is null or returns, so the process still ends.
    default_fatal_exit();
}

}  // namespace isam
