// session/display.h - display files sent to both screens with paging, the
// paging check run after every line end, and the key prompts.
#pragma once
#include <string_view>

namespace session {

// The prompts and their lengths on screen.
constexpr std::string_view more_prompt_ansi =
    "\x1b[1;31;40mMORE - \x1b[33m[\x1b[31mY\x1b[33m]es, [\x1b[31mN\x1b[33m]o, "
    "[\x1b[31mC\x1b[33m]ontinous, [\x1b[31mR\x1b[33m]edisplay\x1b[0m ";
constexpr std::string_view more_prompt_plain = "MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay ";
constexpr std::string_view more_eraser_ansi = "\x1b[45D\x1b[K";
constexpr std::string_view any_key_prompt_ansi =
    "\x1b[1;33;40mPress [\x1b[31mAny Key\x1b[33m] To Continue\x1b[0m ";
constexpr std::string_view any_key_prompt_plain = "Press [Any Key] To Continue ";
constexpr std::string_view any_key_eraser_ansi = "\x1b[28D\x1b[K";
constexpr int16_t more_prompt_length = 45;
constexpr int16_t any_key_prompt_length = 28;

// Shows a display file (its "G" variant when the caller has ANSI and it
// exists) with page stops; a missing file shows only a line end. A name
// without a directory is looked up in the current directory.
void show_file(std::string_view path);
// Shows name, then name1 ... name9, each on a cleared screen and followed by
// press_any_key, stopping at the first that does not exist.
void show_file_series(std::string_view name);
// The paging check after every line end.
void more_check();
// "Press [Any Key] To Continue " and a wait for a key.
void press_any_key();

}  // namespace session
