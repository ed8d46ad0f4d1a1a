// platform/linux/keys.h - what the terminal's keyboard sends, turned into
// the PC key codes the door reads: a character 1-255, or 256 + the PC scan
// code for a key without one. It knows the sequences of the xterm family,
// the Linux console, rxvt, tmux and screen for F1-F12, the arrows, Home,
// End, PgUp, PgDn, Ins and Del, with Shift, Ctrl and Alt, and ESC before a
// letter or digit as Alt. DEL (127), which the Backspace key sends, is the
// PC's back space 8. A sequence it does not know is dropped whole.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform::posix {

enum class key_status : uint8_t {
    key,          // code is a key; used bytes make it
    incomplete,   // a prefix of a sequence: wait for more bytes
    dropped,      // the first used bytes mean nothing: discard them
};

struct key_result {
    key_status status = key_status::incomplete;
    int16_t code = 0;
    uint8_t used = 0;
};

// How long a lone ESC waits for the rest of a sequence before it counts as
// the ESC key.
constexpr int32_t esc_timeout_ms = 50;

// Decodes the first key of pending (not empty). utf8: the terminal sends
// UTF-8, decoded to CP437 (characters it lacks are dropped). timed_out:
// nothing more came within esc_timeout_ms, so a prefix is all there is: a
// lone ESC is 27, an ESC before one letter Alt-letter, any other
// unfinished sequence is dropped.
key_result decode_key(std::string_view pending, bool utf8, bool timed_out);

}  // namespace platform::posix
