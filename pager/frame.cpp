// pager/frame.cpp - the engine state, its control blocks, the damage record
// and the fatal stop.
#include "pager/frame.h"

#include <new>
#include <cstdio>
#include <string_view>

#include "pager/file_io.h"
#include "platform/files.h"
#include "platform/process.h"

namespace isam {

engine_state engine;

void default_fatal_log(int16_t, const char*) {}

[[noreturn]] void default_fatal_exit() { platform::exit_process(1); }

namespace {

// node_size is kept in 16 bits and node offsets in signed 16 bits.
constexpr int16_t max_node_sectors = 255;

// The mappings still held by the blocks (closing a file gives its mapping
// up; these are the blocks of a table dropped with files open).
void unmap_all() {
    for (int16_t n = 0; engine.files != nullptr && n < engine.block_count; ++n) {
        file_control& fc = engine.files[n];
        if (fc.map_base != nullptr && platform::files != nullptr && platform::files->unmap != nullptr)
            platform::files->unmap(fc.map_base, fc.map_length);
        fc.map_base = nullptr;
        fc.map_length = 0;
    }
}

}  // namespace

int16_t check_engine_arguments(int16_t buffer_count, int16_t file_count, int16_t node_sectors) {
    const int16_t blocks = int16_t(file_count + 3);
    if (buffer_count < 3 || node_sectors < 1 || node_sectors > max_node_sectors || blocks < 0)
        return err::bad_init_arguments;
    if (engine.initialised) return err::already_initialised;
    return 0;
}

int16_t make_file_tables(int16_t buffer_count, int16_t file_count, int16_t node_sectors) {
    const int16_t blocks = int16_t(file_count + 3);
    file_control* table = new (std::nothrow) file_control[blocks > 0 ? blocks : 1]();
    if (table == nullptr) return err::out_of_memory;

    // What the application set (the fatal stop, the pool's floor, the
    // mapping's switch) and the error variable stay; the tables start anew.
    engine.files = table;
    engine.block_count = blocks;
    engine.file_count = file_count;
    engine.buffer_count = buffer_count;
    engine.node_sectors = node_sectors;
    engine.node_size = uint16_t(node_sectors * sector_bytes);
    engine.use_counter = 0;
    engine.open_file_count = 0;
    engine.last_serial = 0;
    engine.damage = damage_record{};
    const platform::process_ops* proc = platform::process;
    const int64_t cache = proc != nullptr && proc->cache_bytes != nullptr ? proc->cache_bytes() : 0;
    engine.cache_bytes = cache > 0 ? cache : default_cache_bytes;
    for (int16_t n = 0; n < blocks; ++n) engine.files[n].file_number = n;
    engine.initialised = true;
    return 0;
}

void free_file_tables() {
    unmap_all();
    delete[] engine.files;
    engine.files = nullptr;
    engine.block_count = 0;
    engine.buffer_count = 0;
    engine.initialised = false;
}

void reset_engine() {
    unmap_all();
    delete[] engine.files;
    engine = engine_state{};
}

void fatal_error(int16_t code) {
    // The caller-log hook below may wait for the log's lock: no flock of an
    // engine file stays held meanwhile.
    end_all_holds();
    // A fixed buffer: the fatal stop must not depend on the heap.
    char text[64];
    if (fatal_stop.exit == nullptr) {
        const int len = std::snprintf(text, sizeof text,
                                      "storage engine: broken invariant %d, stopped\n", int(code));
        platform::process->write_stderr(std::string_view(text, size_t(len)));
        default_fatal_exit();
    }
    int len = std::snprintf(text, sizeof text, "\nqeltra fatal error #%d.\n", int(code));
    for (int i = 0; i < 14; ++i) text[len++] = '\a';
    platform::process->write_stdout(std::string_view(text, size_t(len)));
    if (fatal_stop.log != nullptr) fatal_stop.log(code, "Fatal");
    fatal_stop.exit();
    default_fatal_exit();
}

int16_t report_damage(int16_t check, int16_t file, int32_t node) {
    if (fatal_stop.exit != nullptr) fatal_error(check);
    engine.damage = damage_record{check, file, node};
    return err::index_damaged;
}

}  // namespace isam
