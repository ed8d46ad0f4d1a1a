// session/time_limits.h - the session time limit (minutes granted by the
// BBS, the sysop's adjustments, chat time given back), its five-minute
// warning, and the four-minute inactivity limit on every wait for input.
// Both limits end the run with exit_door(0).
#pragma once
#include <cstdint>

namespace session {

constexpr int64_t inactivity_limit_seconds = 240;

// Recomputes state.time_left; ends the run at 0 or less, warns once at 5
// or less (remote callers only). Does nothing during chat.
void check_time_left();
// Ends the run when the current wait began more than 240 seconds ago;
// then check_time_left.
void check_inactivity();
// Nonzero notes the chat's start; zero notes its end, credits its whole
// minutes to door_info.time_credit and runs check_time_left.
void chat_clock(int16_t starting);

}  // namespace session
