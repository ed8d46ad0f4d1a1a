// session/input.cpp - the merged key stream of caller and sysop, and the
// line editor.
#include "session/input.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"
#include "session/console.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"
#include "session/time_limits.h"

namespace session {

namespace {

// One timer tick: the longest an empty poll sleeps. It wakes early on input
// from either side, so keys are still answered at once.
constexpr int32_t poll_sleep_ms = 55;

// Only ASCII a to z change; bytes above 127 pass through as they came.
int16_t capital(int16_t c) {
    if (state.chat_active) return c;
    return c >= 'a' && c <= 'z' ? int16_t(c - 'a' + 'A') : c;
}

}  // namespace

bool local_key_waiting() {
    // A held key has already left the console's queue, so it must be counted here or a peeked key
    // would go unnoticed.
    return state.held_key != 0 || platform::console->key_waiting();
}

int16_t take_local_key() {
    if (state.held_key != 0) {
        int16_t k = state.held_key;
        // Emptying the slot hands the key out once and lets the next peek read a new one.
        state.held_key = 0;
        return k;
    }
    if (!platform::console->key_waiting()) return 0;
    return platform::console->read_key();
}

int16_t peek_local_key() {
    // Reads only into an empty slot, so repeated peeks return the same key and never overwrite one
    // not yet taken.
    if (state.held_key == 0 && platform::console->key_waiting())
        state.held_key = platform::console->read_key();
    return state.held_key;
}

int16_t read_key() {
    while (!local_key_waiting()) {
        if (!platform::console->present()) return 0;
        platform::clock->sleep_ms(poll_sleep_ms, true);
    }
    return take_local_key();
}

int16_t peek_key() {
    if (peek_local_key() != 0) return state.held_key < 256 ? state.held_key : 0;
    if (!door_info.local_mode && !com_empty()) return com_peek();
    return 0;
}

int16_t get_key() {
    status_clock();
    check_time_left();
    if (!door_info.local_mode && !com_empty()) {
        int16_t b = com_getc();
        // Still possible after the emptiness test: com_getc checks the carrier first, and its
        // handler may close the port, giving -1. A received NUL byte also ends up as "nothing".
        if (b <= 0) return 0;
        return capital(b);
    }
    if (!local_key_waiting()) {
        // Nothing from either side: wait a tick for input instead of
        // letting the caller's loop spin.
        platform::clock->sleep_ms(poll_sleep_ms, true);
        return 0;
    }
    int16_t k = read_key();
    // Codes outside 1 to 254, such as 256 + scan code, go to the sysop handler, whose result
    // becomes this poll's key.
    if (k >= 1 && k <= 254) return capital(k);
    return sysop_key(k);
}

void input_line(char* field) {
    set_color(bright_white);
    // Measured before any typing, so the blanks set the limit: fill_spaces(field, 5) leaves 4, and
    // the terminator at index 4 is never overwritten.
    const size_t max = std::strlen(field);
    door_info.last_activity = platform::clock->now();
    size_t at = 0;
    for (;;) {
        int16_t k = get_key();
        while (k == 0) {
            check_inactivity();
            k = get_key();
        }
        if (k == key_status_changed) {
            set_color(bright_white);
        } else if (k == 8) {
            // At the start of the field nothing is erased, which protects the prompt before it.
            // Otherwise the blank put back keeps the length intact and is trimmed at the end.
            if (at > 0) {
                erase_back(1);
                field[--at] = ' ';
            }
        } else if (k == 13) {
            break;
        } else if (k >= 32 && k <= 126 && at < max) {
            field[at++] = char(k);
            char c = char(k);
            local_write({&c, 1});
            remote_send({&c, 1});
        }
    }
    // Unused positions are still blanks, so Enter alone yields an empty string; blanks typed at
    // the end are lost too.
    trim_right(field);
    new_lines(1);
}

void fill_spaces(char* field, int16_t n) {
    if (n <= 0) return;
    // With n = 1 this writes nothing and the field is just the terminator.
    std::memset(field, ' ', size_t(n - 1));
    field[n - 1] = '\0';
}

char* trim_right(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') --n;
    text[n] = '\0';
    return text;
}

}  // namespace session
