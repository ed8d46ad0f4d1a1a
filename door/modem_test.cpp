// door/modem_test.cpp - the sysop's modem test. The port is opened by the
// session's driver as the door opens it (its lock file and flock, the
// speed from DOOR.SYS, CTS flow control on a line with modem status
// lines); every command goes through the door's modem dialogue, whose
// trace shows each line the modem sent and when.
#include "door/modem_test.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "door/callback.h"
#include "door/config.h"
#include "door/dial_back.h"
#include "door/main_flow.h"
#include "door/modem_dialogue.h"
#include "door/screening.h"
#include "door/setup_check.h"
#include "door/shown_text.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "session/door_info.h"
#include "session/drop_file.h"
#include "session/serial.h"
#include "session/state.h"

namespace door {

namespace {

constexpr const char* default_config_path = "ZINTRA.CNF";
constexpr int16_t receive_ring_bytes = 1200;
// How long a dial may take before the door gives it up (as the call-back:
// about 59 seconds), and how long the modem then has to end it, in ticks.
constexpr int32_t dial_wait_ticks = 1080;
constexpr int32_t cancel_wait_ticks = 91;

struct options {
    const char* config_path = default_config_path;
    int16_t port = 0;            // 1 COM1, 2 COM2; 0: the drop file's
    const char* dial = nullptr;  // the number to call, in the (999)999-9999 shape
};

bool parse(int argc, char** argv, options& o) {
    bool path_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            const std::string_view n = argv[++i];
            if (n != "1" && n != "2") return false;
            o.port = int16_t(n[0] - '0');
        } else if (a == "--dial" && i + 1 < argc) {
            o.dial = argv[++i];
        } else if (!path_given && !a.starts_with("--")) {
            o.config_path = argv[i];
            path_given = true;
        } else {
            return false;
        }
    }
    return true;
}

// What the test found so far, printed as it goes: a dial takes up to a
// minute, and the sysop watches it.
struct printer {
    bool utf8 = terminal_shows_utf8();
    check_report report;
    size_t shown = 0;
    size_t traced = 0;
    std::vector<dialogue_event> trace;
    uint32_t since = 0;  // the tick the trace's times are counted from

    void add(check_status s, std::string subject, std::string found, std::string advice = "") {
        flush_trace();
        report.findings.push_back({s, std::move(subject), std::move(found), std::move(advice)});
        check_report one;
        one.findings.push_back(report.findings.back());
        platform::process->write_stdout(one.text(utf8));
        ++shown;
    }
    // Every trace event not yet shown, with its time since the mark.
    void flush_trace() {
        std::string t;
        for (; traced < trace.size(); ++traced) {
            const dialogue_event& e = trace[traced];
            char when[32];
            std::snprintf(when, sizeof when, "%6.2f s  ",
                          double(e.tick - since) / platform::ticks_per_second);
            t += std::string("        ") + when + e.kind + " " + shown_text(e.text, utf8) + "\n";
        }
        if (!t.empty()) platform::process->write_stdout(t);
    }
    void mark() {
        flush_trace();
        since = platform::clock->ticks();
    }
};

std::string str(int64_t v) { return std::to_string(v); }

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// The lines received since trace event from, but the echo of command and
// result lines.
std::vector<std::string> text_lines(const printer& p, size_t from, std::string_view command) {
    std::vector<std::string> out;
    for (size_t i = from; i < p.trace.size(); ++i) {
        const dialogue_event& e = p.trace[i];
        if (e.kind != '<' || same_text(e.text, command) || classify_line(e.text) != modem_result::none)
            continue;
        out.push_back(e.text);
    }
    return out;
}

bool echoed(const printer& p, size_t from, std::string_view command) {
    for (size_t i = from; i < p.trace.size(); ++i)
        if (p.trace[i].kind == '<' && same_text(p.trace[i].text, command)) return true;
    return false;
}

