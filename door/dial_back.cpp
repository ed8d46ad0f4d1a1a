// door/dial_back.cpp - the modem dial-back.
#include "door/dial_back.h"

#include <algorithm>

#include "door/callback.h"
#include "door/caller_log.h"
#include "door/config.h"
#include "door/main_flow.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/terminal.h"

namespace door {
namespace {

constexpr std::string_view off_hook = "ATH1\r\n";
constexpr std::string_view on_hook = "ATH0\r\n";

// Waits, in timer ticks.
constexpr int16_t on_hook_ticks = 72;          // about 4 seconds with the line put down
constexpr int16_t after_on_hook_ticks = 9;
constexpr int16_t ring_dismiss_ticks = 18;
constexpr int16_t carrier_polls = 1080;        // one a tick: about 59 seconds an attempt
constexpr int16_t ticks_per_delay_second = 18;
constexpr int16_t answer_settle_ticks = 18;    // lets the rest of the result line arrive
constexpr size_t dial_string_max = 24;
constexpr int16_t text_max = 255;              // lengths of find_text's texts are 8-bit

void append_digits(std::string& out, std::string_view number, size_t from, size_t count) {
    for (size_t i = from; i < from + count && i < number.size(); ++i)
        if (number[i] >= '0' && number[i] <= '9') out += number[i];
}

char fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace

// Only digits of the number reach the modem: a number as the BBS stored it
// may hold anything, and the modem would take it as commands.
std::string dial_string() {
    const callback_state& c = callback;
    std::string s = config.dial_prefix.substr(0, dial_prefix_max);
    bool local_code = c.area_code == config.local_area_code;
    if (!local_code) {
        s += '1';
        if (!state.zone_call) append_digits(s, c.area_code, 0, 3);
    } else if (state.zone_call) {
        s += '1';
    }
    append_digits(s, c.chosen_number, 5, 3);
    append_digits(s, c.chosen_number, 9, 4);
    if (s.size() > dial_string_max - 1) s.resize(dial_string_max - 1);
    s += '\r';
    return s;
}

uint8_t read_modem_answer(std::array<char, modem_answer_max + 1>& answer) {
    answer.fill('\0');
    if (session::com_empty()) return 0;
    session::wait_ticks(answer_settle_ticks);
    int16_t n = 0;
    while (n < modem_answer_max) {
        int16_t b = session::com_getc();
        if (b < 0) break;
        answer[size_t(n++)] = char(b);
    }
    return 1;
}

int16_t find_text(std::string_view needle, std::string_view text) {
    if (text.size() > size_t(text_max)) text = text.substr(0, size_t(text_max));
    if (needle.size() > size_t(text_max)) needle = needle.substr(0, size_t(text_max));
    if (needle.empty() || text.empty() || needle.size() > text.size()) return 0;
    for (size_t p = 0; p + needle.size() <= text.size(); ++p) {
        size_t i = 0;
        while (i < needle.size() && fold(text[p + i]) == fold(needle[i])) ++i;
        if (i == needle.size()) return int16_t(p + 1);
    }
    return 0;
}

uint8_t dial_back() {
    if (session::door_info.local_mode) return 1;
    session::set_dtr(0);
    session::send_string(off_hook);
    log_event(event::drop_to_call_back, "");
    std::string dial = dial_string();
    session::wait_ticks(on_hook_ticks);
    session::set_dtr(1);
    session::send_string(on_hook);
    session::wait_ticks(after_on_hook_ticks);
    // For the sysop only: what is dialled, with its carriage return.
    session::local_write(dial);

    for (int16_t attempt = 0; attempt < config.dial_attempts; ++attempt) {
        if (session::ring_detect()) {
            // An incoming call is ringing: off hook and back on to get rid of it.
            session::send_string(off_hook);
            session::wait_ticks(ring_dismiss_ticks);
            session::send_string(on_hook);
            session::wait_ticks(ring_dismiss_ticks);
        }
        // Only what comes after the dial is the modem's answer: keys the
        // caller typed ahead before the line was dropped, and whatever the
        // modem said to the commands, would fill the answer and hide the
        // CONNECT.
        session::com_flush();
        session::send_string(dial);
        for (int16_t poll = 0; poll < carrier_polls; ++poll) {
            session::wait_ticks(1);
            if (!session::carrier_detect()) continue;
            // The first carrier decides: no other attempt follows.
            for (int32_t left = int32_t(ticks_per_delay_second) * config.connect_delay; left > 0;
                 left -= 18 * 60)
                session::wait_ticks(int16_t(std::min<int32_t>(left, 18 * 60)));
            std::array<char, modem_answer_max + 1> answer{};
            read_modem_answer(answer);
            std::string_view text(answer.data());
            if (find_text("CONNECT", text)) {
                log_event(event::connection_complete, "");
                return 1;
            }
            if (find_text("BUSY", text)) {
                log_event(event::no_connect_busy, "");
                return 0;
            }
            if (find_text("VOICE", text)) log_event(event::no_connect_voice, "");
            return 0;
        }
        session::com_flush();
    }
    return 0;
}

}  // namespace door
