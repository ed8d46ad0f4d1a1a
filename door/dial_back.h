// door/dial_back.h - calling the caller back: drop the line, dial the chosen
// number (door::callback) up to dial_attempts times, wait for carrier and
// read the modem's result. All waits are in timer ticks (18.2 a second).
//
// The dial string is the sysop's dial prefix and the number's digits only,
// ending with CR, at most 24 characters:
//   area code      zone_call  dial string
//   the local one  0          prefix, exchange, line
//   the local one  nonzero    prefix, 1, exchange, line
//   another        0          prefix, 1, area code, exchange, line
//   another        nonzero    prefix, 1, exchange, line
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace door {

constexpr int16_t modem_answer_max = 100;

// 1 when the caller's modem answered with a connection (at once in local
// mode), 0 otherwise.
uint8_t dial_back();

// The dial string for the chosen number.
std::string dial_string();

// The modem's result: 1 when something was read into answer (at most 100
// bytes, terminated), 0 when nothing had arrived (answer empty).
uint8_t read_modem_answer(std::array<char, modem_answer_max + 1>& answer);

// Case-insensitive search: the 1-based position of needle in text, or 0.
int16_t find_text(std::string_view needle, std::string_view text);

}  // namespace door
