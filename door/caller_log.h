// door/caller_log.h - the BBS caller log: one fixed-width 73-byte text record
// appended per event to CALLER<node> in the BBS main directory. The whole
// door writes to it, and the engine's fatal stop does too (through its hook).
//
// caller_log_record, 73 bytes; the record starts as all spaces, and every
// text is written with its terminating NUL, the rest of its span staying
// spaces:
//   bytes  content
//     0    NUL
//    1-9   spaces
//   10-14  time of day "HH:MM", 24-hour
//    15    NUL
//    16    space
//   17-18  kind: "DR" for the door's events, "ER" for errors
//    19    NUL
//   20-21  spaces
//   22-26  event or error number in decimal (at most 5 characters), NUL when
//          shorter
//    27    NUL
//   28-30  spaces
//   31-38  engine file number in decimal then NUL (engine errors that name a
//          file only); otherwise byte 31 is NUL and 32-38 spaces
//   39-70  text, at most 31 characters, then NUL
//    71    CR
//    72    LF
// Writers on every node serialise on a write lock of bytes 0-72 of the log,
// held for the one append only.
#pragma once
#include <array>
#include <cstdint>

namespace door {

constexpr int32_t caller_log_record_size = 73;
using caller_log_record = std::array<uint8_t, caller_log_record_size>;

// Appends one record for the event or error number. The door's events
// (700-718 with a fixed text) ignore text, except 712, which writes the text
// passed; every other number is an error record with the text passed. Never
// reports a failure: an event that cannot be written is lost.
void log_event(int16_t number, const char* text);

}  // namespace door