std::string ms(int32_t ticks) {
    return str(int64_t(double(ticks) * 1000.0 / platform::ticks_per_second)) + " ms";
}

// A result for a message: its word, or "nothing" when none came.
std::string result_name(modem_result r) {
    const std::string_view w = result_text(r);
    return w.empty() ? "nothing" : std::string(w);
}

// The modem lines without a call: carrier must be low (AT&C1), CTS and DSR
// high (a modem that is on, on a cable that carries them).
void look_at_lines(printer& p, const std::string& port) {
    if (!platform::serial->modem_lines()) {
        p.add(check_status::ok, port,
              "no modem status lines (a pseudo-terminal or a bridge): carrier and "
              "hang-up are known from the result lines and the escape");
        return;
    }
    const bool dcd = session::carrier_detect() != 0, cts = platform::serial->cts(),
               dsr = (platform::serial->dsr == nullptr || platform::serial->dsr());
    std::string found = std::string("carrier detect ") + (dcd ? "high" : "low") + ", CTS " +
                        (cts ? "high" : "low") + ", DSR " + (dsr ? "high" : "low");
    if (dcd)
        p.add(check_status::error, port,
              found + ": carrier is up without a call, so a dropped call cannot be told",
              "set AT&C1 (carrier detect follows the call) and save it with AT&W");
    else if (!cts || !dsr)
        p.add(check_status::warning, port, found + ": the modem is off, or its cable lacks these lines",
              "switch the modem on; use a full modem cable");
    else
        p.add(check_status::ok, port,
              found +
                  ": carrier is low as it should be without a call; "
                  "whether it follows a call shows with --dial");
}

// AT, its result form and echo, then ATI. False when the modem did not
// answer at all.
bool talk(printer& p) {
    p.mark();
    const size_t from = p.trace.size();
    modem_reply r = modem_command("AT");
    if (r.result != modem_result::ok) {
        p.add(check_status::error, "AT",
              "answered with " + result_name(r.result) + " within " + ms(r.ticks),
              "check that the modem is on and at this speed, with its results enabled (ATQ0)");
        return false;
    }
    p.add(check_status::ok, "AT", "answered OK in " + ms(r.ticks));
    if (r.line == "0")
        p.add(check_status::warning, "results",
              "numeric (ATV0): the call-back switches the modem to words (ATV1) "
              "before it dials; programs that share the modem may not",
              "set ATV1 and save it with AT&W");
    else p.add(check_status::ok, "results", "in words (ATV1)");
    p.add(check_status::ok, "echo",
          echoed(p, from, "AT") ? "on (E1): the door reads past the echo" : "off (E0)");
    p.mark();
    const size_t ati_from = p.trace.size();
    modem_reply id = modem_command("ATI");
    std::string ident;
    for (const std::string& l : text_lines(p, ati_from, "ATI"))
        ident += (ident.empty() ? "" : " / ") + l;
    if (id.result == modem_result::ok)
        p.add(check_status::ok, "ATI", ident.empty() ? "answered OK, without an identity" : ident);
    else
        p.add(check_status::warning, "ATI", "answered with " + result_name(id.result),
              "the modem takes no ATI; nothing the door needs");
    return true;
}

// The hang-up steps as the trace shows them, for the report: what the
// carrier did, and each command with its answer or without one. (The off-
// hook command while the line rests is answered unread.)
std::string hang_up_steps(const printer& p, size_t from) {
    std::string t;
    auto add = [&t](const std::string& step) { t += (t.empty() ? "" : ", ") + step; };
    for (size_t i = from; i < p.trace.size(); ++i) {
        const dialogue_event& e = p.trace[i];
        if (e.kind == '-' && e.text.rfind("DTR ", 0) != 0) add(e.text);
        if (e.kind != '>' || e.text == "ATH1") continue;
        std::string answer;
        for (size_t j = i + 1; j < p.trace.size() && p.trace[j].kind != '>'; ++j)
            if (p.trace[j].kind == '<' && classify_line(p.trace[j].text) != modem_result::none) {
                answer = p.trace[j].text;
                break;
            }
        add(e.text + (answer.empty() ? " unanswered" : " answered " + answer));
    }
    return t;
}

