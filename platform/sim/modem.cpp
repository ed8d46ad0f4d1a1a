// platform/sim/modem.cpp - the simulated Hayes modem and its caller.
#include "platform/sim/modem.h"

#include <deque>

#include "platform/clock.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"

namespace sim {

namespace {

// Built positionally as {ticks, carrier, result} in dial and modem_answer, so the field order
// matters. An empty result is allowed: the dial then ends without a result line, and only carrier,
// if set, tells the door.
struct answer {
    int32_t after_ticks = 0;
    bool carrier = false;
    std::string result;
};

// The kind chooses which fields of caller_step count: at_time reads at_ms, after_text reads seen,
// delay_ms and seen_at_ms, and the other two need none of these.
enum class step_kind : uint8_t { now, on_connect, at_time, after_text };

struct caller_step {
    step_kind kind = step_kind::now;
    int64_t at_ms = 0;
    std::string seen;
    int64_t delay_ms = 0;  // after_text: this long after seen was sent
    // Stays -1 until run_script finds seen in what the door sent, then keeps that moment so that
    // delay_ms counts from the first sighting.
    int64_t seen_at_ms = -1;
    std::string keys;
    void (*action)() = nullptr;           // run instead of typing keys
};

// A fresh state has a call up that is not counted in connects, so connects is 0 until the first
// dial that raises carrier.
struct modem_state {
    bool online = true;
    bool held = false;                    // escaped: command mode, the call still up
    // The escape being watched for: the time of the door's last byte, the
    // "+" seen so far and the silence before the first one.
    int64_t last_byte_ms = -1;
    // Runs 0 to 3. A byte that does not continue the sequence, a fourth "+" included, sets it back
    // to 0.
    int pluses = 0;
    int64_t quiet_before_ms = 0;
    std::vector<escape_guards> escapes;
    bool says_ok = true;
    modem_settings set;
    std::deque<std::pair<int64_t, std::string>> later;  // answers due at a moment
    bool hold_cts = false;
    std::string command;                  // the command line being collected
    std::vector<std::string> commands;
    std::deque<answer> answers;
    bool dialling = false;
    int64_t answer_due_ms = 0;            // when the current dial is answered
    answer current;
    int64_t drop_at_ms = -1;
    int32_t connects = 0, hangups = 0;
    std::string since_connect;
    // The caller's script and the marks of its current step.
    std::deque<caller_step> steps;
    bool step_started = false;
    int32_t step_connects = 0;            // connects when the step started
    size_t step_sent_mark = 0;            // line_sent() size when it started
    bool in_poll = false;
};

// The line hooks and the public functions all work on this one object, so there is one modem at a
// time and install_modem resets it by assignment.
modem_state modem;

// Folds only s to upper case; prefix must already be upper case or its letters never match.
bool ieq_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}

// A result in the modem's form: words between line ends, or with ATV0 its
// number and a CR.
std::string result_text(std::string_view text) {
    if (modem.set.numeric) {
        static constexpr std::pair<const char*, const char*> codes[] = {
            {"OK", "0"},          {"RING", "2"}, {"NO CARRIER", "3"}, {"ERROR", "4"},
            {"NO DIALTONE", "6"}, {"BUSY", "7"}, {"NO ANSWER", "8"},
        };
        for (const auto& c : codes)
            if (text == c.first) return std::string(c.second) + "\r";
        // A bare "CONNECT" (7 characters) gives "1"; anything longer, such as "CONNECT 2400",
        // gives "12". Text that is in neither this test nor the table goes out as words, but still
        // with a CR alone.
        if (ieq_prefix(text, "CONNECT")) return text.size() == 7 ? "1\r" : "12\r";
        return std::string(text) + "\r";
    }
    return "\r\n" + std::string(text) + "\r\n";
}

void say(std::string_view text) {
    if (text.empty()) return;
    line_receives(result_text(text));
}

// An answer to a command: at once, or as late as the modem is set to.
void answer_command(std::string_view text) {
    if (!modem.says_ok && text == "OK") return;
    // A delayed answer is stored as words and only put into the modem's form when modem_poll sends
    // it, so an ATV0 or ATV1 taken meanwhile changes how it looks.
    if (modem.set.answer_delay_ms <= 0) return say(text);
    modem.later.emplace_back(elapsed_ms() + modem.set.answer_delay_ms, std::string(text));
}

bool stream_line() { return !line_modem_lines(); }

bool escape_watched() { return modem.set.escape; }

void hang_up() {
    // Only a call that was up counts, so dropping DTR on an idle line or during a dial leaves the
    // count alone.
    if (modem.online || modem.held) ++modem.hangups;
    modem.online = false;
    modem.held = false;
    modem.pluses = 0;
    modem.dialling = false;
    set_dcd(modem.set.carrier_always_on);
}

// The far side ends the call: on a line without DCD the door hears of it
// only through the result line.
void call_dropped() {
    // Read before hang_up clears both flags; otherwise NO CARRIER would never be reported.
    bool was_up = modem.online || modem.held;
    hang_up();
    if (was_up && stream_line()) say("NO CARRIER");
}

// The guard time after the third "+" is noticed by polling, not by a byte: with the last "+" at
// 5000 ms this turns true at 6000 ms, if the door sent nothing in between.
bool escape_complete(int64_t now) {
    return modem.online && escape_watched() && modem.pluses == 3 &&
           now - modem.last_byte_ms >= escape_guard_ms;
}

void connect() {
    modem.online = true;
    ++modem.connects;
    modem.since_connect.clear();
    set_dcd(true);
}

void start_step() {
    modem.step_started = true;
    modem.step_connects = modem.connects;
    // Text the door sent before the step reached the front does not count: the search for seen
    // begins at this offset in line_sent().
    modem.step_sent_mark = line_sent().size();
}

// Runs the caller's steps that are due, in order.
void run_script() {
    while (!modem.steps.empty()) {
        if (!modem.step_started) start_step();
        // s refers to the queue's front element, so the seen_at_ms stored through front() below is
        // what the due test reads. Text seen at 5000 ms with a delay of 300 ms makes the step due
        // at 5300 ms.
        const caller_step& s = modem.steps.front();
        bool due = false;
        switch (s.kind) {
        case step_kind::now: due = true; break;
        case step_kind::on_connect: due = modem.connects > modem.step_connects; break;
        case step_kind::at_time: due = elapsed_ms() >= s.at_ms; break;
        case step_kind::after_text:
            if (modem.steps.front().seen_at_ms < 0 &&
                line_sent().find(s.seen, modem.step_sent_mark) != std::string::npos)
                modem.steps.front().seen_at_ms = elapsed_ms();
            due = s.seen_at_ms >= 0 && elapsed_ms() >= s.seen_at_ms + s.delay_ms;
            break;
        }
        // A step that is due while no call is up stays at the front with its marks, and runs at a
        // poll after the next connection.
        if (!due || !modem.online) return;
        // The pointer is copied because pop_front destroys the step. The action runs after the
        // pop, so it sees the queue without its own step, and one that drops the call stops the
        // loop at the next step.
        void (*action)() = s.action;
        if (!action) line_receives(s.keys);
        modem.steps.pop_front();
        modem.step_started = false;
        if (action) action();
    }
}

void modem_poll() {
    // A script action or add_step may call back in here while a poll is running. The nested call
    // does nothing; a step added that way is picked up by the loop of the outer run_script.
    if (modem.in_poll) return;
    modem.in_poll = true;
    int64_t now = elapsed_ms();
    // The drop comes before the escape test: hang_up clears online and pluses, so when both fall
    // due together the call ends and no escape is recorded.
    if (modem.drop_at_ms >= 0 && now >= modem.drop_at_ms) {
        modem.drop_at_ms = -1;
        call_dropped();
    }
    if (escape_complete(now)) {
        modem.online = false;
        modem.held = true;
        modem.pluses = 0;
        modem.escapes.push_back(escape_guards{modem.quiet_before_ms, -1});
        answer_command("OK");
    }
    while (!modem.later.empty() && now >= modem.later.front().first) {
        say(modem.later.front().second);
        modem.later.pop_front();
    }
    if (modem.dialling && now >= modem.answer_due_ms) {
        modem.dialling = false;
        // Carrier rises before the result is sent, so DCD is already up when the door reads its
        // CONNECT line. The script runs later in the same poll and can type at once on the new
        // call.
        if (modem.current.carrier) connect();
        say(modem.current.result);
    }
    set_cts(!modem.hold_cts);
    run_script();
    modem.in_poll = false;
}

void dial() {
    set_ri(false);
    // With no answer queued and no timeout, dialling stays false and no result ever comes. With a
    // timeout of 30000 ms, a NO CARRIER answer is made up for that moment.
    if (modem.answers.empty()) {
        // Never answered: the modem's own wait for carrier ends it, if it has one.
        if (modem.set.dial_timeout_ms < 0) return;
        modem.current = answer{0, false, "NO CARRIER"};
        modem.dialling = true;
        modem.answer_due_ms = elapsed_ms() + modem.set.dial_timeout_ms;
        return;
    }
    modem.current = modem.answers.front();
    modem.answers.pop_front();
    modem.dialling = true;
    // Adding 0.5 rounds to the nearest millisecond, since the cast cuts the fraction off.
    modem.answer_due_ms = elapsed_ms() +
        int64_t(double(modem.current.after_ticks) * 1000.0 / platform::ticks_per_second + 0.5);
    // A queued answer later than the timeout is used up but replaced: due after 40000 ms with a
    // timeout of 30000 ms, it becomes NO CARRIER at 30000 ms. One due exactly at the timeout still
    // counts.
    if (modem.set.dial_timeout_ms >= 0 &&
        modem.answer_due_ms > elapsed_ms() + modem.set.dial_timeout_ms) {
        modem.current = answer{0, false, "NO CARRIER"};
        modem.answer_due_ms = elapsed_ms() + modem.set.dial_timeout_ms;
    }
}

void command_line(std::string cmd) {
    // What comes before "AT" on a line is no part of the command.
    std::string u = upper(cmd);
    // upper keeps the length, so the position found in u fits cmd too: "+++ATH0" gives 3 and both
    // become "ATH0". A line without "AT" is recorded but gets no answer.
    size_t at = u.find("AT");
    if (at == std::string::npos) {
        modem.commands.push_back(cmd);
        return;
    }
    cmd.erase(0, at);
    u.erase(0, at);
    modem.commands.push_back(cmd);
    if (u == "ATH1") {
        set_ri(false);
    } else if (u == "ATH0" || u == "ATH") {
        if (modem.held) hang_up();        // ends a call held after an escape
    } else if (u == "ATV0" || u == "ATV1") {
        // Set before the answer below, so ATV0 is itself answered "0" and ATV1 is answered in
        // words.
        modem.set.numeric = u == "ATV0";
    } else if (u.find('D', 2) != std::string::npos) {
        dial();
        return;                           // a dial answers with its result
    }
    answer_command("OK");
}

void modem_byte(uint8_t byte) {
    int64_t now = elapsed_ms();
    // Before the first byte there is no earlier time to measure from; adding the guard makes the
    // silence long enough even at 0 ms, so a "+" sent first can begin an escape.
    int64_t quiet = modem.last_byte_ms < 0 ? now + escape_guard_ms : now - modem.last_byte_ms;
    modem.last_byte_ms = now;
    // The first byte after an escape completes its record with the silence since the third "+",
    // whatever mode the modem is in by then.
    if (!modem.escapes.empty() && modem.escapes.back().after_ms < 0)
        modem.escapes.back().after_ms = quiet;
    if (modem.online) {
        if (escape_watched()) {
            // The first "+" needs at least 1000 ms of silence before it, the second and third less
            // than that. After 1200 ms of silence, three "+" 50 ms apart reach 3 with
            // quiet_before_ms at 1200.
            bool next_plus = byte == '+' && modem.pluses < 3 &&
                             (modem.pluses == 0 ? quiet >= escape_guard_ms : quiet < escape_guard_ms);
            if (next_plus && modem.pluses == 0) modem.quiet_before_ms = quiet;
            modem.pluses = next_plus ? modem.pluses + 1 : 0;
        }
        modem.since_connect.push_back(char(byte));
        return;
    }
    // The byte is used up here, neither echoed nor collected. A dial command should therefore end
    // in CR alone, as an LF following it would end the dial.
    if (modem.dialling) {
        // Any character ends a dial in progress.
        modem.dialling = false;
        say("NO CARRIER");
        return;
    }
    if (modem.set.echo) line_receives(std::string(1, char(byte)));
    if (byte == '\r' || byte == '\n') {
        // An empty line is ignored, so the LF of a CR LF pair does not become a second command.
        if (!modem.command.empty()) command_line(modem.command);
        modem.command.clear();
    } else {
        modem.command.push_back(char(byte));
    }
}

void modem_dtr(bool on) {
    // Only DTR falling acts, and only if the modem obeys it; a half-collected command is thrown
    // away with the call.
    if (!on && modem.set.obeys_dtr) {
        hang_up();
        modem.command.clear();
    }
}

// When the modem or the caller will next send the door something.
int64_t next_input_ms() {
    int64_t next = -1;
    auto take = [&next](int64_t t) { if (next < 0 || t < next) next = t; };
    if (modem.dialling && (!modem.current.result.empty() || modem.current.carrier))
        take(modem.answer_due_ms);
    if (modem.online && !modem.steps.empty() && modem.steps.front().kind == step_kind::at_time)
        take(modem.steps.front().at_ms);
    if (stream_line() && modem.drop_at_ms >= 0 && (modem.online || modem.held))
        take(modem.drop_at_ms);           // its NO CARRIER
    if (modem.says_ok && modem.online && escape_watched() && modem.pluses == 3)
        take(modem.last_byte_ms + escape_guard_ms);
    if (!modem.later.empty()) take(modem.later.front().first);
    if (modem.online && !modem.steps.empty() && modem.steps.front().kind == step_kind::after_text &&
        modem.steps.front().seen_at_ms >= 0)
        take(modem.steps.front().seen_at_ms + modem.steps.front().delay_ms);
    return next;
}

// Polls at once, so a step that is already due and first in the queue runs before this returns if
// a call is up.
void add_step(caller_step s) {
    modem.steps.push_back(std::move(s));
    modem_poll();
}

}  // namespace

