// door/config.cpp - reading ZINTRA.CNF with formatted-input rules.
#include "door/config.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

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

// One word; false at the end of the file.
bool read_word(platform::text_cursor& c, std::string& out) {
    const std::string_view w = platform::read_word(c);
    if (w.empty()) return false;
    out.assign(w);
    return true;
}

// A number, held at the nearest 16-bit limit; the setting is left as it was
// (and false) when none stands there.
bool read_int(platform::text_cursor& c, int16_t& out) {
    int64_t v = 0;
    if (!platform::read_number(c, v)) return false;
    out = int16_t(std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(),
                                      std::numeric_limits<int16_t>::max()));
    return true;
}

// A line read whose text is not kept.
void skip_line(platform::text_cursor& c, size_t max) {
    std::string_view ignored;
    platform::read_line(c, ignored, max);
}

// Records where item number item was looked for (a read leaves the
// position there when the item is not of its type, or just after it) and
// passes the read's answer on.
bool note(const platform::text_cursor& c, size_t item, bool read) {
    size_t at = c.pos;
    if (read) {
        // Back over the item to its first character.
        while (at > 0 && !platform::is_blank(c.text[at - 1])) --at;
    }
    config.source.places[item - 1] = {at, read};
    return read;
}

}  // namespace

bool load_config(const char* path, std::string& found) {
    // Found in any case, as every file of the BBS is ("zintra.cnf" written
    // by a DOS program, or copied so).
    found = platform::dos_path("", path);
    platform::text_file text = platform::read_text_file(found.c_str());
    if (text.status != 0) return false;
    config.source = config_file{std::move(text.text), 0, {}};
    platform::text_cursor c{config.source.text};
    session::session_info& info = session::door_info;

    std::string word;
    if (note(c, 1, read_word(c, word))) {
        session::set_text(info.drop_dir, word);
        // Too long for the field: DOOR.SYS is looked for where the cut
        // text leads, and the failure says why.
        info.drop_dir_given = word.size() > session::text(info.drop_dir).size() ? uint16_t(word.size())
                                                                                : 0;
    }
    skip_line(c, line_read_max);

    config.source.places[1] = {c.pos, !platform::at_end(c)};
    std::string_view name;
    if (platform::read_line(c, name) && name.back() == '\n') name.remove_suffix(1);
    session::set_text(info.bbs_name, name);

    int16_t pcboard = 0;
    note(c, 3, read_int(c, pcboard));
    if (pcboard != 0) info.pcboard = 1;
    skip_line(c, line_read_max);
    config.source.pos = c.pos;
    return true;
}

void read_config(const char* path) {
    std::string found;
    if (load_config(path, found)) return;
    // Messages name the file as given.
    std::string message = "\n\nCould Not Read ";
    message += path;
    message += "\n";
    if (const char* kind = platform::not_a_file(found.c_str()))
        message += std::string(path) + " is " + kind + ", not a file\n";
    platform::process->write_stdout(message);
    platform::process->exit(1);
}

void read_settings(bool keep_source) {
    door_config& k = config;
    platform::text_cursor c{k.source.text, k.source.pos};
    note(c, 4, read_word(c, k.local_area_code));
    note(c, 5, read_int(c, k.highest_level));
    note(c, 6, read_int(c, k.verified_level));
    note(c, 7, read_int(c, k.nocall_level));
    note(c, 8, read_int(c, k.auto_level));
    if (note(c, 9, read_word(c, k.dial_prefix)) && k.dial_prefix.size() > dial_prefix_max)
        k.dial_prefix.resize(dial_prefix_max);
    note(c, 10, read_int(c, k.long_distance_ok));
    note(c, 11, read_int(c, k.connect_delay));
    note(c, 12, read_int(c, k.hang_up_at_end));
    note(c, 13, read_int(c, k.dial_attempts));
    note(c, 14, read_int(c, k.zone_dial_ok));
    k.source.pos = c.pos;
    if (!keep_source) config.source = config_file{};
}

}  // namespace door