// The escape character register (S2) as the modem reports it to ATS2?,
// or -1 when it gives no value (a modem that takes no register queries).
int32_t escape_register(printer& p) {
    p.mark();
    const size_t from = p.trace.size();
    if (modem_command("ATS2?").result != modem_result::ok) return -1;
    for (const std::string& l : text_lines(p, from, "ATS2?")) {
        if (l.empty() || l.size() > 3 || l.find_first_not_of("0123456789") != std::string::npos)
            continue;
        return std::stoi(l);
    }
    return -1;
}

// One call to the number, dialled as the call-back dials it, and the
// hang-up by the call-back's steps.
void call(printer& p, std::string_view number) {
    if (!in_dialling_shape(number)) {
        p.add(check_status::error, "--dial",
              "\"" + std::string(number) + "\" is not in the (999)999-9999 shape",
              "give the number as the door dials it, as (813)555-1212");
        return;
    }
    choose_number(number);
    // The call-back's choices for the number, from the lists as they are
    // (nothing is created): a zone number is dialled with 1 and no area code.
    const bool nocall = list_matches(screening_list::nocall);
    const bool local = list_matches(screening_list::local);
    const bool zone = list_matches(screening_list::zone);
    state.zone_call = zone && config.zone_dial_ok != 0 ? 1 : 0;
    std::string dial = dial_string();
    std::string shown = dial.substr(0, dial.size() - 1);
    std::string note;
    if (nocall) note = "; the call-back never dials it (it is on NOCALL.DAT)";
    else if (!local && config.long_distance_ok == 0)
        note = "; the call-back does not dial it (long distance, not allowed)";
    else if (zone && config.zone_dial_ok == 0)
        note = "; the call-back does not dial it (zone, not dialled)";
    p.add(check_status::ok, "dial string", shown + ", as the call-back builds it" + note);

    // On a line without modem status lines only the escape can end the
    // call the test makes: a modem that says its escape is disabled is not
    // made to dial a call nothing could hang up.
    if (!platform::serial->modem_lines()) {
        const int32_t escape = escape_register(p);
        if (escape > 127) {
            p.add(check_status::error, "dial",
                  "the escape is disabled (S2=" + str(escape) +
                      "): on this line nothing could hang up the call, so it is not dialled",
                  "set ATS2=43 and save it with AT&W");
            return;
        }
        if (escape >= 0) p.add(check_status::ok, "escape", "enabled (S2=" + str(escape) + ")");
    }
    p.mark();
    if (modem_command("ATV1").result != modem_result::ok ||
        check_command_mode() != hang_up_fault::none) {
        p.add(check_status::error, "dial", "the modem did not answer ATV1 and AT with OK: not dialled",
              hang_up_advice(hang_up_fault::command_unanswered));
        return;
    }
    discard_received();
    p.mark();
    p.trace.push_back({platform::clock->ticks(), '>', shown});
    session::send_string(dial);
    modem_reply r = await_result(dial_wait_ticks);
    if (r.result == modem_result::none) {
        // The call-back's own limit: any character ends the dial.
        session::send_string("\r");
        r = await_result(cancel_wait_ticks);
        p.add(check_status::warning, "dial",
              "no result within about a minute: the call-back gives up there",
              "check the line and the number");
        if (!is_final(r.result)) (void)modem_command("ATH0");
        return;
    }
    char after[32];
    std::snprintf(after, sizeof after, " after %.1f s", double(r.ticks) / platform::ticks_per_second);
    if (r.result != modem_result::connect) {
        p.add(check_status::warning, "dial",
              "\"" + r.line + "\"" + std::string(after) + ": no connection",
              "try a number that answers");
        return;
    }
    p.add(check_status::ok, "dial", "\"" + r.line + "\"" + std::string(after));
    if (platform::serial->modem_lines()) {
        bool up = false;
        for (int16_t t = 0; t < modem_answer_ticks && !up; ++t) {
            up = session::carrier_detect() != 0;
            if (!up) session::wait_ticks(1);
        }
        if (up) p.add(check_status::ok, "carrier", "rose with the call (AT&C1)");
        else
            p.add(check_status::error, "carrier",
                  "stayed low on a connection: the door takes no call as made",
                  "set AT&C1 and save it with AT&W");
    }
    session::set_line_carrier(1);

    p.mark();
    const size_t from = p.trace.size();
    const hang_up_fault fault = hang_up_modem();
    const std::string steps = hang_up_steps(p, from);
    if (fault == hang_up_fault::none && steps.find("carrier stayed") != std::string::npos)
        p.add(check_status::warning, "hang-up",
              steps + ": the modem ignored DTR, and only the escape hung it up",
              "set AT&D2 (hang up when DTR drops) and save it with AT&W");
    else if (fault == hang_up_fault::none)
        p.add(check_status::ok, "hang-up", steps.empty() ? "on hook, in command mode" : steps);
    else
        p.add(check_status::error, "hang-up",
              (steps.empty() ? std::string("nothing sent") : steps) +
                  ": the call may still be up (switch the modem off to end it)",
              hang_up_advice(fault));
}

}  // namespace

