// door/dial_back.h - calling the caller back: drop the line, dial the chosen
// number (door::callback) up to dial_attempts times and read the modem's
// result lines. All waits are in timer ticks (18.2 a second).
//
// The dial string is the sysop's dial prefix and the number's digits only,
// ending with CR, at most 24 characters:
//   area code      zone_call  dial string
//   the local one  0          prefix, exchange, line
//   the local one  nonzero    prefix, 1, exchange, line
//   another        0          prefix, 1, area code, exchange, line
//   another        nonzero    prefix, 1, exchange, line
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace door {

// The modem is first shown to be on hook and taking commands
// (door/modem_dialogue.h); a modem that cannot be shown so is not dialled
// at all, and the sysop's screen says what to set. Each attempt asks a
// plain AT before the dial and lasts until the modem's final result (the
// door cancels a dial still going after about 59 seconds). CONNECT is a
// connection; BUSY and VOICE end the dial-back (714, 715); NO CARRIER, NO
// ANSWER, NO DIALTONE and ERROR end the attempt. A dial-back without a
// connection leaves the modem on hook in command mode, and nothing more of
// the screens goes to the line (session::state.no_caller).
//
// 1 when the caller's modem answered with a connection (at once in local
// mode), 0 otherwise.
uint8_t dial_back();

// The dial string for the chosen number.
std::string dial_string();

// Case-insensitive search: the 1-based position of needle in text, or 0.
int16_t find_text(std::string_view needle, std::string_view text);

}  // namespace door
