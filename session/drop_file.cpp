// session/drop_file.cpp - DOOR.SYS and TRUXDOS.DAT, and the start-up
// sequence of a session.
//
// DOOR.SYS is read the way a DOS program reads a text file with formatted
// input: words and numbers skip any white space (line ends included), a
// line read takes the rest of the current line. The file is read whole
// first, as every text file of the BBS is (platform/text_file.h): CR LF, LF
// and CR alone are all one line end, and a Ctrl-Z ends the file. A number
// too large for its field is held at the field's nearest limit rather than
// wrapped.
#include "session/drop_file.h"

#include <csignal>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text_file.h"
#include "session/bbs_paths.h"
#include "session/console.h"
#include "session/door_info.h"
#include "session/exit.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"

namespace session {

namespace {

constexpr int16_t receive_ring_bytes = 1200;
constexpr int16_t line_data_bits = 8;
constexpr int16_t no_parity = 0;

using platform::read_line;
using platform::read_word;
using platform::text_cursor;

// A line read whose text is not kept; false when the file has already
// ended.
bool skip_line(text_cursor& r) {
    std::string_view ignored;
    return read_line(r, ignored);
}

// A number read into a field of its width; the field changes only when a
// number was there. A value beyond the field's range is held at the nearest
// limit: a level of 99999 must stay above every configured level, not wrap
// to a negative one. False at the end of the file.
template <class T>
bool number_into(text_cursor& r, T& field) {
    platform::skip_blanks(r);
    if (platform::at_end(r)) return false;
    int64_t v = 0;
    if (!platform::read_number(r, v)) return true;
    constexpr int64_t low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
    field = T(v < low ? low : v > high ? high : v);
    return true;
}

std::string_view without_line_end(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// Decimal value of the leading digits, as atoi reads them.
int64_t leading_number(std::string_view s) {
    size_t p = 0;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    int64_t v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && v < (int64_t(1) << 40))
        v = v * 10 + (s[p++] - '0');
    return negative ? -v : v;
}

int16_t yes_flag(std::string_view word) { return !word.empty() && word[0] == 'Y' ? 1 : 0; }

// "jOHN" -> "John".
template <size_t M>
void set_capitalised(std::array<char, M>& field, std::string_view word) {
    set_text(field, word);
    for (size_t i = 0; i < M && field[i]; ++i) {
        char c = field[i];
        if (i == 0 && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        else if (i > 0 && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        field[i] = c;
    }
}

void split_name(std::string_view name) {
    text_cursor r{name};
    set_capitalised(door_info.first_name, read_word(r));
    set_capitalised(door_info.last_name, read_word(r));
}

std::string five_char_time(int64_t when) {
    platform::local_time t = platform::clock->local(when);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u:%02u", unsigned(t.hour) % 100u, unsigned(t.minute) % 100u);
    return buf;
}

// SIGTERM, SIGHUP and every other signal that ends the door: the terminal
// and the port are given back as on any way out, but the engine's files are
// left to the process's end, since the signal may have come in the middle of
// an update. A hang-up is reported as a lost carrier.
void on_terminate(int signal_number) {
    release_session();
    platform::process->exit(signal_number == SIGHUP ? uint8_t(quiet_exit) : 1);
}

}  // namespace

int16_t read_drop_file() {
    std::string path = drop_dir_file("DOOR.SYS");
    const platform::text_file file = platform::read_text_file(path.c_str());
    if (file.status != 0) return 1;
    text_cursor r{file.text};
    session_info& d = door_info;
    std::string_view w, l;

    // Lines 1 to 35: read without any test; fields after an early end keep
    // their initial values.
    w = read_word(r);  // 1
    int64_t port = leading_number(w.size() > 3 ? w.substr(3, 3) : std::string_view());
    if (port == 0) {
        d.local_mode = 1;
        d.com_port = 0;
    } else {
        d.local_mode = 0;
        d.com_port = int16_t(port - 1);
    }
    number_into(r, d.baud);       // 2
    number_into(r, d.data_bits);  // 3
    number_into(r, d.node);       // 4
    w = read_word(r);             // 5
    if (!w.empty()) {
        if (w[0] == 'N') d.port_speed = d.baud;
        else if (w[0] == 'Y') d.port_speed = 19200;
        else d.port_speed = uint32_t(leading_number(w));
    }
    d.screen_on = yes_flag(read_word(r));     // 6
    d.printer_on = yes_flag(read_word(r));    // 7
    d.page_bell = yes_flag(read_word(r));     // 8
    d.caller_alarm = yes_flag(read_word(r));  // 9
    skip_line(r);
    if (read_line(r, l)) set_text(d.user_name, without_line_end(l));  // 10
    split_name(text(d.user_name));
    if (read_line(r, l)) set_text(d.city, without_line_end(l));            // 11
    if (read_line(r, l)) set_text(d.home_phone, without_line_end(l));      // 12
    if (read_line(r, l)) set_text(d.business_phone, without_line_end(l));  // 13
    if (read_line(r, l)) set_text(d.password, without_line_end(l));        // 14
    number_into(r, d.security_level);                                      // 15
    number_into(r, d.times_on);                                            // 16
    set_text(d.last_call_date, read_word(r));                              // 17
    read_word(r);                                                          // 18 seconds left
    number_into(r, d.minutes_left);                                        // 19
    d.ansi = read_word(r) == "GR" ? 1 : 0;                                 // 20
    number_into(r, d.page_length);                                         // 21
    d.expert = yes_flag(read_word(r));                                     // 22
    skip_line(r);
    skip_line(r);                               // 23 conferences, any length
    read_word(r);                               // 24
    set_text(d.expiration_date, read_word(r));  // 25
    number_into(r, d.record_number);            // 26
    read_word(r);                               // 27 protocol
    number_into(r, d.uploads);                  // 28
    number_into(r, d.downloads);                // 29
    number_into(r, d.download_k_today);         // 30
    number_into(r, d.download_k_max);           // 31
    skip_line(r);
    if (read_line(r, l)) set_text(d.birth_date, without_line_end(l));  // 32
    set_text(d.main_dir, read_word(r));                                // 33
    set_text(d.gen_dir, read_word(r));                                 // 34
    set_text(d.sysop_name, read_word(r));                              // 35, first word
    skip_line(r);

    // The optional tail: each step only while every earlier one succeeded.
    bool tail_present = false;
    auto tail = [&]() -> bool {
        if (platform::at_end(r)) return false;
        if (!read_line(r, l)) return false;  // 36
        set_text(d.alias, without_line_end(l));
        if (!read_line(r, l)) return false;  // 37, with its line end
        set_text(d.event_time, l);
        if (!skip_line(r)) return false;            // 38
        if (!skip_line(r)) return false;            // 39
        if (!read_line(r, l)) return false;         // 40
        if (!l.empty() && l[0] == 'N') d.node = 0;  // no record locking
        tail_present = true;
        if (!number_into(r, d.default_color)) return false;  // 41
        if (!number_into(r, d.time_credit)) return false;    // 42
        if (!skip_line(r)) return false;
        if (!read_line(r, l)) return false;  // 43, with its line end
        set_text(d.new_files_date, l);
        if (!skip_line(r)) return false;                        // 44
        if (!skip_line(r)) return false;                        // 45
        if (!number_into(r, d.files_max)) return false;         // 46
        if (!number_into(r, d.files_today)) return false;       // 47
        if (!number_into(r, d.upload_k_total)) return false;    // 48
        if (!number_into(r, d.download_k_total)) return false;  // 49
        if (!skip_line(r)) return false;
        if (!skip_line(r)) return false;                     // 50
        if (!number_into(r, d.doors_opened)) return false;   // 51
        if (!number_into(r, d.messages_left)) return false;  // 52
        return true;
    };
    tail();

    // Without the tail, a BBS that keeps no DUMMYLOK.DAT uses no record
    // locking: node 0.
    if (!tail_present && !d.pcboard) {
        std::string lock = main_dir_file("DUMMYLOK.DAT");
        if (platform::files->file_missing(lock.c_str())) d.node = 0;
    }
    return 0;
}

int16_t read_truxdos() {
    std::string path = drop_dir_file("TRUXDOS.DAT");
    int32_t h = platform::files->open(path.c_str(), platform::file_access::read_only,
                                      platform::file_share::compat);
    if (h < 0) return 1;
    std::array<uint8_t, truxdos_size> buf{};
    int32_t got = 0;
    while (got < int32_t(truxdos_size)) {
        int32_t r = platform::files->read_at(h, got, buf.data() + got, int32_t(truxdos_size) - got);
        if (r <= 0) break;
        got += r;
    }
    platform::files->close(h);
    for (int32_t i = 0; i < got; ++i) door_info.truxdos_record[size_t(i)] = buf[size_t(i)];
    return 0;
}

int16_t open_session() {
    clear_window();
    door_info.session_start = platform::clock->now();
    set_text(door_info.start_time_text, five_char_time(door_info.session_start));

    if (read_drop_file() != 0) {
        std::string msg = "\n\nCould Not Read ";
        msg += door_info.pcboard ? "PCBOARD.SYS" : "DOOR.SYS";
        msg += "\n";
        const std::string path = drop_dir_file("DOOR.SYS");
        if (const char* kind = platform::not_a_file(path.c_str()))
            msg += path + " is " + kind + ", not a file\n";
        if (door_info.drop_dir_given > 0)
            msg += "The drop-file directory in the configuration has " +
                   std::to_string(door_info.drop_dir_given) + " characters; only the first " +
                   std::to_string(text(door_info.drop_dir).size()) +
                   " are used: " + std::string(text(door_info.drop_dir)) + "\n";
        platform::process->write_stdout(msg);
        platform::process->exit(1);
    }
    // Without a caller the door has nobody to verify, and without the main
    // directory it would look for the BBS's files, and write its caller log,
    // wherever it was started. Such a file is refused before anything is
    // taken over, like one that cannot be read.
    std::string missing;
    if (text(door_info.first_name).empty())
        missing += "\n\nDOOR.SYS Has No Caller Name (Line 10)\n";
    if (text(door_info.main_dir).empty())
        missing += "\n\nDOOR.SYS Has No Main Directory (Line 33)\n";
    if (!missing.empty()) {
        platform::process->write_stdout(missing);
        platform::process->exit(1);
    }

    // The line before the screen: a terminal that is the modem line itself
    // is no local screen, and must not be taken over as one.
    if (!door_info.local_mode) {
        if (com_open(receive_ring_bytes, 0, 0) != 0) {
            install_video_hook();
            // What holds the line, or why it cannot be opened, beneath;
            // on standard error too when there is no screen to see it on.
            std::string why = platform::serial ? platform::serial->open_problem() : "";
            local_write("Cannot Open Communications Port!\r\n");
            if (!why.empty()) local_write(why + "\r\n");
            if (!why.empty() && !platform::console->present())
                platform::process->write_stderr("Cannot Open Communications Port!\n" + why + "\n");
            exit_door(1);
        }
        com_set_line(no_parity, line_data_bits);
    }
    install_video_hook();

    platform::process->install_signals(on_terminate);

    if (!door_info.local_mode) remote_send(door_info.ansi ? "\x1b[2J" : "\f");

    status_line(layout_normal);
    return 0;
}

}  // namespace session
