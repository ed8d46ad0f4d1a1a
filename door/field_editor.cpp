// door/field_editor.cpp - the masked field editor and the phone validator.
#include "door/field_editor.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "door/main_flow.h"
#include "platform/platform.h"
#include "session/door_info.h"
#include "session/input.h"
#include "session/serial.h"
#include "session/terminal.h"
#include "session/time_limits.h"

namespace door {
namespace {

// Lets a caller fill in a fixed-layout field in place, with the same echo on both screens, and
// repeats the edit until a validator passes it or has refused it five times. edit_field draws the
// text and hands over to edit_until_valid, which alternates edit_keys with the validator and uses
// its 1-based verdict to put the cursor on the offending character. All of them work on one
// caller-owned buffer, and the tracked index must match the screen cursor, so each index change
// needs its matching echo or cursor_back.
constexpr int16_t max_rejections = 5;
constexpr int16_t key_enter = 13, key_backspace = 8;
constexpr uint16_t beep_high_hz = 1000, beep_low_hz = 500, beep_ticks = 3;

// Both screens: the local one first, then the caller (never in local mode).
void echo(std::string_view s) {
    session::local_write(s);
    session::remote_send(s);
}

void echo_char(char c) { echo(std::string_view(&c, 1)); }

// The shorter of the two bounds every write, so the field never grows: it must arrive already
// filled, for example with blanks, to the length that is to be editable.
int16_t edited_length(const char* field, const char* mask) {
    size_t n = std::min(std::strlen(field), std::strlen(mask));
    return int16_t(n);
}

}  // namespace

bool is_mask_char(char m) {
    return m == '#' || m == '9' || m == 'A' || m == 'X' || m == 'a' || m == 'x';
}

// Key codes outside printable ASCII are refused first; the default case makes a literal position
// accept no key at all.
bool mask_accepts(int16_t key, char m) {
    if (key < 32 || key > 126) return false;
    bool digit = key >= '0' && key <= '9';
    bool letter = (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z');
    switch (m) {
    case '9': return digit;
    case 'A':
    case 'a': return letter || key == ' ' || key == '\'' || key == '.' || key == ':' || key == ';';
    case 'X':
    case 'x': return true;
    case '#': return digit || key == ' ' || key == '+' || key == '-';
    default: return false;
    }
}

// With erase set, each step blanks the character it backs over; otherwise the text stays on
// screen. A count of zero or less sends nothing.
void cursor_back(uint8_t erase, int16_t n) {
    std::string_view step = erase ? "\b \b" : session::door_info.ansi ? "\x1b[1D" : "\b";
    for (int16_t i = 0; i < n; ++i) echo(step);
}

int16_t edit_field(char* field, const char* mask, field_validator validator) {
    session::set_color(session::bright_white);
    session::show_cursor(0);
    int16_t len = edited_length(field, mask);
    int16_t first = -1;
    for (int16_t i = 0; i < len; ++i) {
        // Literals are forced into the caller's buffer too, so the validator sees the mask's
        // punctuation whatever the field held before.
        if (!is_mask_char(mask[i])) field[i] = mask[i];
        else if (first < 0) first = i;
        echo_char(field[i]);
    }
    // Back to the field's start: over what was just shown, so a field
    // longer than its mask never sends the cursor into the prompt.
    if (len > 0) cursor_back(0, len);
    session::show_cursor(1);
    // The leading literals again, which leaves the cursor on the first
    // input position.
    for (int16_t i = 0; i < first; ++i) echo_char(field[i]);
    return edit_until_valid(field, mask, validator, -1);
}

// Returns the final cursor index, or -1 on the fifth rejection, when the field still holds the
// refused text.
int16_t edit_until_valid(char* field, const char* mask, field_validator validator,
                         int16_t start) {
    int16_t rejections = 0;
    for (;;) {
        int16_t cursor = edit_keys(field, mask, start);
        int16_t verdict = validator ? validator(field) : 0;
        if (verdict == 0) {
            session::new_lines(1);
            return cursor;
        }
        if (++rejections == max_rejections) return -1;
        start = int16_t(verdict - 1);
        // With "(999)999-9999" full, the cursor is 13; verdict 2 makes start 1 and moves back 13 -
        // 2 + 1 = 12 columns.
        if (cursor > start) cursor_back(0, int16_t(cursor - verdict + 1));
    }
}

int16_t edit_keys(char* field, const char* mask, int16_t start) {
    int16_t len = edited_length(field, mask);
    int16_t first = -1, last = -1;
    for (int16_t i = 0; i < len; ++i) {
        if (!is_mask_char(mask[i])) continue;
        if (first < 0) first = i;
        last = i;
    }
    int16_t cursor = start != -1 ? start : first;
    for (;;) {
        // The inactivity limit counts from each key.
        session::door_info.last_activity = platform::clock->now();
        int16_t key = session::get_key();
        while (key == 0) {
            session::check_inactivity();
            key = session::get_key();
        }
        if (key == session::key_status_changed) {
            session::set_color(session::bright_white);
            continue;
        }
        if (key == key_enter) break;
        if (key == key_backspace) {
            if (cursor <= first) continue;
            if (cursor >= last) {
                cursor_back(1, 1);
                cursor = cursor > 0 ? int16_t(cursor - 1) : int16_t(0);
                field[cursor] = ' ';
                continue;
            }
            --cursor;
            // Literals are stepped over without erasing. In "(999)999-9999", backspace at 5 passes
            // the ")" at 4, then blanks the digit at 3.
            while (!is_mask_char(mask[cursor])) {
                cursor_back(0, 1);
                if (cursor <= first) break;
                --cursor;
            }
            if (is_mask_char(mask[cursor])) {
                cursor_back(1, 1);
                field[cursor] = ' ';
            }
            continue;
        }
        // After the last input position the cursor is last + 1, so further characters are ignored
        // until backspace or Enter.
        if (cursor < 0 || cursor > last || !mask_accepts(key, mask[cursor])) continue;
        field[cursor] = char(key);
        echo_char(state.masked_echo ? '.' : char(key));
        ++cursor;
        while (cursor < last && !is_mask_char(mask[cursor])) {
            echo_char(mask[cursor]);
            ++cursor;
        }
    }
    return cursor;
}

int16_t check_phone(const char* field) {
    size_t len = std::strlen(field);
    for (size_t i = 0; i < len; ++i) {
        if (i == 0 || i == 4 || i == 8) continue;
        if (field[i] < '0' || field[i] > '9') {
            error_beep();
            return int16_t(i + 1);
        }
    }
    // An area code of three equal digits, such as 555, is refused at its first digit, index 1.
    if (len >= 4 && field[1] == field[2] && field[2] == field[3]) return 2;
    return 0;
}

void error_beep() {
    if (session::door_info.page_bell) {
        session::play_tone(beep_high_hz, beep_ticks);
        session::play_tone(beep_low_hz, beep_ticks);
    }
    session::remote_send("\a");
}

}  // namespace door
