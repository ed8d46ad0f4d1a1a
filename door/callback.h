// door/callback.h - the verification procedure: look up what the door's
// file set knows of the caller, review the caller's numbers, screen the
// chosen one, upgrade at once or dial back and challenge the password, and
// store the outcome in ZINTRA and the caller's user record. It leaves its
// outcome in door::state (verified_count and the hang-up flags).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace door {

constexpr size_t chosen_number_max = 15;

// The number the caller picked, in the shape "(999)999-9999": character 0
// "(", 1-3 area code, 4 ")", 5-7 exchange, 8 "-", 9-12 line. The screening
// lists and the dial-back read it.
struct callback_state {
    std::string chosen_number;   // at most 15 characters
    std::string area_code;       // characters 1-3 of chosen_number
    std::string area_exchange;   // characters 0-7: "(", area code, ")", exchange
    int16_t new_level = 0;       // the level the store step writes
};

extern callback_state callback;

// True for a number in the shape "(999)999-9999" exactly: the shape the
// screening lists and the dial string read by position.
bool in_dialling_shape(std::string_view number);

// Copies number (cut to 15 characters) into chosen_number and derives
// area_code and area_exchange from it.
void choose_number(std::string_view number);

// The whole verification of the caller on line. Returns in every case but
// a failure to open the file sets or ZINTRA damage met before the call
// (exit_door(0) without the banner) and a user record that cannot be read
// (report_save_failure). The file sets are
// closed on return.
void do_callback();

// The caller's user record cannot be updated: log 713, tell the caller to
// ask the sysop, and end the run through the closing banner.
[[noreturn]] void report_save_failure();

}  // namespace door
