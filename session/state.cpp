// session/state.cpp - the one instance of the session's run-wide state,
// and the reset of the session's three state records.
#include "session/state.h"

#include "session/door_info.h"
#include "session/serial.h"

namespace session {

session_state state;

void reset() {
    state = {};
    door_info = {};
    com = {};
}

}  // namespace session
