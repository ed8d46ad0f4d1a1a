// door/config.cpp - reading ZINTRA.CNF with formatted-input rules.
#include "door/config.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text_file.h"
#include "session/door_info.h"

namespace door {

door_config config;

namespace {

// Lines 1 and 3 are finished with one line read of at most this many
// characters; a longer line leaves its remainder to the next read.
constexpr size_t line_read_max = 98;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void skip_space(config_file& f) {
    while (f.pos < f.text.size() && is_space(f.text[f.pos])) ++f.pos;
}

// One word: white space skipped, then the run of other characters. False at
// the end of the file.
bool read_word(config_file& f, std::string& out) {
    skip_space(f);
    size_t start = f.pos;
    while (f.pos < f.text.size() && !is_space(f.text[f.pos])) ++f.pos;
    if (f.pos == start) return false;
    out.assign(f.text, start, f.pos - start);
    return true;
}

// A decimal integer with an optional sign. When none stands there the read
// position stays where the number was looked for, so the next item starts
// at the same place. Values beyond 16 bits are held at the nearest limit.
bool read_int(config_file& f, int16_t& out) {
    skip_space(f);
    size_t p = f.pos;
    bool negative = false;
    if (p < f.text.size() && (f.text[p] == '+' || f.text[p] == '-')) {
        negative = f.text[p] == '-';
        ++p;
    }
    size_t digits = p;
    int32_t value = 0;
    while (p < f.text.size() && f.text[p] >= '0' && f.text[p] <= '9') {
        if (value <= 32768) value = value * 10 + (f.text[p] - '0');
        ++p;
    }
    if (p == digits) return false;
    f.pos = p;
    if (negative) value = -value;
    if (value > 32767) value = 32767;
    if (value < -32768) value = -32768;
    out = int16_t(value);
    return true;
}

// A line read: up to and including the line end, at most max characters.
std::string_view read_line(config_file& f, size_t max) {
    size_t start = f.pos;
    while (f.pos < f.text.size() && f.pos - start < max) {
        if (f.text[f.pos++] == '\n') break;
    }
    return std::string_view(f.text).substr(start, f.pos - start);
}

// The file's text with every CR LF as LF: the CR belongs to the line end.
std::string unix_lines(const std::string& dos) {
    std::string out;
    out.reserve(dos.size());
    for (size_t i = 0; i < dos.size(); ++i)
        if (!(dos[i] == '\r' && i + 1 < dos.size() && dos[i + 1] == '\n')) out += dos[i];
    return out;
}

}  // namespace

void read_config(const char* path) {
    // Found in any case, as every file of the BBS is ("zintra.cnf" written
    // by a DOS program, or copied so); messages name it as given.
    const std::string found = platform::dos_path("", path);
    std::optional<std::string> text = platform::read_text_file(found.c_str());
    if (!text) {
        std::string message = "\n\nCould Not Read ";
        message += path;
        message += "\n";
        if (const char* kind = platform::not_a_file(found.c_str()))
            message += std::string(path) + " is " + kind + ", not a file\n";
        platform::process->write_stdout(message);
        platform::process->exit(1);
    }
    config.source = config_file{unix_lines(*text), 0};
    config_file& f = config.source;
    session::session_info& info = session::door_info;

    std::string word;
    if (read_word(f, word)) {
        session::set_text(info.drop_dir, word);
        // Too long for the field: DOOR.SYS is looked for where the cut
        // text leads, and the failure says why.
        info.drop_dir_given = word.size() > session::text(info.drop_dir).size() ? uint16_t(word.size()) : 0;
    }
    read_line(f, line_read_max);

    std::string_view name = read_line(f, std::string_view::npos);
    if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
    session::set_text(info.bbs_name, name);

    int16_t pcboard = 0;
    if (read_int(f, pcboard) && pcboard != 0) info.pcboard = 1;
    read_line(f, line_read_max);
}

void read_settings() {
    config_file& f = config.source;
    door_config& c = config;
    read_word(f, c.local_area_code);
    read_int(f, c.highest_level);
    read_int(f, c.verified_level);
    read_int(f, c.nocall_level);
    read_int(f, c.auto_level);
    if (read_word(f, c.dial_prefix) && c.dial_prefix.size() > dial_prefix_max)
        c.dial_prefix.resize(dial_prefix_max);
    read_int(f, c.long_distance_ok);
    read_int(f, c.connect_delay);
    read_int(f, c.hang_up_at_end);
    read_int(f, c.dial_attempts);
    read_int(f, c.zone_dial_ok);
    config.source = config_file{};
}

}  // namespace door
