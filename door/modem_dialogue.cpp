// door/modem_dialogue.cpp - the modem's command mode: result lines, and the
// proof that the modem is on hook.
#include "door/modem_dialogue.h"

#include <array>

#include "platform/clock.h"
#include "session/serial.h"

namespace door {

dialogue_state dialogue;

void reset_dialogue() { dialogue = {}; }

namespace {

constexpr size_t line_max = 80;  // a result line is short; the rest of a long line is passed over

char fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

void note(char kind, std::string_view text) {
    if (dialogue.trace) dialogue.trace->push_back({platform::clock->ticks(), kind, std::string(text)});
}

// Sends a command of the hang-up as it stands (its line end included).
void send_noted(std::string_view command) {
    std::string_view shown = command;
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.remove_suffix(1);
    note('>', shown);
    session::send_string(command);
}

bool starts_with_word(std::string_view line, std::string_view word) {
    if (line.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (fold(line[i]) != word[i]) return false;
    // The word must end there: "CONNECT 33600", "CONNECT/ARQ", not "CONNECTED".
    return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '/';
}

struct result_word {
    std::string_view word;
    modem_result result;
};

constexpr std::array<result_word, 12> result_words{{
    {"OK", modem_result::ok},
    {"CONNECT", modem_result::connect},
    {"RING", modem_result::ring},
    {"NO CARRIER", modem_result::no_carrier},
    {"ERROR", modem_result::error},
    {"NO DIALTONE", modem_result::no_dialtone},
    {"NO DIAL TONE", modem_result::no_dialtone},
    {"BUSY", modem_result::busy},
    {"NO ANSWER", modem_result::no_answer},
    {"VOICE", modem_result::voice},
    {"DELAYED", modem_result::other_failure},
    {"BLACKLISTED", modem_result::other_failure},
}};

constexpr std::array<modem_result, 10> numeric_results{
    modem_result::ok,        modem_result::connect, modem_result::ring,        modem_result::no_carrier,
    modem_result::error,     modem_result::connect, modem_result::no_dialtone, modem_result::busy,
    modem_result::no_answer, modem_result::connect,
};

modem_result numeric_result(std::string_view s) {
    if (s.empty() || s.size() > 2) return modem_result::none;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return modem_result::none;
        n = n * 10 + (c - '0');
    }
    if (n < int(numeric_results.size())) return numeric_results[size_t(n)];
    // 10 and up: CONNECT at the speeds and with the protocols of the
    // modem's own table; 40 and up report carriers and protocols, no result.
    return n < 40 ? modem_result::connect : modem_result::none;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The escape: guard time of silence, "+++", and the modem's answer after
// its own guard time. The door keeps silent for its whole guard time after
// the "+++" even when an answer comes sooner, so that the modem's escape
// is never cut short by the next command.
modem_reply send_escape() {
    session::wait_ticks(session::escape_guard_ticks);
    discard_received();
    send_noted("+++");
    modem_reply r = await_result(session::escape_guard_ticks + modem_answer_ticks);
    if (r.ticks < session::escape_guard_ticks)
        session::wait_ticks(int16_t(session::escape_guard_ticks - r.ticks));
    return r;
}

bool hung_up(modem_result r) { return r == modem_result::ok || r == modem_result::no_carrier; }

}  // namespace

modem_result classify_line(std::string_view line) {
    line = trimmed(line);
    if (modem_result n = numeric_result(line); n != modem_result::none) return n;
    for (const result_word& w : result_words)
        if (starts_with_word(line, w.word)) {
            // "RING" is a line of its own; "RINGING" and "RING 2" are not results.
            if (w.result == modem_result::ring && line.size() != w.word.size()) continue;
            if (w.result == modem_result::ok && line.size() != w.word.size()) continue;
            return w.result;
        }
    return modem_result::none;
}

std::string_view result_text(modem_result r) {
    for (const result_word& w : result_words)
        if (w.result == r) return w.word;
    return {};
}

bool is_final(modem_result r) { return r != modem_result::none && r != modem_result::ring; }

void discard_received() {
    // A RING among what is discarded still tells of an incoming call.
    while (await_result(0).result != modem_result::none) {
    }
    session::com_flush();
    dialogue.partial.clear();
}

modem_reply await_result(int32_t ticks) {
    modem_reply reply;
    for (;;) {
        for (int16_t b = session::com_getc(); b >= 0; b = session::com_getc()) {
            if (b != '\r' && b != '\n') {
                if (dialogue.partial.size() < line_max) dialogue.partial.push_back(char(b));
                continue;
            }
            std::string line;
            line.swap(dialogue.partial);
            if (!line.empty()) note('<', line);
            modem_result r = classify_line(line);
            if (r == modem_result::ring) dialogue.ring_seen = true;
            if (!is_final(r)) continue;
            reply.result = r;
            reply.line = std::move(line);
            return reply;
        }
        if (reply.ticks >= ticks) return reply;
        session::wait_ticks(1);
        ++reply.ticks;
    }
}

modem_reply modem_command(std::string_view command, int32_t ticks) {
    discard_received();
    std::string text(command);
    text += '\r';
    send_noted(text);
    return await_result(ticks);
}

hang_up_fault escape_and_hang_up(bool escape_ok_required) {
    modem_reply escape = send_escape();
    if (escape.result != modem_result::ok && escape_ok_required) return hang_up_fault::escape_unanswered;
    if (!hung_up(modem_command("ATH0").result)) return hang_up_fault::hang_up_unanswered;
    return hang_up_fault::none;
}

hang_up_fault check_command_mode() {
    return modem_command("AT").result == modem_result::ok ? hang_up_fault::none
                                                          : hang_up_fault::command_unanswered;
}

hang_up_fault hang_up_modem() {
    hang_up_fault fault = hang_up_fault::none;
    if (session::com.stream_line) {
        fault = escape_and_hang_up(true);
        if (fault != hang_up_fault::none) return fault;
        session::set_line_carrier(0);
        // Off hook while the line rests, so that no call comes in meanwhile.
        send_noted("ATH1\r\n");
        session::wait_ticks(carrier_fall_ticks);
    } else {
        note('-', "DTR dropped");
        session::set_dtr(0);
        send_noted("ATH1\r\n");
        bool fell = false;
        for (int16_t t = 0; t < carrier_fall_ticks; ++t) {
            if (!session::carrier_detect()) fell = true;
            session::wait_ticks(1);
        }
        note('-', fell ? "carrier fell with DTR" : "carrier stayed up with DTR down");
        session::set_dtr(1);
        note('-', "DTR raised");
        if (!fell) {
            // The modem ignored DTR, or its carrier detect is always on: the
            // escape brings back one still on line, and a modem already in
            // command mode takes the "+++" as the start of the ATH0 line.
            fault = escape_and_hang_up(false);
            if (fault != hang_up_fault::none) return hang_up_fault::carrier_stays;
            return check_command_mode();
        }
    }
    return hung_up(modem_command("ATH0").result) ? hang_up_fault::none
                                                 : hang_up_fault::hang_up_unanswered;
}

std::string hang_up_advice(hang_up_fault fault) {
    switch (fault) {
    case hang_up_fault::none: return {};
    case hang_up_fault::carrier_stays:
        return "the modem kept carrier when DTR dropped and did not answer the escape and "
               "ATH0 with OK. Set AT&D2 (hang up when DTR drops) and AT&C1 (carrier detect "
               "follows the call), and keep the escape enabled (ATS2=43).";
    case hang_up_fault::escape_unanswered:
        return "the modem did not answer the escape (+++) with OK. Enable its escape "
               "(ATS2=43, guard time ATS12=50) and its result codes (ATQ0).";
    case hang_up_fault::hang_up_unanswered:
        return "the modem did not answer ATH0 with OK. Enable its result codes (ATQ0), "
               "and set AT&D2, AT&C1 and the escape (ATS2=43).";
    case hang_up_fault::command_unanswered:
        return "the modem did not answer AT with OK in time. Enable its result codes (ATQ0), "
               "and set AT&D2, AT&C1 and the escape (ATS2=43).";
    }
    return {};
}

}  // namespace door
