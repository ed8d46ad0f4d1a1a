// session/door_info.cpp - the one instance of the session data, the
// TRUXDOS.DAT record with it. Kept apart from the readers, so that code
// needing only the data links nothing else.
#include "session/door_info.h"

namespace session {

session_info door_info;

}  // namespace session
