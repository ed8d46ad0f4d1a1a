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
#include <string>
#include <string_view>
#include <vector>

namespace door {

constexpr int32_t caller_log_record_size = 73;
using caller_log_record = std::array<uint8_t, caller_log_record_size>;

// The door's events, by number; caller_log.cpp holds the text of each.
namespace event {
constexpr int16_t entered_door = 700;
constexpr int16_t long_distance_upgrade = 701;
constexpr int16_t nocall_match = 702;
constexpr int16_t verified = 703;
constexpr int16_t previously_verified = 704;
constexpr int16_t verification_retry = 705;
constexpr int16_t drop_to_call_back = 706;
constexpr int16_t connection_complete = 707;
constexpr int16_t other_users_phone = 708;
constexpr int16_t changed_home_phone = 710;
constexpr int16_t changed_business_phone = 711;
constexpr int16_t wrong_password = 712;
constexpr int16_t user_not_updated = 713;
constexpr int16_t no_connect_busy = 714;
constexpr int16_t no_connect_voice = 715;
constexpr int16_t zone_upgrade = 717;
}  // namespace event

// Appends one record for the event or error number. The door's events
// (700-718 with a fixed text) ignore text, except 712, which writes the text
// passed; every other number is an error record with the text passed. Never
// reports a failure: an event that cannot be written is lost.
void log_event(int16_t number, const char* text);

// CALLER<node> in the BBS main directory, found in any case; "" (nothing
// is written) when the main directory lies on a drive without a mapping.
std::string caller_log_path();

// A caller log read back. The BBS writes its own lines into the same file;
// whatever is not a whole record of the door's layout is one of them, kept
// as it stands (without its line end).
struct caller_log_entry {
    bool door_record = false;
    std::string time;         // "HH:MM"
    std::string kind;         // "DR" or "ER"
    int32_t number = 0;       // event or error number (the field holds up to 99999)
    std::string file_number;  // the engine's file number, empty when none
    std::string text;         // the record's text, or the BBS's line
};
std::vector<caller_log_entry> read_caller_log(std::string_view bytes);

}  // namespace door
