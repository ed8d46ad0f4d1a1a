// session/state.cpp - the one instance of the session's run-wide state.
#include "session/state.h"

namespace session {

session_state state;

}  // namespace session
