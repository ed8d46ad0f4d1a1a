// door/caller_log.cpp - building and appending caller-log records.
#include "door/caller_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "isam/state.h"
#include "platform/platform.h"
#include "session/bbs_paths.h"
#include "session/door_info.h"

namespace door {
namespace {

constexpr int32_t time_offset = 10;
constexpr int32_t kind_offset = 17;
constexpr int32_t number_offset = 22, number_width = 5;
constexpr int32_t file_offset = 31, file_width = 7;
constexpr int32_t text_offset = 39, text_width = 31;

// Seconds between two attempts at the held log lock, and how many more
// attempts follow the first.
constexpr int32_t lock_retry_ms = 1000;
constexpr int32_t lock_retries = 10;

struct fixed_event {
    int16_t number;
    const char* text;
};
constexpr fixed_event fixed_events[] = {
    {event::entered_door, "Entered Zintra Door"},
    {event::long_distance_upgrade, "Long Distance Auto Upgrade"},
    {event::nocall_match, "Trash Can Phone Match"},
    {event::verified, "Caller Successfully Verified"},
    {event::previously_verified, "Caller Previously Verified"},
    {event::verification_retry, "Verification Retry"},
    {event::drop_to_call_back, "Drop Carrier to Callback"},
    {event::connection_complete, "Connection Complete"},
    {event::other_users_phone, "Other User's Phone"},
    {event::changed_home_phone, "Changed Home Phone"},
    {event::changed_business_phone, "Changed Business Phone"},
    {event::wrong_password, nullptr},   // the text passed (the door passes an empty one)
    {event::user_not_updated, "Unable to Update User"},
    {event::no_connect_busy, "No Connect Busy"},
    {event::no_connect_voice, "No Connect Voice"},
    {event::zone_upgrade, "Zone Call Auto-Upgrade"},
};

// Engine errors that concern one file: their records carry its number.
constexpr int16_t file_errors[] = {2,  4,  10, 12, 14, 31,  35,  36,  37,  38,
                                   39, 41, 42, 49, 206, 207, 210, 230, 231};

const fixed_event* find_fixed(int16_t number) {
    for (const fixed_event& e : fixed_events)
        if (e.number == number) return &e;
    return nullptr;
}

bool names_file(int16_t number) {
    for (int16_t n : file_errors)
        if (n == number) return true;
    return false;
}

// Writes s cut to width characters at offset, followed by its NUL. Every
// field's span has room for the NUL behind width characters (the number's
// is byte 27, NUL in every record).
void put_text(caller_log_record& r, int32_t offset, int32_t width, std::string_view s) {
    size_t n = s.size() < size_t(width) ? s.size() : size_t(width);
    std::memcpy(r.data() + offset, s.data(), n);
    r[offset + n] = 0;
}

// The record for number and text, stamped hour:minute.
caller_log_record make_log_record(int16_t number, const char* text, int16_t hour,
                                  int16_t minute, int16_t isam_error_file) {
    caller_log_record r;
    r.fill(' ');
    r[71] = '\r';
    r[72] = '\n';
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", hour % 100, minute % 100);
    put_text(r, time_offset, 5, buf);
    put_text(r, kind_offset, 2, "DR");
    r[0] = 0;
    r[text_offset] = 0;
    r[file_offset] = 0;
    r[number_offset + number_width] = 0;
    std::snprintf(buf, sizeof buf, "%d", number);
    put_text(r, number_offset, number_width, buf);

    std::string_view passed = text ? text : "";
    if (const fixed_event* e = find_fixed(number)) {
        put_text(r, text_offset, text_width, e->text ? e->text : passed);
        return r;
    }
    put_text(r, kind_offset, 2, "ER");
    put_text(r, text_offset, text_width, passed);
    if (names_file(number)) {
        std::snprintf(buf, sizeof buf, "%d", isam_error_file);
        put_text(r, file_offset, file_width, buf);
    }
    return r;
}

}  // namespace

std::string caller_log_path() {
    char name[16];
    std::snprintf(name, sizeof name, "CALLER%d", session::door_info.node);
    return session::main_dir_file(name);
}

namespace {

// A field of a record read back: its bytes up to the NUL that ends it.
std::string field_at(std::string_view r, size_t offset, size_t width) {
    std::string_view f = r.substr(offset, width + 1);
    return std::string(f.substr(0, f.find('\0')));
}

// Whether r (73 bytes) has the door's layout: the NULs and spaces between
// the fields where make_log_record puts them, a kind, a number, CR LF.
bool door_layout(std::string_view r) {
    if (r[0] != 0 || r[15] != 0 || r[19] != 0 || r[27] != 0) return false;
    if (r[71] != '\r' || r[72] != '\n') return false;
    for (size_t i = 1; i < size_t(time_offset); ++i)
        if (r[i] != ' ') return false;
    const std::string_view kind = r.substr(size_t(kind_offset), 2);
    if (kind != "DR" && kind != "ER") return false;
    const std::string number = field_at(r, size_t(number_offset), size_t(number_width));
    if (number.empty()) return false;
    for (size_t i = 0; i < number.size(); ++i)
        if (!(number[i] >= '0' && number[i] <= '9') &&
            !(i == 0 && number[i] == '-' && number.size() > 1))
            return false;
    return r[10 + 2] == ':';
}

}  // namespace

std::vector<caller_log_entry> read_caller_log(std::string_view bytes) {
    std::vector<caller_log_entry> out;
    const size_t size = size_t(caller_log_record_size);
    size_t at = 0;
    while (at < bytes.size()) {
        const std::string_view rest = bytes.substr(at);
        if (rest.size() >= size && door_layout(rest.substr(0, size))) {
            const std::string_view r = rest.substr(0, size);
            caller_log_entry e;
            e.door_record = true;
            e.time = std::string(r.substr(size_t(time_offset), 5));
            e.kind = std::string(r.substr(size_t(kind_offset), 2));
            e.number = std::stoi(field_at(r, size_t(number_offset), size_t(number_width)));
            e.file_number = field_at(r, size_t(file_offset), size_t(file_width));
            e.text = field_at(r, size_t(text_offset), size_t(text_width));
            out.push_back(std::move(e));
            at += size;
            continue;
        }
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        at += end == std::string_view::npos ? rest.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        caller_log_entry e;
        e.text = std::string(line);
        out.push_back(std::move(e));
    }
    return out;
}

void log_event(int16_t number, const char* text) {
    platform::local_time now = platform::clock->local(platform::clock->now());
    caller_log_record r = make_log_record(number, text, now.hour, now.minute, isam::isam_error_file);
    std::string path = caller_log_path();

    // No sharing restriction: the BBS and the other nodes keep appending to
    // the log while the door has it open.
    // A missing log is created, never truncated: two nodes that find it
    // missing at the same moment must not wipe each other's first record.
    int32_t h = platform::files->open_or_create(path.c_str(), platform::file_share::compat);
    if (h < 0) return;

    // Bytes 0-72 serve every writer as the lock of the log.
    int32_t rc = platform::files->lock(h, 0, caller_log_record_size);
    for (int32_t i = 0; rc != 0 && i < lock_retries; ++i) {
        platform::clock->sleep_ms(lock_retry_ms, false);
        rc = platform::files->lock(h, 0, caller_log_record_size);
    }
    if (rc != 0) {
        platform::files->close(h);
        return;
    }
    int64_t end = platform::files->size(h);
    if (end >= 0) platform::files->write_at(h, end, r.data(), caller_log_record_size);
    platform::files->unlock(h, 0, caller_log_record_size);
    platform::files->close(h);
}

}  // namespace door
