// session/input.h - keys from both sides merged into one stream, and the
// one-line editor built on it.
//
// Key codes of get_key: 0 nothing (or a key the sysop handler used up),
// 1-255 a character (letters as capitals outside chat), 256 + scan code a
// local key without a character code, -2 after the sysop changed the status
// line, 13 also after the sysop's shell or chat, 359 Ctrl-F10.
#pragma once
#include <cstdint>

namespace session {

constexpr int16_t key_status_changed = -2;
constexpr int16_t key_ctrl_f10 = 359;

// Waits for a local key: its character code, else 256 + its scan code.
int16_t read_key();
// Looks without taking: the waiting local key's character code (0 for one
// without a character, and then the caller's side is not looked at), else
// the caller's next byte, else 0.
int16_t peek_key();
// The central poll: clock, time limit, the caller's byte first, then a
// local key; sysop keys run here. Never waits long: when nothing is there
// it sleeps at most one tick, waking early on input, and returns 0.
int16_t get_key();
// The local keyboard alone (with the key peek_key looked at): is a key
// waiting, and take it (0 when none).
bool local_key_waiting();
int16_t take_local_key();
// The waiting local key's whole code (256 + scan code for one without a
// character) without taking it; 0 when none.
int16_t peek_local_key();
// Edits a prepared field in place: its length on entry is the most
// characters accepted. Ends at Enter (or the return from shell or chat),
// trims trailing blanks and writes a line end.
void input_line(char* field);
// n-1 blanks and a terminator: prepares a field of n bytes for input_line.
void fill_spaces(char* field, int16_t n);
// Cuts trailing blanks; returns text.
char* trim_right(char* text);

}  // namespace session