void install_modem() {
    install_serial_line();
    // Clears everything a previous test left behind, queued answers, script and settings included.
    modem = modem_state{};
    on_line_send(modem_byte);
    on_line_dtr(modem_dtr);
    on_line_poll(modem_poll);
    on_line_next_input(next_input_ms);
}

void modem_answer(int32_t after_ticks, bool carrier, std::string_view result) {
    modem.answers.push_back(answer{after_ticks, carrier, std::string(result)});
}
void modem_says_ok(bool on) { modem.says_ok = on; }
void modem_set(const modem_settings& settings) {
    modem.set = settings;
    // DCD is worked out again at once, so turning carrier_always_on off while no call is up lowers
    // it.
    set_dcd(modem.online || modem.held || settings.carrier_always_on);
}
void modem_ring() {
    set_ri(true);
    say("RING");
}
void modem_hold_cts(bool low) {
    modem.hold_cts = low;
    // Takes effect immediately; modem_poll sets the line again from hold_cts at each poll, so the
    // flag must be changed with it.
    set_cts(!low);
}
void modem_drop_carrier() { call_dropped(); }
void modem_drop_carrier_at(int64_t at_ms) { modem.drop_at_ms = at_ms; }

bool modem_online() { return modem.online; }
bool modem_holding() { return modem.held; }
const std::vector<escape_guards>& modem_escapes() { return modem.escapes; }
int32_t modem_connects() { return modem.connects; }
int32_t modem_hangups() { return modem.hangups; }
const std::vector<std::string>& modem_commands() { return modem.commands; }
const std::string& sent_since_connect() { return modem.since_connect; }

void caller_types(std::string_view keys) {
    add_step(caller_step{step_kind::now, 0, {}, 0, -1, std::string(keys)});
}
void caller_types_on_connect(std::string_view keys) {
    add_step(caller_step{step_kind::on_connect, 0, {}, 0, -1, std::string(keys)});
}
void caller_types_at(int64_t at_ms, std::string_view keys) {
    add_step(caller_step{step_kind::at_time, at_ms, {}, 0, -1, std::string(keys)});
}
void caller_types_after(std::string_view seen, std::string_view keys, int64_t delay_ms) {
    add_step(caller_step{step_kind::after_text, 0, std::string(seen), delay_ms, -1, std::string(keys)});
}
void caller_acts_after(std::string_view seen, void (*action)()) {
    add_step(caller_step{step_kind::after_text, 0, std::string(seen), 0, -1, {}, action});
}
size_t caller_steps_left() { return modem.steps.size(); }

}  // namespace sim
