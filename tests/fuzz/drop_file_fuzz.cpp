// tests/fuzz/drop_file_fuzz.cpp - DOOR.SYS as the BBS might write it, or
// anything else under that name: the reader must fill door_info without
// reading or writing out of bounds, whatever the lines hold.
#include "session/door_info.h"
#include "session/drop_file.h"
#include "session/state.h"
#include "tests/fuzz/support.h"

namespace {

// The whole array is scanned, so a NUL in any position will do: with M = 4, "abc" and its NUL
// pass, while four non-zero characters fail.
template <size_t M>
bool terminated(const std::array<char, M>& field) {
    for (char c : field)
        if (c == '\0') return true;
    return false;
}

// Takes the full 16-bit value, so a raw character such as 'Y' (89) or a -1 counts as broken.
bool flag(int16_t v) { return v == 0 || v == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fresh_machine();
    session::reset();
    // Set after the reset, so that the reset cannot undo it, and before the read, which looks for
    // DOOR.SYS.
    session::set_text(session::door_info.drop_dir, ".");
    fuzz::write_file("DOOR.SYS", std::span<const uint8_t>(data, size));

    // Contents never excuse a failure: even an empty or garbled file must give 0.
    fuzz::require(session::read_drop_file() == 0, "a DOOR.SYS that exists is read");
    const session::session_info& d = session::door_info;
    fuzz::require(terminated(d.user_name) && terminated(d.first_name) &&
                      terminated(d.last_name) && terminated(d.city) &&
                      terminated(d.home_phone) && terminated(d.business_phone) &&
                      terminated(d.password) && terminated(d.last_call_date) &&
                      terminated(d.expiration_date) && terminated(d.birth_date) &&
                      terminated(d.main_dir) && terminated(d.gen_dir) &&
                      terminated(d.sysop_name) && terminated(d.alias) &&
                      terminated(d.event_time) && terminated(d.new_files_date),
                  "every text field keeps its terminator");
    fuzz::require(flag(d.local_mode) && flag(d.ansi) && flag(d.screen_on) &&
                      flag(d.printer_on) && flag(d.page_bell) && flag(d.caller_alarm) &&
                      flag(d.expert),
                  "flags are 0 or 1");
    // An implication: with local_mode 0 any port passes; with local_mode 1, com_port 2 fails.
    fuzz::require(d.local_mode == 0 || d.com_port == 0, "local mode names no port");
    return 0;
}
