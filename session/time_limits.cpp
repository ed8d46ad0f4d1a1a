// session/time_limits.cpp - the session time limit and the inactivity limit.
#include "session/time_limits.h"

#include "platform/clock.h"
#include "session/door_info.h"
#include "session/exit.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"

namespace session {

namespace {
constexpr int16_t warning_minutes = 5;
constexpr int16_t no_response_pause_ticks = 18;

// Ends its lines without the paging check that new_lines makes, so a time message cannot stop at a
// page prompt.
void both(std::string_view text) {
    local_write(text);
    remote_send(text);
}
}  // namespace

void check_time_left() {
    // Chat time counts as elapsed until chat_clock credits it, so a check made here could end the
    // run too early. The check at the end of chat_clock does nothing unless chat_active is already
    // 0.
    if (state.chat_active) return;
    if (!door_info.local_mode && state.warned == 0) state.warned = 1;
    // Whole minutes elapsed (the division truncates toward zero).
    int64_t elapsed_part = (door_info.session_start - platform::clock->now()) / 60;
    // elapsed_part is negative once a minute has passed: 150 seconds into 30 minutes without
    // credit gives -2 + 30 + 0 = 28.
    state.time_left = int16_t(elapsed_part + door_info.minutes_left + door_info.time_credit);
    if (state.time_left <= 0) {
        set_color(bright_red);
        both("\r\n\r\nYour Time Has Expired!\r\n");
        set_color(bright_yellow);
        exit_door(0);
    }
    if (state.time_left <= warning_minutes && state.warned == 1) {
        state.warned = 2;
        both("\r\nYou Have Less Than 5 Minutes Left!\r\n\r\n");
    }
}

void check_inactivity() {
    // Exactly 240 seconds still passes; 241 ends the run.
    if (platform::clock->now() - door_info.last_activity > inactivity_limit_seconds) {
        set_color(bright_red);
        door_print("\r\n\r\nNo Response In 4 Minutes!", bell::ring, line_end::new_line);
        set_color(bright_yellow);
        wait_ticks(no_response_pause_ticks);
        exit_door(0);
    }
    check_time_left();
}

void chat_clock(int16_t starting) {
    if (starting) {
        state.chat_start = platform::clock->now();
        return;
    }
    state.chat_end = platform::clock->now();
    // Adds to earlier credit; a chat of 150 seconds gives back 2 minutes.
    door_info.time_credit = int16_t(door_info.time_credit + (state.chat_end - state.chat_start) / 60);
    check_time_left();
}

}  // namespace session
