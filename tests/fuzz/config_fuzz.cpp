// tests/fuzz/config_fuzz.cpp - ZINTRA.CNF with anything in it: both reads
// (the session's three lines, then the door's eleven settings) must finish
// without a fault and keep every setting within its field.
#include "door/config.h"
#include "door/main_flow.h"
#include "session/door_info.h"
#include "session/state.h"
#include "tests/fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fresh_machine();
    session::reset();
    door::reset();
    fuzz::write_file("ZINTRA.CNF", std::span<const uint8_t>(data, size));

    door::read_config("ZINTRA.CNF");
    const session::session_info& d = session::door_info;
    fuzz::require(d.pcboard == 0 || d.pcboard == 1, "the PCBoard flag is 0 or 1");
    fuzz::require(d.drop_dir.back() == '\0' && d.bbs_name.back() == '\0',
                  "the session's texts keep their terminator");
    door::read_settings();
    fuzz::require(door::config.dial_prefix.size() <= door::dial_prefix_max,
                  "the dial prefix is cut to its field");
    fuzz::require(door::config.source.text.empty() && door::config.source.pos == 0,
                  "the file is closed after the settings");
    return 0;
}
