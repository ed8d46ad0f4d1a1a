// door/field_editor.h - the door's masked field editor: a fixed-length text
// field edited in place under a mask, echoed on both screens, with literals
// the cursor skips, an optional validator, and a dot echo for secrets.
//
// The mask describes the field position by position. Input positions are
// marked by the mask characters "#", "9", "A", "X", "a", "x"; every other
// character is a literal that is stored into the field and shown.
//   9       the digits 0-9
//   A, a    letters, space, apostrophe, period, colon, semicolon
//   X, x    any printable character (32-126)
//   #       digits, space, plus and minus
// The editor never changes the case of a key, nor the field's length.
#pragma once
#include <cstdint>

namespace door {

// 0 when the field is acceptable, else the 1-based position at which
// editing resumes.
using field_validator = int16_t (*)(const char* field);

// Shows the field and edits it until Enter and the validator's consent.
// Returns the cursor position at Enter, or -1 after five rejections (the
// field then holds what was typed last).
int16_t edit_field(char* field, const char* mask, field_validator validator);
// The key loop, repeated while the validator objects; start is the
// position to begin at, -1 for the first input position.
int16_t edit_until_valid(char* field, const char* mask, field_validator validator,
                         int16_t start);
// One pass of the key loop up to Enter; returns the cursor position.
int16_t edit_keys(char* field, const char* mask, int16_t start);

bool is_mask_char(char m);
bool mask_accepts(int16_t key, char m);

// Moves the cursor n places left on both screens, erasing what it passes
// when erase is set.
void cursor_back(uint8_t erase, int16_t n);

// The validator of "(999)999-9999": every digit position holds a digit and
// the area code is not one digit three times.
int16_t check_phone(const char* field);

// The alarm for a rejected entry: the local speaker when the page bell is
// on, a bell to the caller.
void error_beep();

}  // namespace door
