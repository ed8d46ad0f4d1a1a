// session/exit.cpp - the way out of a run.
#include "session/exit.h"

#include <string>

#include "platform/process.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"

namespace session {

int16_t (*engine_stop_handler)() = nullptr;

namespace {
constexpr int16_t farewell_pause_ticks = 36;   // about two seconds for the text to reach the caller
}

void release_session() {
    remove_video_hook();
    if (!door_info.local_mode) com_close();
}

void exit_door(int16_t code) {
    // The farewell's line ends must not stop at a page prompt, and a sysop
    // key or a limit met on the way out must not start the farewell again.
    const bool again = state.exiting;
    state.exiting = true;
    state.more_enabled = 0;

    if (engine_stop_handler) (void)engine_stop_handler();

    if (code != quiet_exit && !again) {
        set_color(bright_yellow);
        new_lines(2);
        std::string farewell = "Returning to ";
        farewell += text(door_info.bbs_name);
        farewell += ".";
        door_print(farewell, bell::none, line_end::new_line);
        if (!door_info.local_mode) wait_ticks(farewell_pause_ticks);
    }

    // A lost carrier (quiet) has ended the call already, but on a line
    // without modem status lines it is only a received "NO CARRIER", which
    // the far end may have typed itself: the door's own call is hung up all
    // the same there. A modem that did end the call takes the escape's
    // "+++" as the start of its "ATH0" line.
    const bool in_band_loss = code == quiet_exit && com.stream_line && !line_gone();
    if (state.hang_up_at_exit && (code != quiet_exit || in_band_loss) && !again) {
        state.hang_up_at_exit = false;
        if (in_band_loss) set_line_carrier(1);
        set_dtr(0);
    }
    release_session();
    platform::exit_process(int32_t(uint8_t(code & 0xff)));
}

}  // namespace session
