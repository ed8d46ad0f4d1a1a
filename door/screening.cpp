// door/screening.cpp - scanning the number lists.
#include "door/screening.h"

#include <string>
#include <string_view>
#include <vector>

#include "door/callback.h"
#include "door/caller_log.h"
#include "platform/platform.h"

namespace door {
namespace {

constexpr size_t entry_max = 39;           // the longest word a list entry may be
constexpr size_t area_entry_max = 5;       // entries up to this long are area codes
constexpr int32_t read_chunk_bytes = 1 << 16;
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

bool is_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// The list's text, cut at a Ctrl-Z; a negative errno when it cannot be
// opened or read. The whole file is read, however long: an entry behind
// any cut would never bar its number.
int32_t read_list(const std::string& path, std::string& text) {
    int32_t h = platform::files->open(path.c_str(), platform::file_access::read_only,
                                      platform::file_share::compat);
    if (h < 0) return h;
    std::vector<uint8_t> chunk(read_chunk_bytes);
    text.clear();
    for (int64_t pos = 0;;) {
        int32_t n = platform::files->read_at(h, pos, chunk.data(), int32_t(chunk.size()));
        if (n < 0) {
            platform::files->close(h);
            return n;
        }
        if (n == 0) break;
        text.append(chunk.begin(), chunk.begin() + n);
        pos += n;
        if (text.find('\x1a', text.size() - size_t(n)) != std::string::npos) break;
    }
    platform::files->close(h);
    if (size_t z = text.find('\x1a'); z != std::string::npos) text.resize(z);
    return 0;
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
    std::string text;
    if (int32_t rc = read_list(path, text); rc < 0) {
        log_event(int16_t(200 - rc), list.routine);
        return list.if_not_opened;
    }
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && is_space(text[p])) ++p;
        size_t start = p;
        while (p < text.size() && !is_space(text[p])) ++p;
        if (p > start && matches(std::string_view(text).substr(start, p - start), list.kind))
            return 1;
    }
    return 0;
}

}  // namespace

int16_t check_nocall() { return check_list(nocall_list); }
int16_t check_ld() { return check_list(local_list); }
int16_t check_zone() { return check_list(zone_list); }

}  // namespace door
