// tests/fuzz/engine_fuzz.cpp - the engine opening a file set whose data and
// index files are whatever the input holds, walking it (find, first, last,
// next, previous by position and through both indexes) and changing it
// (add, rewrite, delete) under the input's lock modes, then checking the
// index file with the validator and closing everything.
//
// A refusal with an error number is an answer; so is the engine's fatal
// stop on damaged files, which ends the run through the simulated exit
// (sim::exit_called, caught here). A crash, a hang, a sanitizer report or
// memory that grows from input to input is a fault.
//
// The input's layout is in tests/fuzz/engine_sets.h.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "btree/state.h"
#include "btree/validate.h"
#include "isam/engine.h"
#include "isam/file_set.h"
#include "isam/keys.h"
#include "isam/records.h"
#include "pager/data_file.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/fuzz/engine_sets.h"
#include "tests/fuzz/support.h"

namespace {

constexpr int32_t max_ops = 200;
constexpr int16_t lock_file = 0;

// Closes whatever handles the engine still holds and frees its memory,
// after a fatal stop left it in the middle of an operation.
void drop_engine() {
    if (isam::engine.initialised) {
        for (int16_t n = 0; n < isam::engine.block_count; ++n) {
            isam::file_control& fc = isam::engine.files[n];
            if (fc.handle >= 0) platform::files->close(fc.handle);
            fc.handle = -1;
        }
        isam::free_engine();
    }
    isam::reset_engine();
    btree::reset_tree();
}

struct run_state {
    bool users = false;
    int16_t data = -1;                       // the set's data file number
    int16_t record_length = 0;
    // Two record buffers: the one holding the current record as the last
    // successful find, step, add or rewrite left it (the old image a
    // rewrite and a delete are given), and the other, through which each
    // operation reads or writes. They hold exactly the definition's record
    // length, as the application's do, so that an overrun shows.
    std::array<std::vector<uint8_t>, 2> buffers;
    std::vector<uint8_t> spare;
    uint8_t* held = nullptr;

    uint8_t* free_buffer() { return buffers[0].data() == held ? buffers[1].data() : buffers[0].data(); }
    void took(int16_t rc, uint8_t* buf) {
        if (rc == 0) held = buf;
    }
    // The free buffer holding the current record, for a step that starts
    // from it and reads the next one into it.
    uint8_t* step_buffer() {
        uint8_t* b = free_buffer();
        if (held != nullptr) std::memcpy(b, held, size_t(record_length));
        return b;
    }
    int16_t pick_file(uint8_t b) const { return int16_t(data + b % 3); }
    int16_t pick_index(uint8_t b) const { return int16_t(data + 1 + b % 2); }

