// door/screening.cpp - scanning the number lists.
#include "door/screening.h"

#include <string>
#include <string_view>

#include "door/callback.h"
#include "door/caller_log.h"
#include "platform/platform.h"
#include "platform/text_file.h"

namespace door {
namespace {

constexpr size_t entry_max = 39;           // the longest word a list entry may be
constexpr size_t area_entry_max = 5;       // entries up to this long are area codes
// What a list the door creates holds: one entry that matches no number.
constexpr std::string_view placeholder_entry = "9999";
constexpr uint8_t placeholder[] = {'9', '9', '9', '9', '\r', '\n'};

enum class list_kind : uint8_t { nocall, local_or_zone };

struct list_def {
    const char* file;
    const char* routine;      // the name the caller log records
    list_kind kind;
    int16_t if_not_created;   // the answer when the missing list cannot be created
    int16_t if_not_opened;    // the answer when the list cannot be opened
};

constexpr list_def nocall_list{"NOCALL.DAT", "check_nocall", list_kind::nocall, 1, 0};
constexpr list_def local_list{"LOCAL.DAT", "check_ld", list_kind::local_or_zone, 1, 1};
constexpr list_def zone_list{"ZONE.DAT", "check_zone", list_kind::local_or_zone, 0, 0};

// Character i of a text, NUL beyond its end, as the texts are compared.
char at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

bool same_span(std::string_view a, std::string_view b, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
        if (at(a, i) != at(b, i)) return false;
    return true;
}

bool matches(std::string_view entry, list_kind kind) {
    const callback_state& c = callback;
    // A longer word is outside the list format: it matches nothing; so
    // does the entry a created list holds, which read as an area code
    // would bar area 999.
    if (entry.size() > entry_max) return false;
    if (entry == placeholder_entry) return false;
    if (entry.size() <= area_entry_max) return same_span(entry, c.chosen_number, 1, 3);
    if (kind == list_kind::nocall) {
        if (entry.substr(1, 3) == "000") return same_span(entry, c.chosen_number, 5, 3);
        return entry == c.chosen_number;
    }
    return entry == c.area_exchange;
}

const list_def& def_of(screening_list list) {
    return list == screening_list::nocall  ? nocall_list
           : list == screening_list::local ? local_list
                                           : zone_list;
}

bool digits(std::string_view s) {
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

int16_t check_list(const list_def& list) {
    std::string path = platform::dos_path("", list.file);
    if (platform::files->file_missing(path.c_str())) {
        int32_t h = platform::files->create(path.c_str(), platform::file_share::compat);
        if (h < 0) {
            log_event(int16_t(200 - h), list.routine);
            return list.if_not_created;
        }
        platform::files->write_at(h, 0, placeholder, int32_t(sizeof placeholder));
        platform::files->close(h);
        return 0;
    }
    // The whole list is scanned; one over the limit of a text file is
    // refused rather than cut short, as an entry behind the cut would never
    // bar its number.
    const platform::text_file file = platform::read_text_file(path.c_str());
    if (file.status != 0) {
        log_event(int16_t(200 - file.status), list.routine);
        return list.if_not_opened;
    }
    platform::text_cursor c{file.text};
    for (std::string_view entry; !(entry = platform::read_word(c)).empty();)
        if (matches(entry, list.kind)) return 1;
    return 0;
}

}  // namespace

const char* list_file(screening_list list) { return def_of(list).file; }

int32_t read_list_entries(screening_list list, std::vector<std::string>& entries) {
    entries.clear();
    std::string path = platform::dos_path("", def_of(list).file);
    if (platform::files->file_missing(path.c_str())) return 1;
    const platform::text_file file = platform::read_text_file(path.c_str());
    if (file.status != 0) return file.status;
    platform::text_cursor c{file.text};
    for (std::string_view entry; !(entry = platform::read_word(c)).empty();) entries.emplace_back(entry);
    return 0;
}

bool list_matches(screening_list list) {
    std::vector<std::string> entries;
    if (read_list_entries(list, entries) != 0) return false;
    for (const std::string& entry : entries)
        if (matches(entry, def_of(list).kind)) return true;
    return false;
}

const char* never_matches(screening_list list, std::string_view entry) {
    if (entry == placeholder_entry) return "the placeholder of a new list, matches no number";
    if (entry.size() > entry_max) return "longer than 39 characters, matches nothing";
    if (entry.size() <= area_entry_max) {
        if (entry.size() < 4 || !digits(entry.substr(1, 3)))
            return "an area code is its 2nd to 4th characters: write it as (813)";
        return nullptr;
    }
    if (def_of(list).kind == list_kind::nocall) {
        if (entry.substr(1, 3) == "000") {
            if (entry.size() < 8 || !digits(entry.substr(5, 3)))
                return "an exchange entry is (000) and three digits, as (000)976";
            return nullptr;
        }
        if (!in_dialling_shape(entry))
            return "compared with the whole number: write (999)999-9999, or (000)999 for an exchange";
        return nullptr;
    }
    if (entry.size() != 8 || entry[0] != '(' || entry[4] != ')' || !digits(entry.substr(1, 3)) ||
        !digits(entry.substr(5, 3)))
        return "compared with area code and exchange: write (999)999";
    return nullptr;
}

int16_t check_nocall() { return check_list(nocall_list); }
int16_t check_ld() { return check_list(local_list); }
int16_t check_zone() { return check_list(zone_list); }

}  // namespace door
