// door/password.h - the password challenge after a dial-back: whoever
// answered must type the caller's BBS password (door_info.password) in a
// field that shows only dots. The typed text is compared and forgotten:
// it is never shown, logged or stored.
#pragma once
#include <cstdint>

namespace door {

// 0 when the right password was typed, 1 after five wrong tries.
uint8_t challenge_password();

}  // namespace door
