// session/terminal.cpp - output to both screens, the video hook over the
// local console, and the chat word wrap.
#include "session/terminal.h"

#include <string>

#include "platform/console.h"
#include "session/display.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"

namespace session {

namespace {

constexpr platform::screen_rect window_rect{0, 0, window_bottom_row, platform::screen_cols - 1};

// How a chat character is shown on the sysop's screen. The caller can type
// anything, and a terminal acts on control bytes (an escape sequence can
// move the cursor, recolour, or make the terminal answer with input of its
// own), so control bytes other than the line ends are shown in caret form,
// ESC as "^[". The caller is echoed the byte itself.
std::string shown_locally(uint8_t ch) {
    if (ch < 32 && ch != '\r' && ch != '\n') return {'^', char(ch + 64)};
    if (ch == 127) return "^?";
    return std::string(1, char(ch));
}

void both(std::string_view bytes) {
    local_write(bytes);
    remote_send(bytes);
}

void clear_pending_word() {
    state.pending_len = 0;
    state.pending_word[0] = '\0';
}

}  // namespace

void local_write(std::string_view bytes) {
    if (bytes.empty()) return;
    platform::console->write(bytes);
}

void remote_send(std::string_view bytes) {
    if (door_info.local_mode || state.no_caller || bytes.empty()) return;
    send_string(bytes);
}

void install_video_hook() {
    platform::console->open(window_bottom_row);
    state.hook_installed = true;
}

void remove_video_hook() {
    if (!state.hook_installed) return;
    state.hook_installed = false;
    platform::console->close();
}

void video_set_cursor(int16_t row, int16_t col) {
    if (!state.status_busy && !state.hook_active && row > window_bottom_row) {
        ++state.hook_active;
        scroll_window();
        --state.hook_active;
        row = window_bottom_row;
        col = 0;
    }
    platform::console->set_cursor(row, col);
}

void video_scroll_up(int16_t top, int16_t left, int16_t bottom, int16_t right,
                     int16_t lines, uint8_t attr) {
    if (!state.status_busy && !state.hook_active && bottom > window_bottom_row) {
        bottom = window_bottom_row;
        right = platform::screen_cols - 1;
    }
    platform::console->scroll_up({top, left, bottom, right}, lines, attr);
}

void door_print(std::string_view text, bell b, line_end end) {
    both(text);
    if (end == line_end::new_line) new_lines(1);
    if (b == bell::ring && !door_info.local_mode && !state.no_caller) send_char(7);
}

void set_color(std::string_view sequence) {
    if (!door_info.ansi) return;
    both(sequence);
}

void new_lines(uint8_t count) {
    int n = count == 0 ? 256 : count;
    for (int i = 0; i < n; ++i) {
        both("\r\n");
        more_check();
    }
}

void clear_screen() {
    clear_window();
    remote_send(door_info.ansi ? "\x1b[2J" : "\f");
}

void erase_back(int16_t count) {
    if (count <= 0) return;
    std::string s;
    s.reserve(size_t(count) * 3);
    for (int16_t i = 0; i < count; ++i) s += "\b \b";
    both(s);
}

void put_char(uint8_t ch) {
    char c = char(ch);
    both({&c, 1});
    if (ch == '\n') more_check();
}

void clear_window() {
    ++state.hook_active;
    platform::console->scroll_up(window_rect, 0, window_attr);
    platform::console->set_cursor(0, 0);
    --state.hook_active;
}

void scroll_window() {
    ++state.hook_active;
    platform::console->scroll_up(window_rect, 1, window_attr);
    platform::console->set_cursor(window_bottom_row, 0);
    --state.hook_active;
}

int16_t show_cursor(uint8_t on) {
    platform::console->show_cursor(on != 0);
    return 1;
}

void wrap_put_char(int16_t ch) {
    session_state& s = state;
    const bool wrapping = s.wrap_col != 0;
    const bool back_space = ch == 8 || ch == 127;
    if (ch == ' ') {
        clear_pending_word();
        s.collecting = true;
        if (wrapping && s.column >= s.wrap_col) {
            ch = '\r';
            s.collecting = false;
            s.column = 0;
        }
    }
    if (ch != ' ' && !back_space && s.collecting && s.pending_len < pending_word_max) {
        s.pending_word[s.pending_len++] = char(ch);
        s.pending_word[s.pending_len] = '\0';
    }
    if (back_space && s.column > 0) {
        erase_back(1);
        --s.column;
        if (s.pending_len > 0) {
            s.pending_word[--s.pending_len] = '\0';
        } else {
            s.collecting = false;
        }
    }
    if (!back_space) {
        if (wrapping && s.column >= s.wrap_col) {
            if (!s.collecting) {
                s.pending_word[0] = char(ch);
                s.pending_word[1] = '\0';
                s.pending_len = 1;
            }
            // The word's earlier characters are already on this line: take
            // them back and write the whole word on the next one.
            erase_back(int16_t(s.pending_len - 1));
            std::string local = "\r\n", remote = "\r\n";
            for (uint8_t i = 0; i < s.pending_len; ++i) {
                local += shown_locally(uint8_t(s.pending_word[i]));
                remote += s.pending_word[i];
            }
            local_write(local);
            remote_send(remote);
            ++s.line_count;
            s.column = int8_t(s.pending_len);
            s.collecting = false;
            clear_pending_word();
        } else {
            local_write(shown_locally(uint8_t(ch)));
            char c = char(ch);
            remote_send({&c, 1});
            if (s.column < INT8_MAX) ++s.column;
        }
    }
    if (ch == '\r') {
        both("\n");
        s.column = 0;
        s.collecting = false;
        clear_pending_word();
        more_check();
    }
}

}  // namespace session
