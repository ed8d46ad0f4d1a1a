// tests/fuzz/show_file_fuzz.cpp - a display file of any bytes sent through
// show_file with paging, and keys pressed at the page stops, on the local
// console or with a caller on the simulated line.
//
// Input: page length (byte 0, modulo 40; 0 never stops), flags (byte 1: 1
// ANSI, 2 a caller on the line, 4 the file also as its "G" variant), the
// number of keys (byte 2, modulo 24) and one byte per key, then the file.
//
// Every wait ends: the keys run out, and a page stop without a key ends
// the run after the four minutes of silence (on the simulated clock), which
// the simulated exit turns into sim::exit_called. Chat, which waits for the
// sysop without a limit, gets the sysop's Esc as soon as it waits with no
// key left (a key typed ahead may be taken by a page stop inside chat). A
// run still going after three simulated hours is a hang.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/display.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"
#include "tests/fuzz/support.h"

namespace {

namespace key = platform::key;

// The keys a caller or the sysop may press while a file is shown.
constexpr std::array<int16_t, 24> keys = {
    'Y', 'N', 'C', 'R', ' ', 13, 11, 24, 'y', 'n', 'c', 'r', 'x', 27,
    key::home, key::end, key::pgdn, key::pgup, key::up, key::down, key::f5, key::f10,
    key::f1, key::f8};
constexpr int16_t esc = 27;
constexpr int64_t hang_ms = 3 * 3600 * 1000;

void on_time(int64_t elapsed_ms) {
    if (session::state.chat_active && sim::keys_waiting() == 0) sim::press(esc);
    if (elapsed_ms > hang_ms) fuzz::broken("show_file waits on with the clock running");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fresh_machine();
    fuzz::reader in{data, size};
    const int16_t page_length = int16_t(in.byte() % 40);
    const uint8_t flags = in.byte();
    const size_t key_count = in.byte() % 24;
    std::array<uint8_t, 24> pressed{};
    for (size_t i = 0; i < key_count; ++i) pressed[i] = in.byte();
    std::span<const uint8_t> file = in.rest();

    session::reset();
    session::set_text(session::door_info.bbs_name, "Fuzz BBS");
    session::set_text(session::door_info.sysop_name, "Sam");
    session::door_info.session_start = platform::clock->now();
    session::door_info.last_activity = platform::clock->now();
    session::door_info.minutes_left = 60;
    session::door_info.page_length = page_length;
    session::door_info.ansi = flags & 1;
    session::door_info.local_mode = 1;
    const bool remote = (flags & 2) != 0;
    if (remote) {
        sim::install_serial_line();
        session::door_info.local_mode = 0;
        session::door_info.port_speed = 2400;
        fuzz::require(session::com_open(1200, 0, 0) == 0, "the simulated port opens");
    }
    session::install_video_hook();

    std::string caller_bytes;
    for (size_t i = 0; i < key_count; ++i) {
        const int16_t k = keys[pressed[i] % keys.size()];
        // Caller bytes go down the line when there is one; sysop keys are
        // always local.
        if (remote && (pressed[i] & 0x80) && k < 256) {
            caller_bytes += char(k);
            continue;
        }
        sim::press(k);
    }
    sim::on_time(on_time);
    if (remote) sim::line_receives(caller_bytes);

    fuzz::write_file("SCREEN", file);
    if (flags & 4) fuzz::write_file("SCREENG", file);
    else fuzz::remove_file("SCREENG");

    bool ended = false;
    const std::vector<int> descriptors = fuzz::open_descriptors();
    try {
        session::show_file("SCREEN");
    } catch (const sim::exit_called&) {
        // The run ended where show_file had the file open.
        ended = true;
        fuzz::close_descriptors_since(descriptors);
    }
    if (!ended) {
        fuzz::require(session::state.more_enabled == 0 && session::state.display_mode == 0 &&
                          session::state.redisplay == 0,
                      "show_file leaves no paging state behind");
        fuzz::require(sim::cursor_visible(), "show_file gives the cursor back");
    }
    session::remove_video_hook();
    if (session::com.port_open) session::com_close();
    return 0;
}
