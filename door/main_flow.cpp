// door/main_flow.cpp - the door's run: a straight line from the
// configuration through the security gate, the welcome screen and the
// verification to the closing banner.
#include "door/main_flow.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "door/callback.h"
#include "door/caller_log.h"
#include "door/config.h"
#include "door/modem_dialogue.h"
#include "door/records.h"
#include "pager/frame.h"
#include "platform/platform.h"
#include "session/bbs_paths.h"
#include "session/display.h"
#include "session/door_info.h"
#include "session/drop_file.h"
#include "session/exit.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"

namespace door {

using session::bell;
using session::line_end;

door_state state;

void reset() {
    state = {};
    config = {};
    records = {};
    callback = {};
    reset_dialogue();
}

namespace {

constexpr const char* default_config_path = "ZINTRA.CNF";
// The door's version, shown by the closing banner and --version.
constexpr int version_major = 1, version_minor = 2;
constexpr const char* version_suffix = " ";  // the banner's alone
constexpr const char* compile_date = "08/19/90";

// Pauses, in timer ticks (18.2 a second).
constexpr int16_t refusal_pause_ticks = 54;
constexpr int16_t banner_pause_ticks = 54;
constexpr int16_t callback_notice_ticks = 90;

// The BBS's directories must be found on this system before anything is
// read from or written to them: a DOS path on a drive without a mapping,
// or a main directory that does not exist, would send the caller log and
// the door's records elsewhere. Each ends the run naming the path and what
// to set.
std::string unmapped_drive(std::string_view what, std::string_view dos, const std::string& variable) {
    return std::string(what) + " " + std::string(dos) + ": drive " + std::string(dos.substr(0, 2)) +
           " has no mapping; set " + variable + " to its directory";
}

void check_drop_dir() {
    std::string_view dos = session::text(session::door_info.drop_dir);
    platform::mapped_path m = platform::map_dos_path(dos);
    if (!m.path.empty() || m.variable.empty()) return;
    platform::process->write_stdout("\n\n" + unmapped_drive("Drop-file directory", dos, m.variable) + "\n");
    platform::process->exit(1);
}

void check_main_dir() {
    std::string_view dos = session::text(session::door_info.main_dir);
    if (dos.empty()) return;
    platform::mapped_path m = session::main_dir_mapping();
    std::string problem;
    if (m.path.empty() && !m.variable.empty()) {
        problem = unmapped_drive("Main directory", dos, m.variable);
    } else if (!platform::is_directory(m.path.c_str())) {
        problem = "Main directory " + std::string(dos);
        if (m.path != dos) problem += " (" + m.path + ")";
        problem += " does not exist";
        if (!m.variable.empty()) problem += "; check " + m.variable;
    } else {
        return;
    }
    session::local_write("\r\n\r\n" + problem + " (DOOR.SYS line 33)\r\n");
    session::exit_door(1);
}

}  // namespace

int run(int argc, char** argv) {
    // The lower layers reach the door only through these hooks.
    isam::fatal_stop = isam::fatal_hooks{log_event, fatal_exit};
    session::state.lost_carrier_handler = lost_carrier;

    const char* path = argc > 1 ? argv[1] : default_config_path;
    read_config(path);
    check_drop_dir();
    session::open_session();
    check_main_dir();
    read_settings();
    state.hang_up_at_end = config.hang_up_at_end != 0 ? 1 : 0;
    log_event(event::entered_door, "");

    if (session::door_info.security_level > config.highest_level) {
        session::set_color(session::bright_red);
        session::door_print("\r\n Your security level is too high to require", bell::ring);
        session::door_print(" access to this door!\r\n", bell::ring, line_end::new_line);
        state.long_distance = 0;
        state.zone_call = 0;
        state.hang_up_at_end = 0;
        session::wait_ticks(refusal_pause_ticks);
        finish_door();
    }

    session::show_file("welcome");
    session::press_any_key();
    do_callback();
    if (state.verified_count) {
        log_event(event::verified, "");
        session::show_file_series("CNGRAT");
    }
    finish_door();
}

std::string version_text() {
    char text[64];
    std::snprintf(text, sizeof text, "Zintra Door v%d.%d\nCompile Date - %s\n", version_major,
                  version_minor, compile_date);
    return text;
}

void finish_door() {
    session::clear_screen();
    session::set_color(session::bright_cyan);
    session::door_print("\r\nZintra Door ");
    char version[64];
    std::snprintf(version, sizeof version, "v%d.%d %s\r\nCompile Date - %s", version_major,
                  version_minor, version_suffix, compile_date);
    session::door_print(version, bell::none, line_end::new_line);
    if (!state.sysop_note.empty()) {
        session::local_write(session::bright_red);
        session::local_write("\r\n" + state.sysop_note + "\r\n");
        // Without a screen of its own the door tells it on standard error.
        if (!platform::console->present()) platform::process->write_stderr(state.sysop_note + "\n");
    }
    session::wait_ticks(banner_pause_ticks);
    if (state.long_distance || state.hang_up_at_end || state.zone_call) {
        session::set_color(session::bright_white);
        session::door_print("\r\nPlease callback for further access.",
                            bell::none, line_end::new_line);
        session::wait_ticks(callback_notice_ticks);
        // The door hangs up itself: the farewell behind it finds no carrier,
        // and that is no reason to end the run as a lost call.
        state.carrier_loss_expected = 1;
        session::set_dtr(0);
    }
    session::exit_door(0);
}

void lost_carrier() {
    // The door dropped the line itself to dial the caller back. A device
    // that has gone away for good is no dropped line: nothing can answer
    // the call-back on it, so the run ends as a lost call all the same.
    if (state.carrier_loss_expected && !session::line_gone()) return;
    // The caller is gone: this is for the sysop only.
    session::local_write(session::bright_yellow);
    session::local_write("\r\n\r\nLost Carrier!\r\n");
    session::exit_door(session::quiet_exit);
}

void fatal_exit() {
    // The engine's files are left as they are: its state is not to be
    // trusted after a fatal stop.
    session::release_session();
    platform::exit_process(1);
}

}  // namespace door
