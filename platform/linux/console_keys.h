// platform/linux/console_keys.h - the keys the console reads from the
// terminal: bytes taken in as they come and decoded (platform/linux/keys.h)
// into the PC key codes held in con.keys for the door.
#pragma once

namespace platform::posix {

// Reads what the terminal has sent and decodes it. A prefix of a sequence
// waits for its rest at most esc_timeout_ms from its first byte (a poll,
// never a spin), then stands for what it is alone.
void pump_keys();

}  // namespace platform::posix
