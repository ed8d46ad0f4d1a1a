// door/caller_log.cpp - building and appending caller-log records.
#include "door/caller_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "pager/frame.h"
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

// CALLER<node> in the BBS main directory, in any case; "" (nothing
// written) when the main directory lies on a drive without a mapping.
std::string caller_log_path() {
    char name[16];
    std::snprintf(name, sizeof name, "CALLER%d", session::door_info.node);
    return session::main_dir_file(name);
}

}  // namespace

void log_event(int16_t number, const char* text) {
    platform::local_time now = platform::clock->local(platform::clock->now());
    caller_log_record r =
        make_log_record(number, text, now.hour, now.minute, isam::engine.isam_error_file);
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
