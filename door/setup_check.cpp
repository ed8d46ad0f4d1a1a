// door/setup_check.cpp - the set-up check. Every finding comes from the
// door's own readers: the configuration through read_config's loader and
// read_settings, DOOR.SYS through read_drop_file, the paths through the
// DOS mapping, the lists through the screening reader, the file sets
// through the engine with the door's definitions and the tree validator.
#include "door/setup_check.h"

#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "btree/validate.h"
#include "door/callback.h"
#include "door/caller_log.h"
#include "door/config.h"
#include "door/json_text.h"
#include "door/main_flow.h"
#include "door/records.h"
#include "door/screening.h"
#include "door/shown_text.h"
#include "isam/engine.h"
#include "isam/file_set.h"
#include "pager/frame.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "platform/text_file.h"
#include "session/bbs_paths.h"
#include "session/door_info.h"
#include "session/drop_file.h"
#include "session/state.h"

namespace door {

namespace {

// A relative name, used by run_check when the command line gives no path, so the check then has to
// be run from the door's directory.
constexpr const char* default_config_path = "ZINTRA.CNF";
constexpr int16_t longest_connect_delay = 60;  // seconds; more is surely a slip
// The longest digits behind the prefix ("1", area code, exchange, line)
// and the CR, and the dial string's room.
constexpr size_t longest_number = 12;
// The longest number is 1 + 3 + 3 + 4 digits and a CR, which makes 12, so a 12-character prefix
// fills the 24 exactly and still passes.
constexpr size_t dial_string_room = 24;
// What the read-only look at a file set opens: no header is rewritten
// and the BBS and the door may go on sharing the files.
constexpr int16_t look_mode = isam::mode_read_only | isam::mode_permanent;

// What the findings call one item of ZINTRA.CNF. The item's number is not stored: it is the
// entry's place in the table below, plus one.
struct item_def {
    const char* name;
    bool number;
};
// The order is the order of the items in the file: entry i names item i + 1. It has to stay in
// step with the cases of item_value and with the fixed indexes judge_settings uses, such as
// usable[8] for item 9, the dial command.
constexpr std::array<item_def, config_item_count> items = {{
    {"drop-file directory", false},
    {"BBS name", false},
    {"PCBoard flag", true},
    {"local area code", false},
    {"highest level", true},
    {"verified level", true},
    {"no-call level", true},
    {"auto level", true},
    {"dial command", false},
    {"long-distance dialling", true},
    {"connect delay", true},
    {"hang up at end", true},
    {"dial attempts", true},
    {"zone dialling", true},
}};

// Looked up in the current directory, like the number lists. check_display_files hands the names
// over spelled as they stand here.
constexpr std::array<const char*, 7> display_files = {"welcome", "INFO",   "NOCALL", "NOLONG",
                                                      "precal",  "pstcal", "CNGRAT"};

std::string str(int64_t v) { return std::to_string(v); }
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Appends findings to a report it only refers to, so the report must outlive it. check_setup makes
// two: one on the caller's report, and one on a scratch report whose findings report_items later
// merges into the first.
struct checker {
    check_report& out;
    void add(check_status s, std::string subject, std::string found, std::string advice = "") {
        out.findings.push_back({s, std::move(subject), std::move(found), std::move(advice)});
    }
    // The advice stays empty, and check_report::text leaves out the arrow line for an empty
    // advice. Warnings and errors have to bring one.
    void ok(std::string subject, std::string found) {
        add(check_status::ok, std::move(subject), std::move(found));
    }
    void warn(std::string subject, std::string found, std::string advice) {
        add(check_status::warning, std::move(subject), std::move(found), std::move(advice));
    }
    void error(std::string subject, std::string found, std::string advice) {
        add(check_status::error, std::move(subject), std::move(found), std::move(advice));
    }
};

// The size is tested as well as the characters, because an empty text holds no character outside
// the digits and would otherwise pass.
bool three_digits(std::string_view s) {
    return s.size() == 3 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The line (1-based) an offset of the text lies on.
int line_of(const std::string& text, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) line += text[i] == '\n';
    return line;
}

// The word that begins at offset.
std::string word_at(const std::string& text, size_t offset) {
    // The offset must not lie past the end of the text, or substr throws. Callers keep to this by
    // asking about an item that was read, or after report_items has left its loop at the end of
    // the file. A last word with no blank behind it runs to the end.
    size_t end = text.find_first_of(" \t\n\r\v\f", offset);
    return text.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
}

// ---------------------------------------------------------------------------
// ZINTRA.CNF

std::string item_value(size_t i) {
    // The cases are item numbers, one more than the index. Items 1 to 3 are kept in the session's
    // state and the rest in the door's configuration, so both must have been filled by load_config
    // and read_settings before this is called.
    const session::session_info& d = session::door_info;
    const door_config& c = config;
    switch (i + 1) {
    case 1: return quoted(session::text(d.drop_dir));
    case 2: return quoted(session::text(d.bbs_name));
    case 3: return str(d.pcboard);
    case 4: return quoted(c.local_area_code);
    case 5: return str(c.highest_level);
    case 6: return str(c.verified_level);
    case 7: return str(c.nocall_level);
    case 8: return str(c.auto_level);
    case 9: return quoted(c.dial_prefix);
    case 10: return str(c.long_distance_ok);
    case 11: return str(c.connect_delay);
    case 12: return str(c.hang_up_at_end);
    case 13: return str(c.dial_attempts);
    default: return str(c.zone_dial_ok);
    }
}

std::string item_subject(size_t i) {
    return "ZINTRA.CNF item " + str(int64_t(i + 1)) + " " + items[i].name;
}

// The item number (1-based) the sysop wrote the word at offset for, by
// its place among the words behind line 3: one word per item from item 4
// on. 0 when the offset lies in the first three lines.
size_t intended_item(const config_file& f, size_t offset) {
    // The walk takes this offset to be the first character of a word; starting on a blank, it
    // would count one item too many. With "813 50 x 10" from here, the offset of "x" is 7: the
    // walk steps over "813" to item 5, over "50" to item 6, and stops there.
    const size_t settings_start = f.places[3].offset;
    if (offset < settings_start) return 0;
    constexpr const char* blanks = " \t\n\r\v\f";
    size_t item = 4;
    for (size_t p = settings_start;;) {
        const size_t word_end = f.text.find_first_of(blanks, p);
        // The offset lies within the current word or at its end, or this is the last word of the
        // file: the count already stands at its item.
        if (word_end == std::string::npos || word_end >= offset) break;
        const size_t next = f.text.find_first_not_of(blanks, word_end);
        // An offset among the blanks between two words counts for the word before them.
        if (next == std::string::npos || next > offset) break;
        ++item;
        p = next;
    }
    return item;
}

// How many items the file holds: the first three lines, then a word each.
size_t written_items(const config_file& f) {
    // The file ends before item 4, so there are no words to count; the read flags of the first
    // three lines add up as 0 or 1 each.
    if (f.places[3].offset >= f.text.size()) {
        size_t n = 0;
        for (size_t i = 0; i < 3; ++i) n += f.places[i].read;
        return n;
    }
    // From item 4 on the count goes by words and not by what was read, so a word that is no number
    // still counts as written. Words behind item 14 are counted too, so the result may exceed 14;
    // report_items only asks whether it is smaller.
    size_t n = 3;
    constexpr const char* blanks = " \t\n\r\v\f";
    for (size_t p = f.places[3].offset; p != std::string::npos && p < f.text.size();) {
        ++n;
        p = f.text.find_first_of(blanks, p);
        // Blanks behind the last word give npos here, which ends the loop without counting another
        // item.
        if (p != std::string::npos) p = f.text.find_first_not_of(blanks, p);
    }
    return n;
}

// Which items hold what the sysop wrote for them: read in their type, and
// from their own word (not one place early behind a word that was no
// number). Only those are judged further.
std::array<bool, config_item_count> usable_items() {
    // An example: behind the area code stands "high" where item 5 wants a number. Items 5 to 8 all
    // fail on that word, then item 9, which takes text, reads it successfully. Its read flag is
    // set, but intended_item gives 5 and not 9, so the dial command is not usable and is not
    // judged as if the sysop had written "high" for it.
    const config_file& f = config.source;
    std::array<bool, config_item_count> usable{};
    for (size_t i = 0; i < config_item_count; ++i) {
        const config_item_place& p = f.places[i];
        // The first three items are whole lines, which cannot shift, and intended_item gives 0 for
        // them, so they are exempt from the comparison.
        usable[i] = p.read && (i < 3 || intended_item(f, p.offset) == i + 1);
    }
    return usable;
}

// Each item as read, in order: ok, or what the judging found of it, or why
// it holds no value of its own: missing, no number, or read from the word
// written for an earlier item.
void report_items(checker& ck, const std::array<bool, config_item_count>& usable,
                  const check_report& judged) {
    // Judgements are kept apart from the reading so that each one appears at its item's place,
    // with the value and line in front. An item that is not usable has no judgements and is
    // reported by why it could not be read.
    const config_file& f = config.source;
    bool shift_told = false;
    size_t first_bad = 0;  // the first item that was no number
    for (size_t i = 0; i < config_item_count; ++i) {
        const config_item_place& p = f.places[i];
        // The text ran out before this item. The items from here on are covered by the single
        // count at the end of the function instead of an error each.
        if (!p.read && p.offset >= f.text.size()) break;  // told below
        const std::string subject = item_subject(i);
        const std::string where = " (line " + str(line_of(f.text, p.offset)) + ")";
        if (usable[i]) {
            bool any = false;
            // One item may have several judgements, as a dial command that both lacks AT and is
            // too long; each becomes a finding of its own, and the plain ok is added only when
            // there was none.
            for (const check_finding& j : judged.findings) {
                if (j.subject != subject) continue;
                ck.add(j.status, j.subject, item_value(i) + where + ": " + j.found, j.advice);
                any = true;
            }
            if (!any) ck.ok(subject, item_value(i) + where);
            continue;
        }
        // Never 0 for an item from 4 on, since their places do not lie before that of item 4. For
        // such an item it is the number the sysop would count to.
        const size_t meant = intended_item(f, p.offset);
        if (p.read) {
            // The value itself was readable, but it came from a word meant for another item. The
            // advice points at the first item that failed, because correcting that one moves the
            // later items back to their own words.
            ck.error(subject,
                     item_value(i) + where + ", the word written for item " + str(int64_t(meant)) +
                         ": a word before it was no number",
                     "correct item " + str(int64_t(first_bad)) + ", the first that is no number");
            continue;
        }
        // A word where a number belongs: the setting keeps 0, and the next
        // item is read from the same word.
        if (first_bad == 0) first_bad = i + 1;
        // The word is quoted from the file, as the setting itself holds nothing of it.
        std::string found = quoted(word_at(f.text, p.offset)) + where +
                            " is no number; the setting stays 0";
        if (meant != i + 1) found += " (the word was written for item " + str(int64_t(meant)) + ")";
        // The next item starting at the same offset shows that this word was not consumed. The
        // remark is made once, at the first such item, and not repeated for those that fail on the
        // same word.
        if (!shift_told && i + 1 < config_item_count && f.places[i + 1].offset == p.offset) {
            found += ", and every item behind it is read from the word meant for an earlier one";
            shift_told = true;
        }
        ck.error(subject, found,
                 first_bad == i + 1
                     ? "write a whole number here"
                     : "correct item " + str(int64_t(first_bad)) + ", the first that is no number");
    }
    // The count is also the index of the first missing item. With 11 written, the text reads
    // "items 12 to 14 (from hang up at end)"; with 13, it names item 14 alone. The test below
    // keeps the index inside the table.
    const size_t written = written_items(f);
    if (written < config_item_count) {
        const std::string missing = written + 1 == config_item_count
                                        ? "item 14 (" + std::string(items[written].name) + ") stays"
                                        : "items " + str(int64_t(written + 1)) + " to 14 (from " +
                                              items[written].name + ") stay";
        ck.error("ZINTRA.CNF",
                 "only " + str(int64_t(written)) + " of the 14 items; " + missing + " 0 or empty",
                 "add the missing items, one a line");
    }
}

// Writes no values or line numbers, as report_items adds them. Each rule asks first whether its
// items are usable: a setting left at 0 by a failed read would otherwise bring a second,
// misleading finding. A rule that compares two items needs both.
void judge_settings(checker& ck, const std::array<bool, config_item_count>& usable,
                    const std::string& raw_prefix) {
    const door_config& c = config;
    // Takes the item number, while usable is indexed from 0: usable[3] goes with subject(4).
    auto subject = [](size_t item) { return item_subject(item - 1); };
    if (usable[3]) {
        const std::string& a = c.local_area_code;
        // Told apart from other bad values because the right one can be read out of it: "(813)"
        // gives the advice "as 813".
        if (a.size() == 5 && a.front() == '(' && a.back() == ')')
            ck.error(subject(4),
                     "written with parentheses, it never equals a number's "
                     "area code, so every number is dialled as long distance",
                     "write the three digits alone, as " + a.substr(1, 3));
        else if (!three_digits(a))
            ck.error(subject(4),
                     "not three digits: every number counts as outside "
                     "the local area code",
                     "write the BBS's area code as three digits");
    }
    // Equal levels are warned about as well: highest 50 with verified 50 lets verified callers in
    // again. The two rules below allow equality.
    if (usable[4] && usable[5] && c.highest_level >= c.verified_level)
        ck.warn(subject(5),
                "not below the verified level " + str(c.verified_level) +
                    ": verified callers are let in to be verified again",
                "set the highest level below " + str(c.verified_level));
    if (usable[5] && usable[6] && c.nocall_level > c.verified_level)
        ck.warn(subject(7),
                "above the verified level " + str(c.verified_level) +
                    ": a number never called earns more than a call-back",
                "set it at or below the verified level");
    if (usable[5] && usable[7] && c.auto_level > c.verified_level)
        ck.warn(subject(8),
                "above the verified level " + str(c.verified_level) +
                    ": an upgrade without a call earns more than a call-back",
                "set it at or below the verified level");
    if (usable[8]) {
        const std::string& p = raw_prefix;
        // Both letters must have the same case: "AT" and "at" pass, "At" does not. The size is
        // tested first so that neither index goes past a short word.
        if (p.size() < 2 || !((p[0] == 'A' && p[1] == 'T') || (p[0] == 'a' && p[1] == 't')))
            ck.error(subject(9), "does not start with AT: the modem takes no command from it",
                     "write the dial command, as ATDT");
        // Measured on the word in the file, as the stored prefix is already cut and would never
        // show that anything was lost.
        if (p.size() > dial_prefix_max)
            ck.error(subject(9),
                     "written " + quoted(p) + ", " + str(int64_t(p.size())) +
                         " characters: the door dials with only its first 12",
                     "shorten it to 12 characters");
        else if (c.dial_prefix.size() + longest_number > dial_string_room)
            ck.error(subject(9), "leaves no room in the 24-character dial string for the longest number",
                     "shorten it");
    }
    // Negative counts are caught with zero. A count that was no number also reads as 0, but usable
    // keeps it out of this rule.
    if (usable[12] && c.dial_attempts <= 0)
        ck.error(subject(13), "the door hangs up and never dials",
                 "set how often a number is dialled, as 3");
    // Exactly 60 passes; 61 is the first value warned about.
    if (usable[10] && c.connect_delay > longest_connect_delay)
        ck.warn(subject(11), "seconds to wait after carrier before the modem's answer is read",
                "a few seconds are enough; 0 for none");
}

// ---------------------------------------------------------------------------
// The door's directory: the lists and the display files

void check_lists(checker& ck, const std::array<bool, config_item_count>& usable) {
    // Set by the pass over LOCAL.DAT and used after the loop, where the lack of local entries is
    // weighed together with the long-distance setting.
    bool local_empty = false;
    for (screening_list list : {screening_list::nocall, screening_list::local, screening_list::zone}) {
        const std::string subject = list_file(list);
        std::vector<std::string> entries;
        // Reads without creating, so the check leaves a missing list missing: negative is an
        // errno, 1 means no such file, 0 means the entries were read.
        const int32_t rc = read_list_entries(list, entries);
        if (rc < 0) {
            ck.error(subject, "cannot be read (error " + str(-rc) + ")",
                     "make it readable by this user");
            // Leaves local_empty alone: what an unreadable LOCAL.DAT holds is unknown, so nothing
            // is said about all numbers counting as long distance.
            continue;
        }
        size_t usable_entries = 0;
        for (const std::string& e : entries) {
            // An entry that can never match gets a warning of its own, and the list still gets its
            // summary. A list holding just 9999 gives one warning and then "1 entry, 0 that can
            // match".
            if (const char* why = never_matches(list, e))
                ck.warn(subject, quoted(e) + " can never match: " + why, "correct or remove it");
            else ++usable_entries;
        }
        // A missing list left the entries empty, so no entry was warned about, and for LOCAL.DAT
        // the count of 0 also sets local_empty below.
        if (rc == 1)
            ck.warn(subject, "missing: the door creates it holding only the placeholder 9999",
                    "write the list's entries into it");
        else
            ck.ok(subject, str(int64_t(entries.size())) +
                               (entries.size() == 1 ? " entry, " : " entries, ") +
                               str(int64_t(usable_entries)) + " that can match");
        if (list == screening_list::local) local_empty = usable_entries == 0;
    }
    // The consequence depends on item 10, so it is told only when that item holds what the sysop
    // wrote.
    if (local_empty && usable[9]) {
        const door_config& c = config;
        std::string found = "nothing in it can match, so every number counts as long distance";
        if (c.long_distance_ok == 0)
            found +=
                ", and with long-distance dialling off every caller gets the auto level without a call";
        else found += " and is dialled with 1 and its area code";
        ck.warn("LOCAL.DAT", found, "list the BBS's local area codes and exchanges in LOCAL.DAT");
    }
}

void check_display_files(checker& ck) {
    for (const char* name : display_files) {
        const std::string path = platform::dos_path("", name);
        const platform::path_access a = platform::access_of(path.c_str());
        if (!a.exists) {
            ck.warn(std::string("display file ") + name, "missing: nothing is shown there",
                    std::string("write ") + name + " into the door's directory");
        } else if (!a.regular || !a.readable) {
            // Something of that name exists but is a directory or the like, or is a file this user
            // cannot read. That is an error, while a missing file is a warning.
            ck.error(std::string("display file ") + name,
                     path + (a.regular ? " cannot be read" : " is no file"), "make it a readable file");
        } else {
            ck.ok(std::string("display file ") + name, path);
        }
    }
}

// ---------------------------------------------------------------------------
// The drop file

std::string mapping_text(std::string_view dos, const platform::mapped_path& m) {
    // The arrow is shown only when the mapping changed the path, so a path used as written is not
    // printed twice.
    if (m.path.empty() || m.path == dos) return quoted(dos);
    return quoted(dos) + " -> " + m.path;
}

// A drive letter without its mapping, or a directory that is not there:
// an error with what to set. True when the directory is there.
bool check_directory(checker& ck, const std::string& subject, std::string_view dos,
                     const platform::mapped_path& m) {
    // An empty path together with a variable name is how the mapping reports a drive it knows no
    // directory for. This must come before the directory test, which would call the empty path a
    // missing directory and not name the variable to set.
    if (m.path.empty() && !m.variable.empty()) {
        ck.error(subject, quoted(dos) + ": drive " + std::string(dos.substr(0, 2)) + " has no mapping",
                 "set " + m.variable + " to the directory of that drive");
        return false;
    }
    if (!platform::is_directory(m.path.c_str())) {
        // With a variable the drive's mapping may be what is wrong, so the advice names it;
        // without one the path itself is to be corrected.
        ck.error(subject, mapping_text(dos, m) + " does not exist",
                 m.variable.empty() ? "correct the path" : "check " + m.variable);
        return false;
    }
    ck.ok(subject, mapping_text(dos, m));
    return true;
}

// The raw text of line n (1-based) of DOOR.SYS, trimmed.
std::string raw_line(const std::string& text, int n) {
    // Skips n - 1 line ends; a text with fewer lines gives an empty string, the same as a line
    // that is there but blank. Trimming takes the CR of a DOS line end off, which would otherwise
    // spoil the comparisons with the values read.
    size_t start = 0;
    for (int i = 1; i < n; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    size_t end = text.find('\n', start);
    std::string l = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.erase(0, 1);
    return l;
}

// True when DOOR.SYS was read, so that main_dir and the port are known.
bool check_drop_file(checker& ck) {
    const session::session_info& d = session::door_info;
    const std::string path = session::drop_dir_file("DOOR.SYS");
    if (path.empty()) return false;  // the directory's error is reported
    const platform::path_access a = platform::access_of(path.c_str());
    if (!a.exists) {
        ck.warn("DOOR.SYS", "none in the drop-file directory yet; the BBS writes one for each caller",
                "run the door once from the BBS, or copy a sample DOOR.SYS there, and check again");
        return false;
    }
    // From here on the fields of door_info hold what the door itself would work with. The checks
    // below set them against the lines of the file.
    if (session::read_drop_file() != 0) {
        ck.error("DOOR.SYS", path + (a.regular ? " cannot be read" : " is no file"),
                 "make it a file this user can read");
        return false;
    }
    ck.ok("DOOR.SYS", path);
    const std::string raw = platform::read_text_file(path.c_str()).text;
    // com_port counts from 0, so port 0 is shown as COM1. In local mode there is no port to show.
    if (d.local_mode) ck.ok("DOOR.SYS line 1 port", "COM0: the caller at the local console, no port");
    else
        ck.ok("DOOR.SYS line 1 port",
              "COM" + str(d.com_port + 1) + ": at " + str(d.port_speed) + " bps");

    // Although the door would not start, the check goes on, so one run shows the other findings of
    // the file too.
    if (session::text(d.user_name).empty())
        ck.error("DOOR.SYS line 10 name", "empty: the door refuses to start",
                 "the BBS must write the caller's name");
    else ck.ok("DOOR.SYS line 10 name", quoted(session::text(d.user_name)));
    for (const auto& [line, label, number] :
         {std::tuple{12, "home phone", session::text(d.home_phone)},
          std::tuple{13, "business phone", session::text(d.business_phone)}}) {
        const std::string subject = "DOOR.SYS line " + str(line) + " " + label;
        // The same test the dialling uses for its shape; a number that fails is a warning, as the
        // caller gets to correct it.
        if (in_dialling_shape(number)) ck.ok(subject, quoted(number));
        else
            ck.warn(
                subject, quoted(number) + " is not in the (999)999-9999 shape the door dials",
                "the door asks the caller to correct it before a call; the BBS should store numbers so");
    }
    // A word or number read that meets an empty line goes on to the next
    // one, and every read behind it slides a line.
    const std::string level_line = raw_line(raw, 15);
    if (level_line != str(d.security_level))
        ck.error("DOOR.SYS line 15 level",
                 "line 15 holds " + quoted(level_line) + " but the door read level " +
                     str(d.security_level) + ": the reads before it slid across lines",
                 "look for an empty or missing line above line 15");
    else ck.ok("DOOR.SYS line 15 level", str(d.security_level));
    ck.ok("DOOR.SYS line 19 minutes left", str(d.minutes_left));

    const std::string_view main = session::text(d.main_dir);
    if (main.empty()) {
        ck.error("DOOR.SYS line 33 main directory", "missing: the door refuses to start",
                 "the BBS must write its main directory on line 33");
        // Without a main directory there is nowhere to look for the file sets or the caller log,
        // so check_setup leaves them out.
        return false;
    }
    const std::string main_line = raw_line(raw, 33);
    if (main_line != main)
        ck.error("DOOR.SYS line 33 main directory",
                 "line 33 holds " + quoted(main_line) + " but the door read " + quoted(main) +
                     ": the reads before it slid across lines",
                 "look for an empty or missing line above line 33");
    // A slide does not end the check: the directory the door did read is tested all the same. The
    // answer is whether that directory exists, so it is false after a good read as well when the
    // directory is missing; check_setup therefore finds out separately whether the port is known.
    return check_directory(ck, "DOOR.SYS line 33 main directory", main, session::main_dir_mapping());
}

// ---------------------------------------------------------------------------
// The BBS main directory

struct set_look {
    // One file set to look at. The definition is the door's own, which check_set completes with a
    // file name and read-only modes before opening it.
    const char* name;
    isam::isam_file_def def;
    bool door_creates;  // the door makes it when its data file is missing
};

// Puts the engine's refusals in the sysop's terms; a code without a text of its own is shown as
// its number.
std::string open_error_text(int16_t rc) {
    switch (rc) {
    case isam::err::open_failed:
        return "cannot be opened (missing, no file, or held exclusively by another program)";
    case isam::err::node_too_large:
        return "its index nodes are larger than the door's 512 bytes: the door refuses it";
    case isam::err::member_count_mismatch:
        return "its index file has another number of indexes than the door's";
    case isam::err::file_in_update: return "is marked as in the middle of an update";
    case isam::err::bad_format_id: return "is not a file of this storage format";
    default: return "is refused by the engine (error " + str(rc) + ")";
    }
}

// Goes from the outside in: the data file exists, the set opens, its record length fits, its index
// validates. The set is closed before the ok is added, so that finding is built from text
// collected while it was open.
void check_set(checker& ck, set_look& s) {
    const std::string subject = s.name;
    const std::string stem = session::main_dir_stem(s.name);
    const std::string dat = session::main_dir_file(std::string(s.name) + ".DAT");
    if (platform::files->file_missing(dat.c_str())) {
        if (!s.door_creates) {
            ck.error(subject, std::string(s.name) + ".DAT not found in the main directory (in any case)",
                     "check DOOR.SYS line 33 and the drive mapping");
            return;
        }
        const platform::path_access dir = platform::access_of(session::main_dir_mapping().path.c_str());
        // A missing set the door makes itself is no fault as long as the directory can be written,
        // so this is ok and not a warning.
        if (dir.writable) ck.ok(subject, "not there yet: the door creates it at the first caller");
        else
            ck.error(subject,
                     "not there, and the door cannot create it: the main directory is not writable",
                     "let this user write the main directory, or create the set there");
        return;
    }
    // The definition keeps a bare pointer into stem, so stem must live, unchanged, until
    // close_file_set has been called.
    s.def.file_name = stem.c_str();
    s.def.data_mode = look_mode;
    // A set without an index has no index file to give a mode to; the same test guards the index
    // checks below.
    if (s.def.index_count > 0) s.def.index_mode = look_mode;
    if (int16_t rc = isam::open_file_set(s.def)) {
        ck.error(subject, dat + " " + open_error_text(rc), "run isamcheck on the main directory");
        // The set was not opened, so there is nothing to close on this way out.
        return;
    }
    const int16_t f = s.def.file_number_out;
    std::string found = dat;
    bool sound = true;
    // Refers to the engine's own table, which describes this set only while it is open; the record
    // count is copied into the text before the close.
    const isam::file_header& h = isam::engine.files[f].header;
    if (h.record_length != s.def.record_length) {
        ck.error(
            subject,
            "records of " + str(h.record_length) + " bytes, the door's are " + str(s.def.record_length),
            "this is not the door's file set");
        // The function goes on, so the index is examined too and the set is closed in the usual
        // place. The flag only holds back the ok at the end.
        sound = false;
    }
    found += ", " + str(h.active_count) + " records";
    if (s.def.index_count > 0) {
        // The index file has the number after the data file's: a set opened as file 3 has its
        // index at 4.
        found += ", index nodes of " + str(isam::engine.files[f + 1].header.node_size) + " bytes";
        btree::validate_report vr;
        // A nonzero answer means that the walk itself failed on a node; damage found in nodes that
        // could be read is listed in the report's problems instead.
        if (int16_t bad = btree::validate_index_file(int16_t(f + 1), vr)) {
            ck.error(subject, "a node of its index cannot be read (error " + str(bad) + ")",
                     "run isamcheck --repair on the main directory");
            sound = false;
        } else if (!vr.problems.empty()) {
            // Shows the first problem and the number of the others: three problems give the first
            // one and "(and 2 more)".
            ck.error(
                subject,
                "index damaged: " + vr.problems.front() +
                    (vr.problems.size() > 1 ? " (and " + str(int64_t(vr.problems.size() - 1)) + " more)"
                                            : ""),
                "run isamcheck --repair on the main directory");
            sound = false;
        }
    }
    (void)isam::close_file_set(s.def);
    if (sound) ck.ok(subject, found);
}

// Expects the main directory to have been read and found, which check_setup makes sure of. The
// engine runs just for the three file sets; the caller log and TRUXDOS.DAT are looked at by path
// after it has stopped.
void check_main_directory(checker& ck) {
    std::array<set_look, 3> sets = {{{"DUMMYLOK", dummylok_definition(), false},
                                     {"USERS", users_definition(), false},
                                     {"ZINTRA", zintra_definition(), true}}};
    if (isam::init_isam(engine_node_buffers, engine_file_numbers, engine_node_sectors) != 0) {
        ck.error("file sets", "the storage engine cannot start", "free some memory");
        // This also skips the caller log and TRUXDOS.DAT. The engine did not start, so it is not
        // stopped.
        return;
    }
    for (set_look& s : sets) check_set(ck, s);
    (void)isam::stop_isam();

    const std::string log = caller_log_path();
    const platform::path_access a = platform::access_of(log.c_str());
    const std::string subject = "caller log";
    if (a.exists) {
        // An existing log is judged by its own permissions; a missing one, below, by whether the
        // directory lets this user create it.
        if (a.regular && a.writable) ck.ok(subject, log);
        else
            ck.error(subject, log + (a.regular ? " is not writable by this user" : " is no file"),
                     "let this user write it (the BBS's nodes share one group)");
    } else if (platform::access_of(session::main_dir_mapping().path.c_str()).writable) {
        ck.ok(subject, log + " (created at the first entry)");
    } else {
        ck.error(subject, log + " cannot be created: the main directory is not writable",
                 "let this user write the main directory");
    }
    // Looked for beside DOOR.SYS in the drop-file directory, not in the main directory like the
    // rest here.
    const std::string trux = session::drop_dir_file("TRUXDOS.DAT");
    if (platform::files->file_missing(trux.c_str()))
        ck.warn("TRUXDOS.DAT",
                "none in the drop-file directory: the door cannot find the caller's user record",
                "the BBS writes it with DOOR.SYS");
}

// ---------------------------------------------------------------------------
// The serial devices

void check_device(checker& ck, int16_t port, const char* why) {
    // Ports count from 0 and names from 1: port 1 is COM2, set by ZINTRA_COM2. The tests below run
    // from the path to its use and stop at the first failure, so a device gets exactly one
    // finding.
    const std::string subject = "COM" + str(port + 1);
    const char* path = platform::serial_device_path(port);
    // No device belongs to this port number, as with port 2, which is reported as COM3.
    if (path == nullptr) {
        ck.error(subject, std::string("named by ") + why + ": the door opens only COM1 and COM2",
                 "put the modem on COM1 or COM2");
        return;
    }
    const std::string variable = "ZINTRA_COM" + str(port + 1);
    const platform::path_access a = platform::access_of(path);
    if (!a.exists) {
        ck.error(subject, std::string(path) + " does not exist",
                 "set " + variable + " to the modem's device");
        return;
    }
    // Catches a variable that points at an ordinary file or a directory, which may well be
    // readable and writable and would pass the next test.
    if (!a.char_device) {
        ck.error(subject, std::string(path) + " is not a character device",
                 "set " + variable + " to the modem's device");
        return;
    }
    if (!a.readable || !a.writable) {
        std::string advice = "let this user read and write it";
        // Joining the group helps only when the group has both rights and this user is not in it
        // yet; otherwise the permissions themselves must change.
        if (a.group_can_rw && !a.in_group)
            advice = "add this user to the group " + a.group + " (usermod -a -G " + a.group +
                     "), then log in again";
        ck.error(subject, std::string(path) + " is not readable and writable by this user", advice);
        return;
    }
    std::string held;
    // Asked last, when the device is known to be usable by this user. The text that names the
    // holder comes back in held and becomes the finding.
    if (platform::serial_line_held(port, held)) {
        ck.error(subject, held,
                 "the door refuses a line another program holds: stop that program first");
        return;
    }
    ck.ok(subject, std::string(path) + " (" + why + "), not held by another program");
}

void check_devices(checker& ck, bool drop_file_read) {
    const session::session_info& d = session::door_info;
    // Marks the port DOOR.SYS named, so that the pass over the environment does not report the
    // same device twice.
    std::array<bool, 2> named{};
    if (drop_file_read && !d.local_mode) {
        if (d.com_port < 0 || d.com_port >= 2) {
            // A port outside 0 and 1 is passed on for its error, but must not be used as an index
            // into the two flags.
            check_device(ck, d.com_port, "DOOR.SYS");
        } else {
            named[size_t(d.com_port)] = true;
            check_device(ck, d.com_port, "DOOR.SYS");
        }
    }
    for (int16_t port = 0; port < 2; ++port) {
        const std::string variable = "ZINTRA_COM" + str(port + 1);
        const char* set = platform::process->env(variable.c_str());
        // A variable set to nothing counts as not set. With no port from DOOR.SYS and neither
        // variable set, no device is checked at all, as nothing says which one the modem is on.
        if (!named[size_t(port)] && set != nullptr && *set != '\0')
            check_device(ck, port, "the environment");
    }
}

const char* status_word(check_status s) {
    return s == check_status::ok ? "ok" : s == check_status::warning ? "warning" : "error";
}

}  // namespace

// Warnings do not count, so a report full of them still lets run_check end with 0.
bool check_report::failed() const {
    for (const check_finding& f : findings)
        if (f.status == check_status::error) return true;
    return false;
}

std::string check_report::text(bool utf8) const {
    std::string t;
    for (const check_finding& f : findings) {
        std::string status = status_word(f.status);
        // Padding to 8 puts the subjects in one column: "ok" gets six blanks, "warning" one. The
        // advice line below is indented by the same 8.
        status.resize(8, ' ');
        t += status + shown_text(f.subject, utf8) + ": " + shown_text(f.found, utf8);
        if (!f.advice.empty()) t += "\n        -> " + shown_text(f.advice, utf8);
        t += "\n";
    }
    return t;
}

// One object to a line, with no list around them, so the output can be read line by line. All four
// fields are written every time, the advice as an empty string when there is none.
std::string check_report::json() const {
    std::string t;
    for (const check_finding& f : findings) {
        t += "{\"status\":" + json_text(status_word(f.status)) + ",\"check\":" + json_text(f.subject) +
             ",\"found\":" + json_text(f.found) + ",\"advice\":" + json_text(f.advice) + "}\n";
    }
    return t;
}

// The door's readers fill the global configuration and session state, so both are reset before the
// first read and again after the last check. The order matters: the configuration gives the
// drop-file directory, DOOR.SYS in it gives the main directory and the port, and each later step
// relies on these.
void check_setup(const char* config_path, check_report& out) {
    out = check_report{};
    checker ck{out};
    reset();
    session::reset();
    std::string found;
    // On success and failure alike found holds the path that was tried. It is used to tell a path
    // that is no file from one that cannot be read.
    if (!load_config(config_path, found)) {
        const char* kind = platform::not_a_file(found.c_str());
        ck.error("ZINTRA.CNF",
                 quoted(config_path) + (kind ? std::string(" is ") + kind : " cannot be read"),
                 "give the configuration's path, or run the check in the door's directory");
        return;
    }
    ck.ok("ZINTRA.CNF", found);
    // The dial command as written, before the door cuts it to its 12.
    read_settings(true);
    std::string raw_prefix = config.dial_prefix;
    if (config.source.places[8].read)
        raw_prefix = word_at(config.source.text, config.source.places[8].offset);
    const std::array<bool, config_item_count> usable = usable_items();
    // A scratch report that is never shown itself; report_items copies its findings into the real
    // one at the place of their items.
    check_report judged;
    checker judge{judged};
    judge_settings(judge, usable, raw_prefix);
    report_items(ck, usable, judged);

    const std::string_view drop = session::text(session::door_info.drop_dir);
    bool drop_read = false;
    if (check_directory(ck, "drop-file directory", drop, platform::map_dos_path(drop))) {
        const bool main_there = check_drop_file(ck);
        // Judged by the fields that reading DOOR.SYS fills, not by main_there, which is also false
        // when only the main directory is missing. In that case the port is still known and its
        // device can be checked.
        drop_read = !session::text(session::door_info.user_name).empty() ||
                    !session::text(session::door_info.main_dir).empty();
        if (main_there) check_main_directory(ck);
    }
    // The lists and display files lie in the current directory, so they are checked even when the
    // drop file or the main directory could not be reached.
    check_lists(ck, usable);
    check_display_files(ck);
    check_devices(ck, drop_read);
    reset();
    session::reset();
}

// Ends with 0 when no finding is an error, 1 when one is, and 2 when the arguments are wrong and
// nothing was checked.
int run_check(int argc, char** argv) {
    const char* path = nullptr;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--json") {
            // The option may stand before or after the path. A second path, or any other word that
            // starts with "--", leads to the usage text; a word with a single dash is taken as a
            // path.
            json = true;
        } else if (path == nullptr && !a.starts_with("--")) {
            path = argv[i];
        } else {
            platform::process->write_stderr("usage: zintra --check [CONFIG] [--json]\n");
            return 2;
        }
    }
    check_report report;
    check_setup(path ? path : default_config_path, report);
    // Whether the terminal shows UTF-8 matters to the plain text only; the JSON is the same
    // wherever it goes.
    platform::process->write_stdout(json ? report.json() : report.text(terminal_shows_utf8()));
    return report.failed() ? 1 : 0;
}

}  // namespace door
