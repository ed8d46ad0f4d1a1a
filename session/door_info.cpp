// session/door_info.cpp - the one instance of the session data and of the
// TRUXDOS.DAT record. Kept apart from the readers, so that code needing only
// the data links nothing else.
#include "session/door_info.h"

namespace session {

session_info door_info;
std::array<uint8_t, truxdos_size> truxdos_record{};

}  // namespace session
