// session/console.cpp - the sysop's status rows, function keys, chat and
// shell. Nothing here is sent to the caller except the chat itself and the
// notices around the shell and the return to the BBS.
#include "session/console.h"

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "session/door_info.h"
#include "session/exit.h"
#include "session/input.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"
#include "session/time_limits.h"

namespace session {

namespace {

constexpr const char* status_color = "\x1b[0;30;47m";     // black on grey
constexpr const char* blink_on = "\x1b[30;47;5m";
constexpr const char* blink_off = "\x1b[0;30;47m";
constexpr int16_t clock_col = 74;                          // "HH:MM" in columns 74-78 of row 23
constexpr int16_t status_last_row = 24;
constexpr int16_t status_max_cols = 79;                    // never the last cell: no wrap, no scroll
constexpr int16_t time_key_minutes = 5;
constexpr int16_t esc = 27, ctrl_k = 11, ctrl_x = 24;
constexpr int32_t chat_idle_sleep_ms = 55;                 // one tick
constexpr int64_t notice_seconds = 3;                      // a notice stays this long on the status rows
constexpr const char* no_shell_notice = "No shell configured";

// The program F5 runs: the one the sysop named for the door, else the
// command processor's variable. Nothing else is ever taken, since the
// person at the keyboard may be a caller (a door started with the caller
// on its standard input and output).
const char* configured_shell() {
    for (const char* name : {"ZINTRA_SHELL", "COMSPEC"}) {
        const char* value = platform::process->env(name);
        if (value && *value) return value;
    }
    return nullptr;
}

// Clears the status rows and lets write_rows fill them, the cursor hidden
// meanwhile and put back where it was afterwards.
template <class F>
void redraw_status_rows(F write_rows) {
    state.status_busy = 1;
    int16_t row = 0, col = 0;
    platform::console->get_cursor(row, col);
    show_cursor(0);
    video_scroll_up(status_row, 0, status_last_row, platform::screen_cols - 1, 0, status_attr);
    video_set_cursor(status_row, 0);
    write_rows();
    show_cursor(1);
    video_set_cursor(row, col);
    state.status_busy = 0;
    local_write(bright_yellow);
}

// Puts a one-line notice on the status rows; status_clock puts the layout
// back once notice_seconds have passed.
void status_notice(const char* notice) {
    redraw_status_rows([notice] {
        local_write(std::string(status_color) + " " + notice);
        state.clock_shown = 0;
        state.notice_until = platform::clock->now() + notice_seconds;
    });
}

void take_clock_text() {
    platform::local_time t = platform::clock->local(platform::clock->now());
    std::snprintf(state.clock_text.data(), state.clock_text.size(), "%02u:%02u",
                  unsigned(t.hour) % 100u, unsigned(t.minute) % 100u);
}

template <class... A>
std::string format(const char* f, A... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

// Cuts a status text to max visible columns; escape sequences take none.
std::string clipped(const std::string& s, int16_t max) {
    std::string out;
    int16_t cols = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            size_t j = i + 1;
            if (j < s.size() && s[j] == '[') {
                ++j;
                while (j < s.size() && !(s[j] >= '@' && s[j] <= '~')) ++j;
            }
            // Where a sequence is cut short, j stops at the end of s and the count is one too
            // many; append takes only what is there.
            out.append(s, i, j + 1 - i);
            i = j;
            continue;
        }
        // Skips rather than stops, so colour sequences beyond the cut are still copied and the row
        // ends in its proper colour.
        if (cols >= max) continue;
        out += s[i];
        ++cols;
    }
    return out;
}

void write_status_rows(int16_t layout) {
    const session_info& d = door_info;
    const char* c = state.clock_text.data();
    std::string top, bottom;
    if (layout == layout_keys) {
        top = format("%s            [F5] = Dos Shell        [F8] = Twit            [F10] = Chat",
                     status_color);
        bottom = format("%s          [Home] = User Info      [CF10] = Answer Page      [",
                        status_color);
        bottom += '\x18';
        bottom += '\x19';
        bottom += "] = Time";
    } else if (layout == layout_details) {
        top = format("%s %-29s   Home : %-13s   Bus : %-13s", status_color, d.city.data(),
                     d.home_phone.data(), d.business_phone.data());
        // The password itself never reaches the screen: one asterisk for
        // each of its characters.
        std::string mask(text(d.password).size(), '*');
        bottom = format(" Pwrd : %-12s     Subscription : %s       Page : %d", mask.c_str(),
                        d.expiration_date.data(), int(d.page_length));
    } else {
        if (d.local_mode) {
            top = format("%s%2d (%-5s) %-35s                     %s  %c%c%s%c%s%c%c", status_color,
                         int(d.node), "Local", d.user_name.data(), d.start_time_text.data(),
                         c[0], c[1], blink_on, ':', blink_off, c[3], c[4]);
        } else {
            // A rate of six digits widens its field into the gap, so that
            // the clock keeps its place.
            std::string rate = format("%5lu", static_cast<unsigned long>(d.baud));
            size_t wider = rate.size() - 5;
            std::string gap(wider < 20 ? 21 - wider : 1, ' ');
            top = format("%s%2d (%s) %-35s%s%s  %c%c%s%c%s%c%c", status_color, int(d.node),
                         rate.c_str(), d.user_name.data(), gap.c_str(), d.start_time_text.data(),
                         c[0], c[1], blink_on, ':', blink_off, c[3], c[4]);
        }
        bottom = format(" %s  TO = %4ld    Level = %3d    U = %4ld    D = %4ld        [End]=Keys",
                        d.last_call_date.data(), long(d.times_on), int(d.security_level),
                        long(d.uploads), long(d.downloads));
    }
    local_write(clipped(top, status_max_cols));
    video_set_cursor(status_last_row, 0);
    local_write(clipped(bottom, status_max_cols));
}

}  // namespace

