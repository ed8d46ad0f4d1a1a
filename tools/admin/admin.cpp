// tools/admin/admin.cpp - the commands of zintra-admin: the command line,
// where the BBS directory is, the reports as tables or JSON lines, and the
// changes: planned without locks, shown, asked for, then made under the
// record locks after checking that nothing moved in between.
#include "tools/admin/admin.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/callback.h"
#include "door/caller_log.h"
#include "door/config.h"
#include "door/json_text.h"
#include "door/records.h"
#include "door/shown_text.h"
#include "isam/batch.h"
#include "isam/records.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text_file.h"
#include "session/bbs_paths.h"
#include "session/door_info.h"
#include "session/drop_file.h"
#include "tools/admin/store.h"
#include "tools/progress.h"

namespace admin {

namespace {

using door::shown_text;

constexpr std::string_view usage_synopsis =
    "usage: zintra-admin [--dir DIR] [--config FILE] [--json] [--dry-run] [--yes] COMMAND ...";

struct command;

struct options {
    std::string dir;
    bool dir_given = false;
    std::string config;  // --config: the door's configuration file
    bool json = false, dry_run = false, yes = false, force = false, help = false;
    bool verified_only = false, unverified_only = false;
    bool level_given = false, node_given = false, last_given = false;
    int16_t level = 0;
    int32_t node = 1;
    int32_t last = 0;
    std::string command;
    const struct command* entry = nullptr;  // the row of the command, once parsed
    std::vector<std::string> words;
};

// One run of the tool: its options, where it talks, its open sets.
struct run_state {
    options opt;
    const admin_io* io = nullptr;
    store st;
    bool config_read = false;  // a configuration was read into door::config
    std::string config_path;   // the one read
    bool utf8 = false;         // the locale's terminal shows UTF-8
    // Several node configurations found, whose verified levels differ:
    // an upgrade needs --level or --config.
    bool levels_differ = false;
};

// Characters on the screen of a shown text (UTF-8: its lead bytes).
size_t screen_width(std::string_view shown) {
    return size_t(std::count_if(shown.begin(), shown.end(),
                                [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void say(const run_state& r, const std::string& text) { std::fputs(text.c_str(), r.io->out); }

int failed(const run_state& r, const std::string& line) {
    std::fprintf(r.io->err, "zintra-admin: %s\n", shown_text(line, r.utf8).c_str());
    return exit_failed;
}

int wrong_usage(const admin_io& io, const std::string& problem) {
    std::fprintf(io.err, "zintra-admin: %s\n%.*s; zintra-admin --help lists the commands\n",
                 problem.c_str(), int(usage_synopsis.size()), usage_synopsis.data());
    return exit_usage;
}

// The caller's name typed as the first count words, in the door's
// capitals; 0, or the failure's exit status when nothing of a name is left.
int typed_name(const run_state& r, size_t count, std::string& name) {
    std::string typed;
    for (size_t i = 0; i < count; ++i) typed += (i ? " " : "") + r.opt.words[i];
    name = door::caller_name_of(typed);
    if (name.empty()) return failed(r, r.opt.command + " needs a NAME");
    return 0;
}

const std::string& shown_dir(const run_state& r) {
    static const std::string here = ".";
    return r.opt.dir.empty() ? here : r.opt.dir;
}

bool parse_number(std::string_view text, int32_t low, int32_t high, int32_t& out) {
    if (text.empty() || text.size() > 7) return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    int32_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (negative) v = -v;
    if (v < low || v > high) return false;
    out = v;
    return true;
}

// --- where the files are --------------------------------------------------

// Reads a configuration at path into door_info and door::config; false when
// it cannot be read.
bool read_cnf(run_state& r, const std::string& path) {
    if (platform::read_text_file(path.c_str()).status != 0) return false;
    door::read_config(path.c_str());
    door::read_settings();
    r.config_read = true;
    r.config_path = path;
    return true;
}

// The BBS directory the configuration just read leads to: the main
// directory its drop-file directory's DOOR.SYS names, without one the
// drop-file directory itself. 0 or an exit status.
int dir_of_config(run_state& r, std::string& dir) {
    platform::mapped_path m;
    if (session::read_drop_file() == 0 && !session::text(session::door_info.main_dir).empty())
        m = session::main_dir_mapping();
    else m = platform::map_dos_path(session::text(session::door_info.drop_dir));
    if (m.path.empty() && !m.variable.empty())
        return failed(r, r.config_path + ": the BBS directory lies on a drive without a mapping (set " +
                             m.variable + ")");
    dir = m.path;
    if (!dir.empty() && !platform::is_directory(dir.c_str()))
        return failed(r, r.config_path + ": its BBS directory " + dir + " is not a directory");
    return 0;
}

// The node configurations of the current directory (ZINTRA1.CNF,
// ZINTRA2.CNF, any case), in node order.
std::vector<std::string> node_configs() {
    std::vector<std::pair<int32_t, std::string>> found;
    for (const std::string& e : platform::entries_of("")) {
        if (e.size() < 11 || e.size() > 14) continue;
        std::string upper;
        for (char c : e) upper += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        const std::string_view digits = std::string_view(upper).substr(6, upper.size() - 10);
        int32_t node = 0;
        if (upper.compare(0, 6, "ZINTRA") != 0 || upper.compare(upper.size() - 4, 4, ".CNF") != 0 ||
            !parse_number(digits, 0, 9999, node) || digits[0] == '+' || digits[0] == '-')
            continue;
        found.emplace_back(node, e);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// The configuration and the BBS directory: --config FILE, else ZINTRA.CNF
// in the current directory (the door's), else the node configurations
// there (ZINTRA1.CNF, ...), which must all lead to one BBS directory; --dir
// names the directory over what a configuration says. Without any, the
// current directory. 0 or an exit status.
int find_dir(run_state& r) {
    if (r.opt.dir_given && !platform::is_directory(r.opt.dir.c_str()))
        return failed(r, r.opt.dir + ": not a directory");
    std::vector<std::string> configs;
    if (!r.opt.config.empty()) {
        if (platform::read_text_file(r.opt.config.c_str()).status != 0)
            return failed(r, r.opt.config + ": the configuration cannot be read");
        configs.push_back(r.opt.config);
    } else if (const std::string cnf = platform::dos_path("", "ZINTRA.CNF");
               !platform::files->file_missing(cnf.c_str())) {
        configs.push_back(cnf);
    } else {
        configs = node_configs();
    }
    std::string first_dir, first_path;
    int16_t first_level = 0;
    for (const std::string& path : configs) {
        if (!read_cnf(r, path)) continue;
        std::string dir;
        if (r.opt.dir_given) dir = r.opt.dir;
        else if (int rc = dir_of_config(r, dir)) return rc;
        if (first_path.empty()) {
            first_dir = dir;
            first_path = path;
            first_level = door::config.verified_level;
        } else if (dir != first_dir) {
            return failed(r,
                          first_path + " and " + path +
                              " lead to different BBS directories; choose one with --config or --dir");
        } else if (door::config.verified_level != first_level) {
            r.levels_differ = true;
        }
    }
    // The first one stands for all (their BBS directory is the same).
    if (configs.size() > 1 && !first_path.empty()) (void)read_cnf(r, first_path);
    if (!r.opt.dir_given && !first_path.empty()) r.opt.dir = first_dir;
    return 0;
}

// --- output ---------------------------------------------------------------

using door::json_text;

// Builds one JSON object a member at a time.
struct json_line {
    std::string text;
};
void member(json_line& j, const char* name, const std::string& raw) {
    j.text += (j.text.empty() ? "{" : ",") + json_text(name) + ":" + raw;
}
void text_member(json_line& j, const char* name, std::string_view value) {
    member(j, name, json_text(value));
}
void bool_member(json_line& j, const char* name, bool value) {
    member(j, name, value ? "true" : "false");
}
void int_member(json_line& j, const char* name, int64_t value) {
    member(j, name, std::to_string(value));
}
std::string finish(const json_line& j) { return (j.text.empty() ? "{" : j.text) + "}\n"; }

std::string padded(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// A table: a header row and the rows, each column as wide as its widest;
// a column with nothing in it is left out. Every cell is shown as
// shown_text shows it.
std::string table(const std::vector<std::vector<std::string>>& rows, bool utf8) {
    std::vector<std::vector<std::string>> cells;
    std::vector<size_t> width;
    for (const auto& row : rows) {
        cells.emplace_back();
        for (size_t i = 0; i < row.size(); ++i) {
            cells.back().push_back(shown_text(row[i], utf8));
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], screen_width(cells.back().back()));
        }
    }
    std::string out;
    for (const auto& row : cells) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (width[i] == 0) continue;  // a column empty in every row
            line += row[i];
            if (i + 1 < row.size()) line.append(width[i] + 2 - screen_width(row[i]), ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

// --- what the records say -------------------------------------------------

struct verify_view {
    std::string name;
    std::string number;
    bool verified = false;
};

verify_view view_of(const door::verify_record& v) {
    return {door::get_field(v, door::verify_field::useridx),
            door::get_field(v, door::verify_field::phone), v[door::verify_field::verified.offset] != 0};
}

const char* state_text(bool verified) { return verified ? "verified" : "not verified"; }

struct user_view {
    bool found = false;
    std::string first, surname;
    int16_t level = 0;
    std::string home, business;
};

user_view user_of(const door::user_record& u) {
    return {true,
            door::user_first(u),
            door::user_surname(u),
            door::get_level(u),
            door::get_field(u, door::user_field::home_phone),
            door::get_field(u, door::user_field::business_phone)};
}

// The caller's user record, by the record's name; an error other than
// "none" is the run's failure (0 or 1).
int16_t look_up_user(run_state& r, std::string_view name, user_view& out) {
    out = user_view{};
    const int16_t rc = find_user(r.st, name);
    if (rc == 0) {
        out = user_of(r.st.user_read);
        return 0;
    }
    if (rc == isam::err::record_not_found) return 0;
    r.st.message = engine_failure(r.st, rc, isam::isam_error_file, "reading the user record");
    return 1;
}

int open_for_reading(run_state& r) {
    if (open_store(r.st, r.opt.dir, false, false)) return failed(r, r.st.message);
    return 0;
}

// --- list -----------------------------------------------------------------

int list_command(run_state& r) {
    if (int rc = open_for_reading(r)) return rc;
    struct row {
        verify_view v;
        user_view u;
    };
    std::vector<row> rows;
    if (r.st.zintra_open) {
        tools::progress shown;
        if (r.io->terminal) shown.out = r.io->out;
        tools::begin_progress(shown, "ZINTRA: reading", isam::count_records(r.st.zintra_file).value);
        // Every record of the data file (one without a name has no key in
        // user_idx), a run at a time by position, then in name order.
        door::verify_run run;
        int64_t done = 0;
        isam::records_read got = isam::first_records(r.st.zintra_file, run.records, run.positions);
        for (;; got = isam::next_records(r.st.zintra_file, nullptr, run.records, run.positions)) {
            for (size_t i = 0; i < size_t(got.count); ++i) {
                row w{view_of(run.at(i)), {}};
                tools::advance_progress(shown, done++);
                if (r.opt.verified_only && !w.v.verified) continue;
                if (r.opt.unverified_only && w.v.verified) continue;
                if (look_up_user(r, w.v.name, w.u)) {
                    tools::end_progress(shown);
                    return failed(r, r.st.message);
                }
                rows.push_back(std::move(w));
            }
            if (got.status != 0) break;
        }
        tools::end_progress(shown);
        const int16_t rc = got.status;
        if (rc != isam::err::record_not_found && rc != 0 && rc != isam::err::no_current_record) {
            // The end of the file is 101; anything else broke the walk.
            return failed(r, engine_failure(r.st, rc, isam::isam_error_file, "reading the records"));
        }
        std::stable_sort(rows.begin(), rows.end(),
                         [](const row& a, const row& b) { return a.v.name < b.v.name; });
    }
    if (r.opt.json) {
        for (const row& w : rows) {
            json_line j;
            text_member(j, "name", w.v.name);
            text_member(j, "number", w.v.number);
            bool_member(j, "verified", w.v.verified);
            bool_member(j, "in_users", w.u.found);
            if (w.u.found) int_member(j, "level", w.u.level);
            say(r, finish(j));
        }
        return exit_done;
    }
    std::vector<std::vector<std::string>> t{{"NAME", "NUMBER", "STATE", "USERS"}};
    size_t verified = 0;
    for (const row& w : rows) {
        verified += w.v.verified ? 1 : 0;
        t.push_back({w.v.name, w.v.number, state_text(w.v.verified),
                     w.u.found ? "level " + std::to_string(w.u.level) : "not in USERS"});
    }
    say(r, table(t, r.utf8));
    say(r, std::to_string(rows.size()) + (rows.size() == 1 ? " record" : " records") + ", " +
               std::to_string(verified) + " verified" +
               (r.st.zintra_open ? "" : " (ZINTRA does not exist yet)") + "\n");
    return exit_done;
}

// --- show and find --------------------------------------------------------

void print_caller(run_state& r, const std::optional<verify_view>& v, std::string_view name,
                  const user_view& u) {
    if (r.opt.json) {
        json_line j;
        text_member(j, "name", name);
        bool_member(j, "record", v.has_value());
        if (v) {
            text_member(j, "number", v->number);
            bool_member(j, "verified", v->verified);
        }
        bool_member(j, "in_users", u.found);
        if (u.found) {
            text_member(j, "first", u.first);
            text_member(j, "surname", u.surname);
            int_member(j, "level", u.level);
            text_member(j, "home_phone", u.home);
            text_member(j, "business_phone", u.business);
        }
        say(r, finish(j));
        return;
    }
    std::vector<std::vector<std::string>> t;
    t.push_back({"name", std::string(name)});
    if (v) {
        t.push_back({"number", v->number});
        t.push_back({"state", state_text(v->verified)});
    } else {
        t.push_back({"record", "none (the next run of the door is a first run)"});
    }
    if (u.found) {
        t.push_back({"user", u.surname + ", " + u.first});
        t.push_back({"level", std::to_string(u.level)});
        t.push_back({"home phone", u.home});
        t.push_back({"business phone", u.business});
    } else {
        t.push_back({"user", "not in USERS"});
    }
    say(r, table(t, r.utf8));
}

int show_command(run_state& r) {
    std::string name;
    if (int rc = typed_name(r, r.opt.words.size(), name)) return rc;
    if (int rc = open_for_reading(r)) return rc;
    const int16_t rc = find_by_name(r.st, name);
    if (rc != 0 && rc != isam::err::record_not_found)
        return failed(r, engine_failure(r.st, rc, isam::isam_error_file, "reading the record"));
    std::optional<verify_view> v;
    if (rc == 0) v = view_of(r.st.verify_read);
    user_view u;
    if (look_up_user(r, name, u)) return failed(r, r.st.message);
    if (!v && !u.found)
        return failed(r, file_in(r.st, "ZINTRA.DAT") + ", " + file_in(r.st, "USERS.DAT") +
                             ": no caller named " + name);
    print_caller(r, v, name, u);
    return exit_done;
}

// 0 when number has the door's shape; else the failure's exit status.
int check_number(run_state& r, const std::string& number) {
    if (door::in_dialling_shape(number)) return 0;
    return failed(r, number + ": not a number of the shape (999)999-9999");
}

int find_command(run_state& r) {
    const std::string& number = r.opt.words[0];
    if (int rc = check_number(r, number)) return rc;
    if (int rc = open_for_reading(r)) return rc;
    const int16_t rc = find_by_number(r.st, number);
    if (rc == isam::err::record_not_found)
        return failed(r, file_in(r.st, "ZINTRA.DAT") + ": no verification record holds " + number);
    if (rc != 0) return failed(r, engine_failure(r.st, rc, isam::isam_error_file, "reading the record"));
    const verify_view v = view_of(r.st.verify_read);
    user_view u;
    if (look_up_user(r, v.name, u)) return failed(r, r.st.message);
    print_caller(r, v, v.name, u);
    return exit_done;
}

// --- changes ----------------------------------------------------------------

// Asks the sysop, on a terminal, before a change; true to go on.
bool confirmed(run_state& r, const std::string& question) {
    if (!r.io->ask || r.opt.yes) return true;
    std::fprintf(r.io->out, "%s? [y/N] ", question.c_str());
    std::fflush(r.io->out);
    char answer[16] = {};
    if (r.io->in == nullptr || std::fgets(answer, sizeof answer, r.io->in) == nullptr) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

// The report of a change, made or previewed.
void report_change(run_state& r, json_line j, const std::string& text) {
    if (r.opt.json) {
        bool_member(j, "dry_run", r.opt.dry_run);
        say(r, finish(j));
    } else {
        say(r, shown_text((r.opt.dry_run ? "would " : "") + text, r.utf8) + "\n");
    }
}

std::string record_text(const verify_view& v) {
    return "the record of " + v.name + " at " + v.number + " (" + state_text(v.verified) + ")";
}

// Opens the sets for a change: each set it writes into (ZINTRA, and USERS
// for an upgrade) checked first as isamcheck checks it.
int open_for_change(run_state& r, bool create, bool users_too) {
    if (check_files(r.st, r.opt.dir, !r.opt.dry_run) ||
        check_set_sound(r.st, r.opt.dir, checked_set::zintra) ||
        (users_too && check_set_sound(r.st, r.opt.dir, checked_set::users)))
        return failed(r, r.st.message);
    if (open_store(r.st, r.opt.dir, !r.opt.dry_run, create && !r.opt.dry_run))
        return failed(r, r.st.message);
    return 0;
}

// reset NAME and release NUMBER: delete the one record a look-up finds.
int delete_command(run_state& r, bool by_name, const std::string& key) {
    if (!by_name)
        if (int rc = check_number(r, key)) return rc;
    if (int rc = open_for_change(r, false, false)) return rc;
    const std::string zintra = file_in(r.st, "ZINTRA.DAT");
    auto look = [&](store& s) { return by_name ? find_by_name(s, key) : find_by_number(s, key); };
    const int16_t rc = look(r.st);
    if (rc == isam::err::record_not_found)
        return failed(
            r, zintra + (by_name ? ": no verification record for " : ": no verification record holds ") +
                   key + (r.st.zintra_open ? "" : " (ZINTRA does not exist yet)"));
    if (rc != 0) return failed(r, engine_failure(r.st, rc, isam::isam_error_file, "reading the record"));
    const door::verify_record planned = r.st.verify_read;
    const verify_view v = view_of(planned);
    json_line j;
    text_member(j, "action", by_name ? "reset" : "release");
    text_member(j, "name", v.name);
    text_member(j, "number", v.number);
    bool_member(j, "verified", v.verified);
    const std::string what = record_text(v);
    if (r.opt.dry_run) {
        report_change(r, j, "delete " + what);
        return exit_done;
    }
    if (!confirmed(r, "Delete " + what)) return failed(r, "nothing was changed");
    const int16_t done = locked_change(r.st, zintra + ": " + what, [&](store& s) -> int16_t {
        const int16_t found = look(s);
        if (held_elsewhere(found)) return found;
        if (found != 0 || s.verify_read != planned) {
            s.message = zintra + ": " + what + " changed meanwhile; nothing was changed";
            return 1;
        }
        const int16_t del = isam::delete_record(s.zintra_file, s.verify_read.data());
        if (del != 0 && !held_elsewhere(del))
            s.message = engine_failure(s, del, isam::isam_error_file, "deleting " + what);
        return del;
    });
    if (done) return failed(r, r.st.message);
    report_change(r, j,
                  "deleted " + what +
                      (by_name ? "; the caller's next run of the door is a first run"
                               : "; the number is free for another caller"));
    return exit_done;
}

int reset_command(run_state& r) {
    std::string name;
    if (int rc = typed_name(r, r.opt.words.size(), name)) return rc;
    return delete_command(r, true, name);
}

int release_command(run_state& r) { return delete_command(r, false, r.opt.words[0]); }

// What a manual upgrade finds before it writes.
struct verify_plan {
    bool own = false;  // the caller has a record
    door::verify_record own_record{};
    bool other = false;  // another caller's record holds the number
    door::verify_record other_record{};
    bool user = false;
    int16_t old_level = 0;
};

// The plan's look-ups; 0, or 1 with the message (an engine error of a
// record held elsewhere is returned as it is, for the retry).
int16_t plan_verify(store& s, const std::string& name, const std::string& number, verify_plan& p) {
    p = verify_plan{};
    int16_t rc = find_user(s, name);
    if (held_elsewhere(rc)) return rc;
    if (rc == isam::err::record_not_found) {
        s.message = file_in(s, "USERS.DAT") + ": no caller named " + name;
        return 1;
    }
    if (rc != 0) {
        s.message = engine_failure(s, rc, isam::isam_error_file, "reading the user record");
        return 1;
    }
    p.user = true;
    p.old_level = door::get_level(s.user_read);
    rc = find_by_number(s, number);
    if (held_elsewhere(rc)) return rc;
    if (rc == 0 && door::get_field(s.verify_read, door::verify_field::useridx) != name) {
        p.other = true;
        p.other_record = s.verify_read;
    } else if (rc != 0 && rc != isam::err::record_not_found) {
        s.message = engine_failure(s, rc, isam::isam_error_file, "reading the record of " + number);
        return 1;
    }
    rc = find_by_name(s, name);
    if (held_elsewhere(rc)) return rc;
    if (rc == 0) {
        p.own = true;
        p.own_record = s.verify_read;
    } else if (rc != isam::err::record_not_found) {
        s.message = engine_failure(s, rc, isam::isam_error_file, "reading the record of " + name);
        return 1;
    }
    return 0;
}

bool same_plan(const verify_plan& a, const verify_plan& b) {
    return a.own == b.own && a.own_record == b.own_record && a.other == b.other &&
           a.other_record == b.other_record && a.user == b.user;
}

// The ZINTRA writes of a manual upgrade, one engine call for each record,
// made after the level is in USERS (as the door stores): cut short anywhere,
// the caller is never left "verified" over an old level. The number held by
// another caller's record stays held until it becomes the caller's: that
// record is rewritten into theirs (the caller's own record at another
// number goes first, so that the name is free for it). 0, or the failed
// call's error with own_deleted telling what is to be taken back.
int16_t store_verified(store& s, const verify_plan& p, const std::string& name,
                       const std::string& number, door::verify_record stored, bool& own_deleted) {
    own_deleted = false;
    int16_t rc = 0;
    if (p.own && p.other) {
        rc = find_by_name(s, name);
        if (rc == 0) rc = isam::delete_record(s.zintra_file, s.verify_read.data());
        if (rc != 0) return rc;
        own_deleted = true;
    }
    if (p.other) {
        rc = find_by_number(s, number);
        return rc != 0 ? rc : isam::rewrite_record(s.zintra_file, s.verify_read.data(), stored.data());
    }
    if (p.own) {
        rc = find_by_name(s, name);
        return rc != 0 ? rc : isam::rewrite_record(s.zintra_file, s.verify_read.data(), stored.data());
    }
    return isam::add_record(s.zintra_file, stored.data());
}

// A manual upgrade taken back after its ZINTRA writes failed: the caller's
// own record added again when it was deleted, then the old level written
// back into USERS. 0 when all of it was.
int16_t take_back(store& s, const verify_plan& p, const std::string& name, bool own_deleted) {
    int16_t bad = 0;
    if (own_deleted) {
        door::verify_record back = p.own_record;
        bad = isam::add_record(s.zintra_file, back.data()) != 0 ? 1 : bad;
    }
    if (find_user(s, name) != 0) return 1;
    door::user_record work = s.user_read;
    door::set_level(work, p.old_level);
    return isam::rewrite_record(s.users_file, s.user_read.data(), work.data()) != 0 ? 1 : bad;
}

int verify_command(run_state& r) {
    const std::string number = r.opt.words.back();
    std::string name;
    if (int rc = typed_name(r, r.opt.words.size() - 1, name)) return rc;
    if (int rc = check_number(r, number)) return rc;
    int16_t level = r.opt.level;
    if (!r.opt.level_given) {
        // The door's verified_level: from the configuration that led here,
        // else from a ZINTRA.CNF in the BBS directory.
        if (r.levels_differ)
            return failed(r,
                          "the node configurations here give different verified levels; give "
                          "the level with --level, or the node's configuration with --config");
        if (!r.config_read && !read_cnf(r, platform::dos_path(r.opt.dir, "ZINTRA.CNF")))
            return failed(r, "ZINTRA.CNF: not found here or in " + shown_dir(r) +
                                 "; give the level with --level or the configuration with --config");
        level = door::config.verified_level;
    }
    if (int rc = open_for_change(r, true, true)) return rc;
    verify_plan plan;
    if (plan_verify(r.st, name, number, plan)) {
        if (!r.st.message.empty()) return failed(r, r.st.message);
        return failed(r, file_in(r.st, "ZINTRA.DAT") +
                             ": a record needed is locked by another node; try again later");
    }
    const std::string zintra = file_in(r.st, "ZINTRA.DAT");
    if (plan.other && !r.opt.force)
        return failed(r, zintra + ": " + number + " is held by the record of " +
                             door::get_field(plan.other_record, door::verify_field::useridx) +
                             "; --force replaces it");
    json_line j;
    text_member(j, "action", "verify");
    text_member(j, "name", name);
    text_member(j, "number", number);
    int_member(j, "level", level);
    int_member(j, "old_level", plan.old_level);
    std::string what = "store a verified record for " + name + " at " + number;
    if (plan.own) {
        const verify_view old = view_of(plan.own_record);
        text_member(j, "replaced_number", old.number);
        what += " in place of their record at " + old.number + " (" + state_text(old.verified) + ")";
    }
    if (plan.other) {
        const std::string other = door::get_field(plan.other_record, door::verify_field::useridx);
        text_member(j, "replaced_caller", other);
        what += ", replacing the record of " + other + " that held the number";
    }
    what += ", and set the level in USERS from " + std::to_string(plan.old_level) + " to " +
            std::to_string(level);
    if (r.opt.dry_run) {
        report_change(r, j, what);
        return exit_done;
    }
    if (!confirmed(r, "Verify " + name + " at " + number)) return failed(r, "nothing was changed");

    door::verify_record stored = door::make_verify_record(name, number, 1);
    const int16_t done = locked_change(
        r.st, zintra + " or " + file_in(r.st, "USERS.DAT") + ": a record of " + name,
        [&](store& s) -> int16_t {
            verify_plan now;
            if (int16_t rc = plan_verify(s, name, number, now)) return rc;
            if (!same_plan(now, plan)) {
                s.message = zintra + ": the records of " + name + " or " + number +
                            " changed meanwhile; nothing was changed";
                return 1;
            }
            // The level first, in the caller's user record (the current
            // USERS record since the plan found it under its lock).
            door::user_record work = s.user_read;
            door::set_level(work, level);
            int16_t rc = isam::rewrite_record(s.users_file, s.user_read.data(), work.data());
            if (rc != 0) {
                if (!held_elsewhere(rc))
                    s.message = engine_failure(s, rc, isam::isam_error_file,
                                               "writing the level of " + name) +
                                "; nothing was changed";
                return rc;
            }
            bool own_deleted = false;
            rc = store_verified(s, now, name, number, stored, own_deleted);
            if (rc != 0) {
                const int16_t file = isam::isam_error_file;
                const bool back = take_back(s, now, name, own_deleted) == 0;
                // Taken back, a change that met a lock is tried again.
                if (back && held_elsewhere(rc)) return rc;
                s.message = engine_failure(s, rc, file, "storing the record of " + name) +
                            (back ? "; the level was taken back, nothing was changed"
                                  : "; taking the change back failed too, run isamcheck");
                return 1;
            }
            return 0;
        });
    if (done) return failed(r, r.st.message);
    std::string text = "verified " + name + " at " + number + ", level " +
                       std::to_string(plan.old_level) + " -> " + std::to_string(level);
    if (plan.other)
        text += "; replaced the record of " +
                door::get_field(plan.other_record, door::verify_field::useridx);
    text += "; their next run of the door finds them verified";
    report_change(r, j, text);
    return exit_done;
}

// --- log --------------------------------------------------------------------

// The whole file through the files service, shared with its writers.
bool read_whole(const std::string& path, std::string& out) {
    const int32_t h = platform::files->open(path.c_str(), platform::file_access::read_only,
                                            platform::file_share::deny_none);
    if (h < 0) return false;
    const int64_t size = platform::files->size(h);
    bool ok = size >= 0;
    out.assign(ok ? size_t(size) : 0, '\0');
    int64_t at = 0;
    while (ok && at < size) {
        const int32_t want = int32_t(std::min<int64_t>(size - at, 1 << 20));
        const int32_t n = platform::files->read_at(h, at, reinterpret_cast<uint8_t*>(out.data() + at),
                                                   want);
        if (n <= 0) {
            ok = n == 0;
            out.resize(size_t(at));
            break;
        }
        at += n;
    }
    (void)platform::files->close(h);
    return ok;
}

int log_command(run_state& r) {
    const std::string path = platform::dos_path(r.opt.dir, "CALLER" + std::to_string(r.opt.node));
    if (platform::files->file_missing(path.c_str()))
        return failed(r, path + ": no caller log for node " + std::to_string(r.opt.node));
    if (const char* kind = platform::not_a_file(path.c_str()))
        return failed(r, path + " is " + kind + ", not a file");
    std::string bytes;
    if (!read_whole(path, bytes)) return failed(r, path + ": cannot be read");
    std::vector<door::caller_log_entry> entries = door::read_caller_log(bytes);
    size_t from = 0;
    if (r.opt.last_given && entries.size() > size_t(r.opt.last))
        from = entries.size() - size_t(r.opt.last);
    std::vector<std::vector<std::string>> t;
    for (size_t i = from; i < entries.size(); ++i) {
        const door::caller_log_entry& e = entries[i];
        if (r.opt.json) {
            json_line j;
            if (!e.door_record) {
                text_member(j, "line", e.text);
            } else {
                text_member(j, "time", e.time);
                text_member(j, "kind", e.kind);
                int_member(j, "number", e.number);
                if (!e.file_number.empty()) text_member(j, "file", e.file_number);
                text_member(j, "text", e.text);
            }
            say(r, finish(j));
            continue;
        }
        if (!e.door_record) {
            // The BBS's own line, as it stands, outside the columns.
            if (!t.empty()) say(r, table(t, r.utf8));
            t.clear();
            say(r, shown_text(e.text, r.utf8) + "\n");
            continue;
        }
        t.push_back({e.time, e.kind, std::to_string(e.number),
                     e.file_number.empty() ? std::string() : "file " + e.file_number, e.text});
    }
    if (!t.empty()) say(r, table(t, r.utf8));
    return exit_done;
}

// --- the commands -----------------------------------------------------------

// The options that only some commands take, in groups; a command's row
// names the groups it takes.
enum option_group : uint8_t {
    list_filter = 1,    // --verified, --unverified
    upgrade = 2,        // --level, --force
    log_range = 4,      // --node, --last
    change_answers = 8  // --dry-run, --yes
};

// What follows a command's name on the line.
enum class operands : uint8_t {
    none,            // nothing
    name,            // NAME, in one word or several
    number,          // one NUMBER
    name_and_number  // NAME, then NUMBER as the last word
};

// One command of the tool: its help and its parsing come from this row,
// its run from the handler. help is the text beside the synopsis, its lines
// separated by '\n'.
struct command {
    std::string_view name, args, help;
    uint8_t groups;
    operands takes;
    int (*run)(run_state&);
};

constexpr command commands[] = {
    {"list", "[--verified | --unverified]",
     "every verification record, with the\ncaller's level in USERS", list_filter, operands::none,
     list_command},
    {"show", "NAME", "the caller's record and USERS details", 0, operands::name, show_command},
    {"find", "NUMBER", "the record that holds the number", 0, operands::number, find_command},
    {"reset", "NAME", "delete the caller's record: their next\nrun of the door is a first run",
     change_answers, operands::name, reset_command},
    {"release", "NUMBER", "delete the record that holds the number", change_answers, operands::number,
     release_command},
    {"verify", "NAME NUMBER [--level N] [--force]",
     "store a verified record and write the\n"
     "level (default: verified_level of\n"
     "ZINTRA.CNF) into the caller's USERS record;\n"
     "--force replaces another caller's record\n"
     "of the number",
     upgrade | change_answers, operands::name_and_number, verify_command},
    {"log", "[--node N] [--last K]", "the caller log of node N (default 1)", log_range, operands::none,
     log_command},
};

// A group of options given to a command that does not take it is wrong
// usage; so are both of an exclusive group.
struct option_group_entry {
    option_group group;
    std::string_view flags;      // the options as the message names them
    std::string_view owners;     // what the message calls the commands that take them
    std::string_view exclusive;  // "A or B" when only one of them may be given
    bool (*given)(const options&);
    bool (*both)(const options&);
};

constexpr option_group_entry option_groups[] = {
    {list_filter, "--verified and --unverified", "", "--verified or --unverified",
     [](const options& o) { return o.verified_only || o.unverified_only; },
     [](const options& o) { return o.verified_only && o.unverified_only; }},
    {upgrade, "--level and --force", "", "", [](const options& o) { return o.level_given || o.force; },
     nullptr},
    {log_range, "--node and --last", "", "",
     [](const options& o) { return o.node_given || o.last_given; }, nullptr},
    {change_answers, "--dry-run and --yes", "the changes", "",
     [](const options& o) { return o.dry_run || o.yes; }, nullptr},
};

const command* command_named(std::string_view name) {
    for (const command& c : commands)
        if (c.name == name) return &c;
    return nullptr;
}

// The names of the commands that take the group, "a, b, c".
std::string takers(option_group group) {
    std::string names;
    for (const command& c : commands)
        if (c.groups & group) names += (names.empty() ? "" : ", ") + std::string(c.name);
    return names;
}

// The text of --help: the synopsis, each command with its help beside it,
// the options every command takes.
std::string help_text() {
    constexpr size_t help_column = 37;
    std::string out = std::string(usage_synopsis) +
                      "\n\nThe door's verification records in a BBS directory, while the BBS runs.\n\n";
    for (const command& c : commands) {
        std::string line = "  " + std::string(c.name);
        if (!c.args.empty()) line += " " + std::string(c.args);
        // A synopsis too long for its column has its help on the lines below.
        if (line.size() + 2 > help_column) line += "\n" + std::string(help_column, ' ');
        else line = padded(line, help_column);
        std::string_view help = c.help;
        for (size_t nl; (nl = help.find('\n')) != std::string_view::npos; help.remove_prefix(nl + 1))
            line += std::string(help.substr(0, nl)) + "\n" + std::string(help_column, ' ');
        out += line + std::string(help) + "\n";
    }
    return out +
           "\n"
           "  --dir DIR    the BBS directory; default: the main directory that the\n"
           "               door's configuration leads to, else the current directory\n"
           "  --config FILE  the door's configuration (default: ./ZINTRA.CNF, else the\n"
           "               node configurations ./ZINTRA1.CNF, ./ZINTRA2.CNF, ...)\n"
           "  --json       one JSON object per line\n"
           "  --dry-run    show what a change would do, change nothing\n"
           "  --yes        make a change without asking first (it is asked on a terminal)\n"
           "\n"
           "NAME is matched as the door matches it, in capitals (\"john q smith\" is\n"
           "JOHN Q SMITH); NUMBER has the shape (999)999-9999.\n"
           "Exit status: 0 done, 1 refused or failed, 2 wrong usage.\n";
}

// Whether the words after the command are what its row says it takes; 0,
// or the exit status of wrong usage.
int check_operands(const admin_io& io, const command& c, const std::vector<std::string>& words) {
    const std::string name(c.name);
    switch (c.takes) {
    case operands::none:
        if (!words.empty()) return wrong_usage(io, name + " takes no " + words[0]);
        break;
    case operands::name:
        if (words.empty()) return wrong_usage(io, name + " needs a NAME");
        break;
    case operands::number:
        if (words.size() != 1)
            return wrong_usage(io, name + " needs one NUMBER (quote it for the shell)");
        break;
    case operands::name_and_number:
        if (words.size() < 2) return wrong_usage(io, name + " needs a NAME and a NUMBER");
        break;
    }
    return 0;
}

// 0, or the exit status of wrong usage (its message written).
int parse(int argc, const char* const* argv, const admin_io& io, options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool has_value = false;
        if (a.rfind("--", 0) == 0) {
            if (size_t eq = a.find('='); eq != std::string::npos) {
                value = a.substr(eq + 1);
                a.resize(eq);
                has_value = true;
            }
        }
        auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        const bool valued = a == "--dir" || a == "--config" || a == "--level" || a == "--node" ||
                            a == "--last";
        if (has_value && !valued) return wrong_usage(io, a + " takes no value");
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--dry-run") {
            o.dry_run = true;
        } else if (a == "--yes" || a == "-y") {
            o.yes = true;
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--verified") {
            o.verified_only = true;
        } else if (a == "--unverified") {
            o.unverified_only = true;
        } else if (a == "--dir") {
            if (!take_value() || value.empty()) return wrong_usage(io, "--dir needs a directory");
            o.dir = value;
            o.dir_given = true;
        } else if (a == "--config") {
            if (!take_value() || value.empty()) return wrong_usage(io, "--config needs a file");
            o.config = value;
        } else if (a == "--level") {
            int32_t v = 0;
            if (!take_value() || !parse_number(value, -32768, 32767, v))
                return wrong_usage(io, "--level needs a security level from -32768 to 32767");
            o.level = int16_t(v);
            o.level_given = true;
        } else if (a == "--node") {
            if (!take_value() || !parse_number(value, 0, 9999, o.node))
                return wrong_usage(io, "--node needs a node number from 0 to 9999");
            o.node_given = true;
        } else if (a == "--last") {
            if (!take_value() || !parse_number(value, 1, 9999999, o.last))
                return wrong_usage(io, "--last needs a count of at least 1");
            o.last_given = true;
        } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
            return wrong_usage(io, "unknown option " + a);
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.words.push_back(a);
        }
    }
    if (o.help) return 0;
    if (o.command.empty()) return wrong_usage(io, "no command given");
    o.entry = command_named(o.command);
    if (o.entry == nullptr) return wrong_usage(io, "unknown command " + o.command);
    for (const option_group_entry& g : option_groups) {
        if (g.given(o) && !(o.entry->groups & g.group)) {
            const std::string names = takers(g.group);
            return wrong_usage(
                io, std::string(g.flags) + " belong to " +
                        (g.owners.empty() ? names : std::string(g.owners) + " (" + names + ")"));
        }
        if (g.both && g.both(o))
            return wrong_usage(io, o.command + " takes " + std::string(g.exclusive) + ", not both");
    }
    return check_operands(io, *o.entry, o.words);
}

}  // namespace

int run_admin(int argc, const char* const* argv, const admin_io& io) {
    run_state r;
    r.io = &io;
    r.utf8 = door::terminal_shows_utf8();
    if (int rc = parse(argc, argv, io, r.opt)) return rc;
    if (r.opt.help) {
        std::fputs(help_text().c_str(), io.out);
        return exit_done;
    }
    int rc = find_dir(r);
    if (rc == 0) rc = r.opt.entry->run(r);
    close_store(r.st);
    std::fflush(io.out);
    return rc;
}

}  // namespace admin
