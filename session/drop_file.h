// session/drop_file.h - reading the BBS's session files (DOOR.SYS and
// TRUXDOS.DAT) into door_info, and open_session, the start-up sequence
// every run goes through before it talks to the caller.
#pragma once
#include <cstdint>

namespace session {

// Reads DOOR.SYS in door_info.drop_dir into door_info. 0 after reading
// (also a short or malformed file), 1 when it cannot be opened.
[[nodiscard]] int16_t read_drop_file();

// Reads up to 141 bytes of TRUXDOS.DAT in door_info.drop_dir into
// door_info.truxdos_record. 0 after reading, 1 when it cannot be opened (nothing
// changed).
[[nodiscard]] int16_t read_truxdos();

// Start-up: clears the window, notes the session start, reads DOOR.SYS
// (ending the process with status 1 when it cannot, or when it names no
// caller on line 10 or no main directory on line 33), takes the local screen
// over, opens the serial port (exit_door(1) when it cannot), makes the
// interrupt keys inert, clears the caller's screen and draws the status
// line. door_info.drop_dir, bbs_name and pcboard must be set first.
// Returns 0.
int16_t open_session();

}  // namespace session
