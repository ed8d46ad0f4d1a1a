// tests/fuzz/caller_log_fuzz.cpp - the caller-log writer with any number,
// engine file number, node and text. Whatever they are, exactly one record
// of 73 bytes is appended, and its fixed bytes stay where they belong.
//
// Input: number (2 bytes), isam_error_file (2 bytes), node (2 bytes), then
// the text (it ends at its first NUL).
#include <cstdio>
#include <string>

#include "door/caller_log.h"
#include "isam/state.h"
#include "session/door_info.h"
#include "session/state.h"
#include "tests/fuzz/support.h"

namespace {

// The NUL that ends a field must come within its span.
bool ends_within(const std::string& r, size_t from, size_t to) {
    for (size_t i = from; i <= to; ++i)
        if (r[i] == '\0') return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fresh_machine();
    fuzz::reader in{data, size};
    const int16_t number = int16_t(in.u16());
    const int16_t file = int16_t(in.u16());
    const int16_t node = int16_t(in.u16());
    std::span<const uint8_t> rest = in.rest();
    std::string text(rest.begin(), rest.end());

    session::reset();
    session::set_text(session::door_info.main_dir, ".");
    session::door_info.node = node;
    isam::record_layer.isam_error_file = file;
    char name[32];
    std::snprintf(name, sizeof name, "CALLER%d", int(node));
    fuzz::remove_file(name);

    door::log_event(number, text.c_str());
    door::log_event(number, text.c_str());
    const std::string log = fuzz::read_file(name);
    fuzz::remove_file(name);
    isam::record_layer.isam_error_file = 0;

    fuzz::require(log.size() == 2 * size_t(door::caller_log_record_size),
                  "each event appends one 73-byte record");
    fuzz::require(log.substr(0, 73) == log.substr(73), "the same event gives the same record");
    fuzz::require(log[0] == '\0' && log[15] == '\0' && log[19] == '\0' && log[27] == '\0' &&
                      log[71] == '\r' && log[72] == '\n',
                  "the fixed bytes of the record");
    fuzz::require(log[10] >= '0' && log[10] <= '2' && log[12] == ':' &&
                      log.compare(17, 2, "DR") * log.compare(17, 2, "ER") == 0,
                  "time and kind in their places");
    fuzz::require(ends_within(log, 22, 27) && ends_within(log, 31, 38) && ends_within(log, 39, 70),
                  "number, file number and text each end within their span");
    return 0;
}
