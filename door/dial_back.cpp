// door/dial_back.cpp - the modem dial-back.
#include "door/dial_back.h"

#include <algorithm>

#include "door/callback.h"
#include "door/caller_log.h"
#include "door/config.h"
#include "door/main_flow.h"
#include "door/modem_dialogue.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"

namespace door {
namespace {

constexpr std::string_view off_hook = "ATH1\r\n";
constexpr std::string_view on_hook = "ATH0\r\n";

// Waits, in timer ticks.
constexpr int16_t ring_dismiss_ticks = 18;
constexpr int16_t max_dismissals = 3;          // of calls ringing in before one attempt
constexpr int16_t cancel_ticks = 91;           // about 5 seconds for the modem to end a cancelled dial
constexpr int16_t carrier_polls = 1080;        // one a tick: about 59 seconds an attempt
constexpr int16_t ticks_per_delay_second = 18;
constexpr int16_t answer_settle_ticks = 18;  // for the result line after carrier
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

namespace {

enum class attempt_end : uint8_t { connected, busy, voice, silent_carrier, failed };

// The modem's answer to the dial, as lines up to its final result. The
// door's own limit (about 59 seconds) ends a dial the modem has not ended
// itself: any character cancels it, and the modem's result is awaited
// before the next attempt, so that the next dial never lands in this one.
attempt_end await_dial() {
    const bool modem_lines = !session::com.stream_line;
    const bool carrier_before = modem_lines && session::carrier_detect();
    const int32_t delay_ticks = int32_t(ticks_per_delay_second) * config.connect_delay;
    int32_t settle_left = -1;
    for (int16_t poll = 0; poll < carrier_polls; ++poll) {
        modem_reply r = await_result(1);
        switch (r.result) {
        case modem_result::connect: return attempt_end::connected;
        case modem_result::busy: return attempt_end::busy;
        case modem_result::voice: return attempt_end::voice;
        case modem_result::none:
        case modem_result::ring: break;
        default: return attempt_end::failed;  // NO CARRIER, NO ANSWER, ERROR ...
        }
        // Carrier came up without a result line: the modem has its time to
        // say what it is, then the call is given up as without an answer.
        if (modem_lines && !carrier_before && settle_left < 0 && session::carrier_detect())
            settle_left = answer_settle_ticks + delay_ticks;
        if (settle_left >= 0 && settle_left-- == 0) return attempt_end::silent_carrier;
    }
    session::send_string("\r");
    const modem_result r = await_result(cancel_ticks).result;
    // A connection made as the cancel went out is hung up again: the
    // attempt is over.
    if (r == modem_result::connect) (void)escape_and_hang_up(false);
    else if (!is_final(r)) (void)modem_command("ATH0");
    return attempt_end::failed;
}

// A connection needs carrier detect as well, on a line that has it.
bool carrier_follows() {
    for (int16_t t = 0; t < modem_answer_ticks; ++t) {
        if (session::carrier_detect()) return true;
        session::wait_ticks(1);
    }
    return session::carrier_detect() != 0;
}

void wait_connect_delay() {
    for (int32_t left = int32_t(ticks_per_delay_second) * config.connect_delay; left > 0;
         left -= 18 * 60)
        session::wait_ticks(int16_t(std::min<int32_t>(left, 18 * 60)));
}

// An incoming call rings: the ring indicator, or a RING line among what
// the modem sent.
bool ringing() {
    (void)await_result(0);
    return session::ring_detect() || dialogue.ring_seen;
}

// Off hook and back on, to get rid of a ringing call.
void dismiss_incoming_call() {
    session::send_string(off_hook);
    session::wait_ticks(ring_dismiss_ticks);
    session::send_string(on_hook);
    session::wait_ticks(ring_dismiss_ticks);
    dialogue.ring_seen = false;
}

// Brings the modem to the moment of a dial: no incoming call ringing, AT
// answered OK, nothing received left over. A modem that goes off hook to
// dial while a call comes in takes that call, and whoever rang could then
// answer in the called number's place; so a ring noticed up to the last
// moment (a RING line that came with the answer to AT) is dismissed and
// the modem asked again. False when the attempt cannot be dialled: fault
// says why, or is none when the line kept ringing.
bool ready_to_dial(hang_up_fault& fault) {
    for (int16_t dismissals = 0;; ++dismissals) {
        fault = hang_up_fault::none;
        if (ringing()) {
            if (dismissals == max_dismissals) return false;
            dismiss_incoming_call();
        }
        fault = check_command_mode();
        if (fault != hang_up_fault::none) return false;
        // Only what comes after the dial is the modem's answer.
        discard_received();
        if (!ringing()) return true;
    }
}

// The dial-back ends without a connection: there is no caller on the line
// any more, and the modem is left on hook in command mode for the BBS.
uint8_t end_without_caller(bool connected) {
    if (connected) (void)escape_and_hang_up(false);
    else (void)modem_command("ATH0");
    session::set_line_carrier(0);
    session::state.no_caller = true;
    return 0;
}

// The modem could not be shown to be on hook: dialling now could reach
// the caller still on line, who could then answer in the modem's place.
uint8_t refuse_to_dial(hang_up_fault fault) {
    state.sysop_note = "Call-back not dialled: " + hang_up_advice(fault);
    session::local_write(session::bright_red);
    session::local_write("\r\n" + state.sysop_note + "\r\n");
    session::set_line_carrier(0);
    session::state.no_caller = true;
    return 0;
}

}  // namespace

uint8_t dial_back() {
    if (session::door_info.local_mode) return 1;
    log_event(event::drop_to_call_back, "");
    std::string dial = dial_string();
    reset_dialogue();
    hang_up_fault fault = hang_up_modem();
    // Answers in words from here on, whatever the modem was set to.
    if (fault == hang_up_fault::none && modem_command("ATV1").result != modem_result::ok)
        fault = hang_up_fault::command_unanswered;
    // For the sysop only: what is dialled, with its carriage return.
    session::local_write(dial);
    if (fault != hang_up_fault::none) return refuse_to_dial(fault);

    for (int16_t attempt = 0; attempt < config.dial_attempts; ++attempt) {
        if (!ready_to_dial(fault)) {
            if (fault != hang_up_fault::none) return refuse_to_dial(fault);
            // An incoming call kept ringing (or the ring indicator is stuck):
            // this attempt is not dialled, and the sysop sees why.
            session::local_write("\r\nNot dialled: a call kept ringing in.\r\n");
            continue;
        }
        session::send_string(dial);
        attempt_end end = await_dial();
        // A call whose carrier is gone as it comes is no connection: the
        // next attempt finds out whether the modem is back on hook.
        if (end == attempt_end::connected && !session::com.stream_line && !carrier_follows())
            end = attempt_end::failed;
        switch (end) {
        case attempt_end::connected:
            session::set_line_carrier(1);
            wait_connect_delay();
            log_event(event::connection_complete, "");
            // The door's own call: it is hung up at the end unless the
            // caller passes (do_callback).
            session::state.hang_up_at_exit = true;
            return 1;
        case attempt_end::busy: log_event(event::no_connect_busy, ""); return end_without_caller(false);
        case attempt_end::voice:
            log_event(event::no_connect_voice, "");
            return end_without_caller(false);
        case attempt_end::silent_carrier: return end_without_caller(true);
        case attempt_end::failed: break;
        }
    }
    return end_without_caller(false);
}

}  // namespace door