    // A record from its recipe into out.
    void record(fuzz::reader& in, uint8_t* out) {
        const uint8_t recipe = in.byte();
        if (recipe & 0x80) {
            std::span<const uint8_t> raw = in.take(size_t(record_length));
            std::memset(out, 0, size_t(record_length));
            if (!raw.empty()) std::memcpy(out, raw.data(), raw.size());
        } else {
            fuzz::build_record(users, recipe, in.byte(), out);
        }
    }
};

void run_ops(run_state& r, fuzz::reader& in) {
    using namespace isam;
    for (int32_t n = 0; n < max_ops && !in.empty(); ++n) {
        const uint8_t op = in.byte() % fuzz::op_count;
        switch (op) {
        case fuzz::op_find:
        case fuzz::op_find_ge:
        case fuzz::op_find_le: {
            const int16_t index = r.pick_index(in.byte());
            r.record(in, r.spare.data());
            std::array<uint8_t, max_key_length> key{};
            if (isam::build_key(index, r.spare.data(), key.data(), 0).value <= 0) break;
            uint8_t* buf = r.free_buffer();
            if (op == fuzz::op_find) r.took(find_record(index, key.data(), buf), buf);
            else if (op == fuzz::op_find_ge) r.took(find_ge_record(index, key.data(), buf), buf);
            else r.took(find_le_record(index, key.data(), buf), buf);
            break;
        }
        case fuzz::op_first: {
            uint8_t* buf = r.free_buffer();
            r.took(first_record(r.pick_file(in.byte()), buf), buf);
            break;
        }
        case fuzz::op_last: {
            uint8_t* buf = r.free_buffer();
            r.took(last_record(r.pick_file(in.byte()), buf), buf);
            break;
        }
        case fuzz::op_next: {
            uint8_t* buf = r.step_buffer();
            r.took(next_record(r.pick_file(in.byte()), buf), buf);
            break;
        }
        case fuzz::op_previous: {
            uint8_t* buf = r.step_buffer();
            r.took(prev_record(r.pick_file(in.byte()), buf), buf);
            break;
        }
        case fuzz::op_add: {
            uint8_t* buf = r.free_buffer();
            r.record(in, buf);
            r.took(add_record(r.data, buf), buf);
            break;
        }
        case fuzz::op_rewrite: {
            uint8_t* buf = r.free_buffer();
            r.record(in, buf);
            r.took(rewrite_record(r.data, r.held, buf), buf);
            break;
        }
        case fuzz::op_delete: (void)delete_record(r.data, r.held); break;
        case fuzz::op_reread: {
            uint8_t* buf = r.free_buffer();
            r.took(reread_record(r.data, buf), buf);
            break;
        }
        case fuzz::op_lock_mode:
            set_lock_mode(int16_t(in.byte() % 7));
            break;
        case fuzz::op_position:
            (void)current_record_position(r.data);
            break;
        case fuzz::op_counts:
            (void)count_records(r.data).value;
            (void)last_serial_number(r.data).value;
            break;
        default:
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fresh_machine();
    drop_engine();
    isam::fatal_stop = {isam::default_fatal_log, isam::default_fatal_exit};

    fuzz::reader in{data, size};
    const uint8_t flags = in.byte();
    const size_t data_length = in.u16();
    const size_t index_length = in.u16();
    fuzz::write_file("SET.DAT", in.take(data_length));
    fuzz::write_file("SET.IDX", in.take(index_length));

    run_state r;
    r.users = (flags & fuzz::flag_users) != 0;
    const int16_t mode =
        (flags & fuzz::flag_exclusive) ? 0 : int16_t(isam::mode_shared | isam::mode_permanent);
    isam::isam_file_def def = fuzz::fuzz_set(r.users, mode);
    def.file_name = "SET";
    r.record_length = def.record_length;
    for (std::vector<uint8_t>& b : r.buffers) b.assign(size_t(def.record_length), 0);
    r.spare.assign(size_t(def.record_length), 0);

    try {
        fuzz::require(isam::init_isam(6, 7, 4) == 0, "the engine starts");
        if (platform::files->file_missing("LOCK.DAT")) {
            fuzz::require(isam::create_data_file(lock_file, "LOCK.DAT", 16, 0, 0) == 0 &&
                              isam::close_file(lock_file) == 0,
                          "the lock file is made");
        }
        if (int16_t rc = isam::open_file(lock_file, "LOCK.DAT",
                                         isam::mode_shared | isam::mode_permanent)) {
            std::fprintf(stderr, "lock file: file error %d\n", int(rc));
            fuzz::broken("the lock file opens");
        }
        if (isam::open_file_set(def) == 0) {
            r.data = def.file_number_out;
            if (flags & fuzz::flag_locking) isam::set_lock_mode(isam::lock_exclusive);
            run_ops(r, in);
            btree::validate_report report;
            (void)btree::validate_index_file(int16_t(r.data + 1), report);
            isam::set_lock_mode(isam::lock_none);
            (void)isam::close_file_set(def);
        }
        // stop_isam closes the file sets; the lock file was opened alone.
        (void)isam::close_file(lock_file);
        (void)isam::stop_isam();
    } catch (const sim::exit_called&) {
        // The engine's fatal stop: an answer to damaged files.
    }
    drop_engine();
    return 0;
}
