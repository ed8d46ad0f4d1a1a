// door/records.cpp - opening the door's file sets and the accessors of the
// caller's verify_record and user_record.
#include "door/records.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "door/callback.h"
#include "door/caller_log.h"
#include "door/main_flow.h"
#include "isam/batch.h"
#include "isam/engine.h"
#include "isam/keys.h"
#include "isam/records.h"
#include "pager/bytes.h"
#include "pager/frame.h"
#include "platform/platform.h"
#include "session/bbs_paths.h"
#include "session/door_info.h"
#include "session/drop_file.h"
#include "session/exit.h"
#include "session/serial.h"
#include "session/terminal.h"

namespace door {

records_state records;

namespace {

// Shared (other nodes use the files) and permanent (never closed to save a
// handle).
constexpr int16_t shared_permanent = isam::mode_shared | isam::mode_permanent;
constexpr int16_t open_failure_ticks = 90;

// What the sysop is shown below the open failure: the file of the set
// that is missing, the index that lies there without its data file, or
// else the set's files, so that the failure names what to look at.
std::string failed_files(std::string_view set, bool indexed, bool creating) {
    const std::string dat = session::main_dir_file(std::string(set) + ".DAT");
    const std::string idx = indexed ? session::main_dir_file(std::string(set) + ".IDX") : "";
    const bool dat_missing = platform::files->file_missing(dat.c_str());
    const bool idx_missing = indexed && platform::files->file_missing(idx.c_str());
    if (dat_missing && indexed && !idx_missing && isam::isam_error == isam::err::index_exists)
        return "Index without its data file: " + idx + "\r\n\r\n";
    // A set the door was making (ZINTRA) whose creation failed: nothing
    // of it is left, and the reason is the write, not a missing file.
    if (dat_missing && creating) {
        const int16_t e = isam::isam_error;
        const bool write = e == isam::err::write_failed || e == isam::err::data_create_failed ||
                           e == isam::err::index_create_failed;
        return "Could not create " + dat + (write ? ": the disk refused the write (is it full?)" : "") +
               "\r\n\r\n";
    }
    if (dat_missing) return "Missing: " + dat + "\r\n\r\n";
    if (idx_missing) return "Missing: " + idx + "\r\n\r\n";
    return "Files: " + dat + (indexed ? ", " + idx : "") + "\r\n\r\n";
}

// Two names of one of the set's files that differ only in case: the
// engine would open one and the DOS side the other, so the door opens
// neither and names both. Empty when there are none.
std::string two_spellings(const char* set, bool indexed) {
    const platform::mapped_path m = session::main_dir_mapping();
    for (const char* ext : {".DAT", ".IDX"}) {
        if (!indexed && std::string_view(ext) == ".IDX") break;
        const std::vector<std::string> names = platform::spellings(m.path, std::string(set) + ext);
        if (names.size() < 2) continue;
        std::string line = (m.path.empty() ? std::string(".") : m.path) + " holds ";
        for (size_t i = 0; i < names.size(); ++i)
            line += (i == 0 ? "" : i + 1 < names.size() ? ", " : " and ") + names[i];
        return line +
               ": one file under two spellings, and the door will not guess which is "
               "the BBS's; keep one of them\r\n\r\n";
    }
    return std::string();
}

// A line for each of the door's engine files that is there but is no
// regular file (a FIFO, a directory, a device): the engine cannot open it.
std::string odd_engine_files() {
    std::string lines;
    for (const char* name : {"DUMMYLOK.DAT", "USERS.DAT", "USERS.IDX", "ZINTRA.DAT", "ZINTRA.IDX"}) {
        const std::string path = session::main_dir_file(name);
        if (const char* kind = platform::not_a_file(path.c_str()))
            lines += path + " is " + kind + ", not a file\r\n";
    }
    return lines;
}

// set names the file set that failed (nullptr: the engine itself).
// why, when given, is shown in place of the files of the set.
int16_t open_failed(const char* set = nullptr, bool indexed = true, bool creating = false,
                    const std::string& why = std::string()) {
    char text[96];
    std::snprintf(text, sizeof text, "\r\n\r\nCould Not Open ISAM Files!\r\nError %d, File %d\r\n\r\n",
                  int(isam::isam_error), int(isam::isam_error_file));
    // For the sysop only.
    session::local_write(text);
    if (!why.empty()) session::local_write(why);
    else if (set) session::local_write(failed_files(set, indexed, creating));
    session::local_write(odd_engine_files());
    log_event(isam::isam_error, "Open_Isam");
    session::wait_ticks(open_failure_ticks);
    return 1;
}

// Ends the locked stretch around one change; a failed change stays in the
// error variables for the log.
void release_locks() { (void)isam::set_lock_mode(isam::lock_none); }

// The caller's user_index key as the BBS left it in TRUXDOS.DAT.
const uint8_t* truxdos_key() { return session::truxdos_user_key().data(); }

}  // namespace

int16_t get_level(const user_record& record) {
    return isam::get_i16(record.data() + user_field::level.offset);
}

void set_level(user_record& record, int16_t level) {
    isam::put_i16(record.data() + user_field::level.offset, level);
}

std::string caller_name_of(std::string_view typed) {
    while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
    while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.remove_suffix(1);
    std::string name;
    for (char c : typed) name += char(isam::upper_char(uint8_t(c)));
    return name;
}

verify_name_key name_key_of(std::string_view name) {
    verify_name_key key{};
    for (size_t i = 0; i < key.size() && i < name.size(); ++i) key[i] = uint8_t(name[i]);
    return key;
}

verify_phone_key phone_key_of(std::string_view number) {
    // The number followed by NULs, as the phone field holds it.
    verify_phone_key key{};
    for (size_t i = 0; i < key.size() && i < number.size(); ++i) key[i] = uint8_t(number[i]);
    return key;
}

user_key user_key_of(std::string_view first, std::string_view surname) {
    user_key key;
    key.fill(' ');
    for (size_t i = 0; i < user_field::surname.size && i < surname.size(); ++i)
        key[i] = uint8_t(surname[i]);
    for (size_t i = 0; i < user_field::first.size && i < first.size(); ++i)
        key[user_field::surname.size + i] = uint8_t(first[i]);
    return key;
}

namespace {
std::string padded_name(const user_record& record, record_field f) {
    std::string text(record.begin() + long(f.offset), record.begin() + long(f.offset + f.size));
    while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
    return text;
}
}  // namespace

std::string user_first(const user_record& record) { return padded_name(record, user_field::first); }

std::string user_surname(const user_record& record) { return padded_name(record, user_field::surname); }

verify_record verify_run::at(size_t i) const {
    verify_record v;
    std::copy_n(records.begin() + long(i * verify_record_size), verify_record_size, v.begin());
    return v;
}

verify_record make_verify_record(std::string_view name, std::string_view number, uint8_t verified) {
    verify_record r{};
    put_field(r, verify_field::useridx, name);
    put_field(r, verify_field::phone, number);
    r[verify_field::verified.offset] = verified;
    return r;
}

int16_t Open_Isam() {
    records_state& r = records;
    r.damage_reported = false;
    r.damage_result = 0;
    r.looked_numbers = {};
    if (isam::init_isam(engine_node_buffers, engine_file_numbers, engine_node_sectors))
        return open_failed();
    session::engine_stop_handler = isam::stop_isam;
    r.users.data_mode = r.users.index_mode = shared_permanent;
    r.zintra.data_mode = r.zintra.index_mode = shared_permanent;

    r.dummylok_stem = session::main_dir_stem("DUMMYLOK");
    r.dummylok.file_name = r.dummylok_stem.c_str();
    // The lock file is the BBS's: without it nothing may be changed. Its
    // absence is logged as the open failure it is.
    if (platform::files->file_missing(session::main_dir_file("DUMMYLOK.DAT").c_str())) {
        (void)isam::set_isam_error(isam::err::open_failed, 0);
        return open_failed("DUMMYLOK", false);
    }
    for (const auto& [set, indexed] :
         {std::pair{"DUMMYLOK", false}, std::pair{"USERS", true}, std::pair{"ZINTRA", true}}) {
        const std::string why = two_spellings(set, indexed);
        if (why.empty()) continue;
        (void)isam::set_isam_error(isam::err::open_failed, 0);
        return open_failed(set, indexed, false, why);
    }
    if (isam::open_file_set(r.dummylok)) return open_failed("DUMMYLOK", false);

    r.users_stem = session::main_dir_stem("USERS");
    r.users.file_name = r.users_stem.c_str();
    if (isam::open_file_set(r.users)) return open_failed("USERS");

    r.zintra_stem = session::main_dir_stem("ZINTRA");
    r.zintra.file_name = r.zintra_stem.c_str();
    // Created when its data file is missing; another door making it at the
    // same moment is waited for and its set opened.
    if (isam::open_or_create_file_set(r.zintra)) return open_failed("ZINTRA", true, true);

    r.users_file = r.users.file_number_out;
    r.user_index = int16_t(r.users_file + 1);
    r.level_index = int16_t(r.users_file + 2);
    r.zintra_file = r.zintra.file_number_out;
    r.user_idx = int16_t(r.zintra_file + 1);
    r.phone_idx = int16_t(r.zintra_file + 2);
    return 0;
}

bool crash_damage(int16_t result) {
    return result == isam::err::key_position_differs || result == isam::err::key_not_found ||
           result == isam::err::undo_failed || result == isam::err::record_changed ||
           result == isam::err::index_damaged;
}

void report_damage(const char* set, int16_t result) {
    if (records.damage_reported) return;
    records.damage_reported = true;
    records.damage_result = result;
    char text[128];
    std::snprintf(text, sizeof text,
                  "\r\n%s is damaged (error %d): run isamcheck --repair on the BBS directory\r\n",
                  set, int(result));
    session::local_write(text);
    std::snprintf(text, sizeof text, "%s: run isamcheck --repair", set);
    log_event(result, text);
}

int16_t find_verify_by_name() {
    const verify_name_key key = name_key_of(session::text(session::door_info.user_name));
    const int16_t rc = isam::find_record(records.user_idx, key.data(), records.verify_read.data());
    if (crash_damage(rc)) report_damage("ZINTRA", rc);
    return rc;
}

int16_t find_verify_by_phone(std::string_view number) {
    const verify_phone_key key = phone_key_of(number);
    const int16_t rc = isam::find_record(records.phone_idx, key.data(), records.verify_read.data());
    if (crash_damage(rc)) report_damage("ZINTRA", rc);
    return rc;
}

namespace {

bool same_field(const verify_record& a, const verify_record& b, record_field f) {
    return std::equal(a.begin() + long(f.offset), a.begin() + long(f.offset + f.size), b.begin() + long(f.offset));
}

// A field of pad bytes only makes no key in ZINTRA's indexes: a record
// holding such a text has no key to lose.
bool makes_key(const verify_record& r, record_field f) {
    const uint8_t pad = uint8_t(zintra_indexes[0].pad_byte);
    for (size_t i = 0; i < f.size; ++i)
        if (r[f.offset + i] != pad) return true;
    return false;
}

int32_t zintra_position() { return isam::current_position(records.zintra_file); }

// What one pass over ZINTRA met in the records other than the one at own
// (0: none): the name, and each of the numbers. An empty number names no
// line and is not looked for; nor is a text that makes no key.
struct scan_result {
    bool name = false;
    std::array<bool, 2> number{};
};

scan_result scan_zintra(int32_t own, std::string_view name, std::array<std::string_view, 2> numbers) {
    records_state& r = records;
    std::array<verify_record, 2> probe{};
    std::array<bool, 2> look_number{};
    for (size_t k = 0; k < probe.size(); ++k) {
        put_field(probe[k], verify_field::useridx, name);
        put_field(probe[k], verify_field::phone, numbers[k]);
        look_number[k] = !numbers[k].empty() && makes_key(probe[k], verify_field::phone);
    }
    const bool look_name = !name.empty() && makes_key(probe[0], verify_field::useridx);
    scan_result met;
    verify_run& run = r.verify_scan;
    // By position: a batch of a data file needs no current record.
    isam::records_read got = isam::first_records(r.zintra_file, run.records, run.positions);
    for (;; got = isam::next_records(r.zintra_file, nullptr, run.records, run.positions)) {
        for (size_t i = 0; i < size_t(got.count); ++i) {
            if (run.positions[i] == own) continue;
            const verify_record v = run.at(i);
            met.name = met.name || (look_name && same_field(v, probe[0], verify_field::useridx));
            for (size_t k = 0; k < probe.size(); ++k)
                met.number[k] = met.number[k] ||
                                (look_number[k] && same_field(v, probe[k], verify_field::phone));
        }
        if (got.status != 0) return met;
    }
}

// Of what the scan met, what the index does not lead to. Another record
// holding a number through the index is no damage: a store is refused for
// it as ever. Without a record of its own (own 0) the caller's name is
// damage only while the name index still finds none; beside the caller's
// own record a second one with the name is always damage.
bool unindexed(const scan_result& met, int32_t own, std::array<std::string_view, 2> numbers) {
    bool damaged = false;
    for (size_t k = 0; k < numbers.size(); ++k)
        damaged = damaged || (met.number[k] && find_verify_by_phone(numbers[k]) != 0);
    return damaged || (met.name && (own != 0 || find_verify_by_name() != 0));
}

std::string_view caller_name() { return session::text(session::door_info.user_name); }

// Looks through every ZINTRA record for one other than own (a position, 0
// for none) that holds the caller's name or the number to be stored while
// the index does not lead to it: what a save cut short leaves. Storing
// beside it would make a second record for the caller or the number.
bool unindexed_twin(int32_t own) {
    const std::array<std::string_view, 2> numbers{callback.chosen_number, {}};
    return unindexed(scan_zintra(own, caller_name(), numbers), own, numbers);
}

}  // namespace

bool read_holds_caller() {
    verify_record probe{};
    put_field(probe, verify_field::useridx, caller_name());
    return same_field(records.verify_read, probe, verify_field::useridx);
}

bool unindexed_at_first_look(bool by_name, std::string_view home, std::string_view business) {
    records_state& r = records;
    if (r.damage_reported) return true;
    const int32_t own = by_name ? zintra_position() : 0;
    const std::array<std::string_view, 2> numbers{home, business};
    const bool damaged = unindexed(scan_zintra(own, caller_name(), numbers), own, numbers);
    if (by_name) (void)find_verify_by_name();
    if (damaged) report_damage("ZINTRA", isam::err::record_changed);
    if (!r.damage_reported) r.looked_numbers = {std::string(home), std::string(business)};
    return r.damage_reported;
}

bool unindexed_number(std::string_view number) {
    records_state& r = records;
    if (r.damage_reported) return true;
    if (!number.empty() && (number == r.looked_numbers[0] || number == r.looked_numbers[1]))
        return false;
    const int32_t own = state.retry ? zintra_position() : 0;
    bool damaged = false;
    const int16_t rc = find_verify_by_phone(number);
    if (rc == 0) {
        // The record holding the number through the index: another
        // caller's (the store is refused as ever), the caller's own, or one
        // with the caller's name that the name index does not lead to.
        const int32_t at = zintra_position();
        if (at != own && read_holds_caller())
            damaged = find_verify_by_name() != 0 || zintra_position() != at;
    } else if (rc == isam::err::record_not_found) {
        const std::array<std::string_view, 2> numbers{number, {}};
        damaged = unindexed(scan_zintra(own, {}, numbers), own, numbers);
    }
    if (state.retry) (void)find_verify_by_name();
    if (damaged) report_damage("ZINTRA", isam::err::record_changed);
    return r.damage_reported;
}

int16_t save_verify_record(const verify_save& what) {
    records_state& r = records;
    r.verify_save = make_verify_record(what.name, what.number, what.verified);

    if (r.damage_reported) return isam::err::record_changed;
    const int32_t own = what.replace ? zintra_position() : 0;
    if (unindexed_twin(own)) {
        report_damage("ZINTRA", isam::err::record_changed);
        (void)find_verify_by_name();
        return isam::err::record_changed;
    }
    // The scan moved the current record: the retry's is found again. Gone
    // meanwhile (the sysop reset or released it while the caller was in
    // the door), it is added again.
    bool replace = false;
    if (what.replace) {
        const int16_t found = find_verify_by_name();
        if (found != 0 && found != isam::err::record_not_found) return found;
        replace = found == 0;
    }

    isam::set_lock_mode(isam::lock_exclusive);
    // A retry replaces the record find_verify_by_name found at the start.
    int16_t result = replace ? isam::rewrite_record(r.zintra_file, r.verify_read.data(),
                                                    r.verify_save.data())
                             : isam::add_record(r.zintra_file, r.verify_save.data());
    release_locks();
    if (crash_damage(result)) report_damage("ZINTRA", result);
    (void)find_verify_by_name();
    return result;
}

int16_t Read_User() {
    if (session::read_truxdos()) return 1;
    const int16_t rc = isam::find_record(records.user_index, truxdos_key(), records.user_read.data());
    if (crash_damage(rc)) report_damage("USERS", rc);
    if (rc) return 1;
    records.user_work = records.user_read;
    return 0;
}

int16_t save_user_record() {
    records_state& r = records;
    isam::set_lock_mode(isam::lock_exclusive);
    // Replaces the record Read_User found, with every key that changed.
    int16_t result = isam::rewrite_record(r.users_file, r.user_read.data(), r.user_work.data());
    release_locks();
    if (crash_damage(result)) {
        report_damage("USERS", result);
        (void)isam::set_isam_error(result, r.users_file);
    }
    if (result) return result;
    return isam::find_record(r.user_index, truxdos_key(), r.user_read.data());
}

}  // namespace door