int run_modem_test(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        platform::process->write_stderr(
            "usage: zintra --test-modem [CONFIG] [--port N] [--dial NUMBER]\n");
        return 2;
    }
    reset();
    session::reset();
    printer p;
    std::string found;
    if (!load_config(o.config_path, found)) {
        p.add(check_status::error, "ZINTRA.CNF", "\"" + std::string(o.config_path) + "\" cannot be read",
              "give the configuration's path, or run the test in the door's directory");
        return 1;
    }
    read_settings();
    session::session_info& d = session::door_info;
    const bool drop_read = session::read_drop_file() == 0;
    if (o.port != 0) {
        d.local_mode = 0;
        d.com_port = int16_t(o.port - 1);
    } else if (!drop_read) {
        p.add(check_status::error, "DOOR.SYS", "cannot be read, so the port is not known",
              "give the port with --port 1 or --port 2");
        return 1;
    } else if (d.local_mode) {
        p.add(check_status::error, "DOOR.SYS", "names COM0: (the local console), no port",
              "give the port with --port 1 or --port 2");
        return 1;
    }
    const std::string port = "COM" + str(d.com_port + 1);
    const char* device = platform::serial_device_path(d.com_port);
    if (session::com_open(receive_ring_bytes, 0, 0) != 0) {
        const char* why = platform::serial->open_problem();
        p.add(check_status::error, port,
              why && *why ? std::string(why)
                          : std::string(device ? device : "no device") + " cannot be opened",
              "see zintra --check for the device");
        return 1;
    }
    // Whatever happens below, the line goes back as it was found.
    platform::serial_close_as_found();
    std::string opened = std::string(device) + " opened as the door opens it";
    if (!drop_read || !session::speed_in_table(d.port_speed)) opened += ", at the speed it was set to";
    else if (session::com_set_line(0, 8) == 0) opened += ", 8N1 at " + str(d.port_speed) + " bps";
    if (platform::serial->modem_lines()) opened += ", CTS flow control";
    p.add(check_status::ok, port, opened);
    // No call is up: the line's carrier is what the modem says from here on.
    session::set_line_carrier(0);
    state.carrier_loss_expected = 1;

    reset_dialogue();
    dialogue.trace = &p.trace;
    look_at_lines(p, port);
    if (talk(p) && o.dial) call(p, o.dial);
    p.flush_trace();
    dialogue.trace = nullptr;
    session::com_close();
    return p.report.failed() ? 1 : 0;
}

}  // namespace door
