// session/exit.h - the one way out of a run once the session is open: the
// engine's files closed, the farewell, the local screen and the serial port
// given back as the BBS left them, and an exit status the BBS reads.
#pragma once
#include <cstdint>

namespace session {

constexpr int16_t quiet_exit = -99;   // no farewell, no pause; status 157

// Closes the door's files and stops the storage engine; the door sets it
// when it starts the engine. exit_door calls it first; while null there is
// nothing to close.
extern int16_t (*engine_stop_handler)();

// Ends the process with the low 8 bits of code as its status: 0, 1, or 157
// for quiet_exit. Unless quiet: the farewell "Returning to <bbs_name>." and,
// for a remote caller, a two-second pause; then, when state.hang_up_at_exit
// is set, the call is hung up (set_dtr(0)): unless the exit is quiet, or,
// on a line without modem status lines, even then (the escape and ATH0).
// Never returns.
[[noreturn]] void exit_door(int16_t code);

// Undoes what open_session took over, without ending the process: the local
// screen (status-row protection, raw mode) and, unless in local mode, the
// serial port (DTR left as it is). The door's fatal exit calls this before
// it ends the process itself; exit_door calls it too.
void release_session();

}  // namespace session