void status_line(int16_t layout) {
    take_clock_text();
    redraw_status_rows([layout] {
        write_status_rows(layout);
        state.status_layout = layout;
        state.clock_shown = layout == layout_normal ? 1 : 0;
        state.notice_until = 0;
    });
}

void status_clock() {
    int64_t now = platform::clock->now();
    if (state.notice_until != 0 && now >= state.notice_until) {
        status_line(state.status_layout);
        return;
    }
    if (!state.clock_primed) {
        state.last_clock_update = now;
        state.clock_primed = 1;
        return;
    }
    if (!state.clock_shown || now - state.last_clock_update < 60) return;
    state.last_clock_update = now;
    take_clock_text();
    state.status_busy = 1;
    int16_t row = 0, col = 0;
    platform::console->get_cursor(row, col);
    show_cursor(0);
    video_set_cursor(status_row, clock_col);
    for (int16_t i = 0; i < 5; ++i) {
        platform::console->put_keep_attr(uint8_t(state.clock_text[size_t(i)]));
        video_set_cursor(status_row, int16_t(clock_col + i + 1));
    }
    video_set_cursor(row, col);
    show_cursor(1);
    state.status_busy = 0;
}

int16_t sysop_key(int16_t code) {
    switch (code) {
    case platform::key::f5:
        return dos_shell();
    case platform::key::f8:
        new_lines(1);
        set_color(bright_red);
        door_print("Returning You To The BBS", bell::ring, line_end::new_line);
        exit_door(0);
    case platform::key::f10:
        if (state.chat_active) return 0;
        chat();
        return 13;
    case platform::key::home:
        status_line(layout_normal);
        return key_status_changed;
    case platform::key::end:
        status_line(layout_keys);
        return key_status_changed;
    case platform::key::pgdn:
        status_line(layout_details);
        return key_status_changed;
    case platform::key::up:
        door_info.time_credit = int16_t(door_info.time_credit + time_key_minutes);
        return 0;
    case platform::key::down:
        door_info.time_credit = int16_t(door_info.time_credit - time_key_minutes);
        return 0;
    case platform::key::ctrl_f10:
        return key_ctrl_f10;
    default:
        return 0;
    }
}

void chat() {
    state.chat_active = 1;
    state.wrap_col = chat_wrap_col;
    state.column = 0;
    state.collecting = false;
    state.pending_len = 0;
    state.pending_word[0] = '\0';
    chat_clock(1);
    // No page stops inside chat: its line ends are not a display.
    const uint8_t saved_more = state.more_enabled;
    state.more_enabled = 0;

    set_color(bright_green);
    new_lines(2);
    door_print("Hi, This Is ");
    door_print(text(door_info.sysop_name), bell::ring, line_end::new_line);
    new_lines(1);

    int16_t last = 0;
    do {
        bool handled = false;
        if (local_key_waiting()) {
            set_color(bright_green);
            while (local_key_waiting()) {
                int16_t k = get_key();
                handled = true;
                last = k;
                if (k == esc || k == ctrl_x || k == ctrl_k) break;
                if (k >= 1 && k <= 255) wrap_put_char(k);
            }
        }
        if (!door_info.local_mode && !com_empty()) {
            set_color(bright_white);
            while (!com_empty()) {
                int16_t b = com_getc();
                if (b <= 0) continue;
                handled = true;
                last = b;
                if (b == ctrl_x) break;
                wrap_put_char(b);
            }
        }
        if (!handled) platform::clock->sleep_ms(chat_idle_sleep_ms, true);
    } while (last != esc && last != ctrl_x);

    state.chat_active = 0;
    state.more_enabled = saved_more;
    door_info.last_activity = platform::clock->now();
    chat_clock(0);
    set_color(bright_yellow);
}

int16_t dos_shell() {
    const char* shell = configured_shell();
    if (!shell) {
        status_notice(no_shell_notice);
        return 0;
    }
    new_lines(2);
    door_print(text(door_info.sysop_name));
    door_print(" Has Exited To Dos, Please Wait ...", bell::ring, line_end::new_line);
    std::string dir = platform::process->current_dir();
    (void)platform::process->run_shell(shell);   // a shell that cannot start returns at once
    if (!dir.empty()) (void)platform::process->change_dir(dir.c_str());
    clear_window();
    status_line(layout_normal);
    door_info.last_activity = platform::clock->now();
    new_lines(1);
    door_print("I'm Back!", bell::ring, line_end::new_line);
    return 13;
}

}  // namespace session
