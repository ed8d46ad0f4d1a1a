// tools/admin/store.cpp - opening the door's sets for the sysop's tool, the
// look-ups, and the locked stretch around a change.
#include "tools/admin/store.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "isam/engine.h"
#include "isam/records.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "tools/isamcheck/check.h"

namespace admin {

namespace {

constexpr int16_t shared_permanent = isam::mode_shared | isam::mode_permanent;
// A look changes no byte: read-only opens share the files with the door and
// the BBS and leave every header as it is (the mode of the last open too).
// The lock file is opened as the door opens it all the same: the engine
// places its node locks there while it reads a shared set.
constexpr int16_t read_only_permanent = isam::mode_read_only | isam::mode_permanent;
constexpr int32_t lock_retry_ms = 1000;
constexpr int16_t check_attempts = 3;
constexpr int32_t check_retry_ms = 200;

int16_t fail(store& s, std::string line) {
    s.message = std::move(line);
    return 1;
}

std::string stem_in(const std::string& dir, const char* name) {
    return (dir.empty() ? std::string(".") : dir) + "/" + name;
}

// Why a file of a set cannot be used before the engine is asked: missing,
// something other than a file, or (for a change) not writable. 0 or 1.
int16_t usable(store& s, const std::string& path, bool write, const char* missing_text) {
    if (platform::files->file_missing(path.c_str())) return fail(s, path + ": " + missing_text);
    if (const char* kind = platform::not_a_file(path.c_str()))
        return fail(s, path + " is " + kind + ", not a file");
    if (!write) return 0;
    const int32_t h = platform::files->open(path.c_str(), platform::file_access::read_write,
                                            platform::file_share::compat);
    if (h == -EACCES || h == -EROFS || h == -EPERM)
        return fail(s, path + ": read-only; nothing can be locked or changed there");
    if (h >= 0) (void)platform::files->close(h);
    return 0;
}

// The file an engine file number names: a data file or its index file.
std::string file_of(const store& s, int16_t file) {
    if (file == 0) return file_in(s, "DUMMYLOK.DAT");
    if (s.users_file >= 0 && file == s.users_file) return file_in(s, "USERS.DAT");
    if (s.users_file >= 0 && file > s.users_file && file <= s.users_file + 2)
        return file_in(s, "USERS.IDX");
    if (s.zintra_file >= 0 && file == s.zintra_file) return file_in(s, "ZINTRA.DAT");
    if (s.zintra_file >= 0 && file > s.zintra_file && file <= s.zintra_file + 2)
        return file_in(s, "ZINTRA.IDX");
    return s.dir;
}

// An open that the engine refused, named by the set's data file when the
// engine does not say which file.
int16_t open_refused(store& s, const char* set) {
    const int16_t error = isam::isam_error;
    std::string file = isam::isam_error_file > 0 ? file_of(s, isam::isam_error_file)
                                                 : file_in(s, std::string(set) + ".DAT");
    if (file == s.dir) file = file_in(s, std::string(set) + ".DAT");
    return fail(s, file + ": cannot be opened (error " + std::to_string(error) + "); run isamcheck on " +
                       (s.dir.empty() ? "." : s.dir));
}

}  // namespace

std::string file_in(const store& s, std::string_view name) { return platform::dos_path(s.dir, name); }

std::string engine_failure(const store& s, int16_t error, int16_t file, std::string_view doing) {
    const std::string where = file_of(s, file);
    const std::string dir = s.dir.empty() ? "." : s.dir;
    if (error == isam::err::index_damaged) {
        // The engine names the node and the check it failed.
        const isam::damage_record d = isam::damage_met();
        return file_of(s, d.file) + ": damaged index node at byte " + std::to_string(d.node) +
               " (check " + std::to_string(d.check) + ") while " + std::string(doing) +
               "; run isamcheck --repair " + dir;
    }
    if (door::crash_damage(error))
        return where + ": damaged (error " + std::to_string(error) + ") while " + std::string(doing) +
               "; run isamcheck --repair " + dir;
    return where + ": " + std::string(doing) + " failed (error " + std::to_string(error) + ")";
}

bool held_elsewhere(int16_t error) {
    return error == isam::err::record_locked || error == isam::err::node_locked;
}

int16_t check_files(store& s, const std::string& dir, bool write) {
    s.dir = dir;
    const std::string lock = file_in(s, "DUMMYLOK.DAT");
    // Every record and node lock is placed on the lock file: it is written
    // to even by a look.
    if (usable(s, lock, true, "missing (the BBS's lock file; nothing is opened without it)")) return 1;
    if (usable(s, file_in(s, "USERS.DAT"), write, "missing (the BBS's user file)")) return 1;
    if (usable(s, file_in(s, "USERS.IDX"), write, "missing (the index of the BBS's user file)"))
        return 1;
    const bool zintra_there = !platform::files->file_missing(file_in(s, "ZINTRA.DAT").c_str());
    if (zintra_there) {
        if (usable(s, file_in(s, "ZINTRA.DAT"), write, "missing")) return 1;
        if (usable(s, file_in(s, "ZINTRA.IDX"), write, "missing; run isamcheck --repair")) return 1;
    }
    return 0;
}

int16_t open_store(store& s, const std::string& dir, bool write, bool create) {
    close_store(s);
    s = store{};
    if (check_files(s, dir, write)) return 1;
    const bool zintra_there = !platform::files->file_missing(file_in(s, "ZINTRA.DAT").c_str());

    if (isam::init_isam(door::engine_node_buffers, door::engine_file_numbers, door::engine_node_sectors))
        return fail(s, "the engine cannot start (error " + std::to_string(isam::isam_error) + ")");
    s.open = true;
    s.dummylok_stem = stem_in(dir, "DUMMYLOK");
    s.dummylok.file_name = s.dummylok_stem.c_str();
    if (isam::open_file_set(s.dummylok)) return open_refused(s, "DUMMYLOK");

    s.users_stem = stem_in(dir, "USERS");
    s.users.file_name = s.users_stem.c_str();
    const int16_t mode = write ? shared_permanent : read_only_permanent;
    s.users.data_mode = s.users.index_mode = mode;
    if (isam::open_file_set(s.users)) return open_refused(s, "USERS");
    s.users_file = s.users.file_number_out;
    s.user_index = int16_t(s.users_file + 1);

    s.zintra_stem = stem_in(dir, "ZINTRA");
    s.zintra.file_name = s.zintra_stem.c_str();
    s.zintra.data_mode = s.zintra.index_mode = mode;
    if (!zintra_there && !create) return 0;
    // Made as the door makes it; another process making it at the same
    // moment is waited for.
    const int16_t rc = zintra_there ? isam::open_file_set(s.zintra)
                                    : isam::open_or_create_file_set(s.zintra);
    if (rc) {
        if (!zintra_there)
            return fail(s, file_in(s, "ZINTRA.DAT") + ": cannot be created (error " +
                               std::to_string(isam::isam_error) + ")");
        return open_refused(s, "ZINTRA");
    }
    s.zintra_open = true;
    s.zintra_file = s.zintra.file_number_out;
    s.user_idx = int16_t(s.zintra_file + 1);
    s.phone_idx = int16_t(s.zintra_file + 2);
    return 0;
}

void close_store(store& s) {
    if (!s.open) return;
    isam::set_lock_mode(isam::lock_none);
    (void)isam::stop_isam();
    s.open = false;
    s.zintra_open = false;
}

int16_t check_set_sound(store& s, const std::string& dir, checked_set which) {
    const bool users = which == checked_set::users;
    const isamcheck::set_shape& shape =
        isamcheck::door_sets[users ? isamcheck::users_set : isamcheck::zintra_set];
    // The check reads beside the nodes that are changing the set: one that
    // meets another process's change half made (a record written, its key
    // not yet) finds a disagreement that is gone a moment later. Damage is
    // what two checks in a row find alike.
    isamcheck::set_report r;
    std::vector<std::string> findings, before;
    for (int16_t attempt = 1; attempt <= check_attempts; ++attempt) {
        isamcheck::check_set(dir, shape, r);
        if (!r.present || r.sound()) return 0;
        findings = r.structural;
        findings.insert(findings.end(), r.disagreements.begin(), r.disagreements.end());
        if (!r.door_refuses.empty()) findings.push_back(r.door_refuses);
        if (attempt > 1 && findings == before) break;
        before = findings;
        if (attempt < check_attempts) platform::clock->sleep_ms(check_retry_ms, false);
    }
    const std::string at = dir.empty() ? "." : dir;
    const std::string dat = platform::dos_path(dir, std::string(shape.name) + ".DAT");
    // A set the check could not open is not damaged: refused by another
    // program's exclusive hold, or by this system (too many open files, no
    // permission). Opens that take no sharing lock, all held at once as the
    // check holds them, tell them apart.
    const std::string idx = platform::dos_path(dir, std::string(shape.name) + ".IDX");
    std::vector<int32_t> held;
    std::string refused;
    for (const std::string& file : {platform::dos_path(dir, "DUMMYLOK.DAT"), dat, idx}) {
        const int32_t h = platform::files->open(file.c_str(), platform::file_access::read_only,
                                                platform::file_share::compat);
        if (h >= 0) held.push_back(h);
        else if (h != -ENOENT && refused.empty())
            refused = file + ": cannot be opened: " + std::strerror(-h);
    }
    for (int32_t h : held) (void)platform::files->close(h);
    if (!refused.empty()) return fail(s, refused);
    if (r.in_use) return fail(s, dat + ": in use by a program that holds it alone; try again later");
    const std::string what = !r.structural.empty()      ? r.structural.front()
                             : !r.disagreements.empty() ? r.disagreements.front()
                                                        : r.door_refuses;
    return fail(s, dat + ": damaged (" + what + "); nothing was changed, run isamcheck --repair " + at);
}

int16_t find_by_name(store& s, std::string_view name) {
    if (!s.zintra_open) return isam::err::record_not_found;
    const door::verify_name_key key = door::name_key_of(name);
    return isam::find_record(s.user_idx, key.data(), s.verify_read.data());
}

int16_t find_by_number(store& s, std::string_view number) {
    if (!s.zintra_open) return isam::err::record_not_found;
    const door::verify_phone_key key = door::phone_key_of(number);
    return isam::find_record(s.phone_idx, key.data(), s.verify_read.data());
}

int16_t find_user(store& s, std::string_view name) {
    const size_t last = name.rfind(' ');
    if (last == std::string_view::npos) return isam::err::record_not_found;
    const std::string_view surname = name.substr(last + 1);
    std::string_view first = name.substr(0, last);
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    door::user_key key = door::user_key_of(first, surname);
    int16_t rc = isam::find_record(s.user_index, key.data(), s.user_read.data());
    const size_t word = first.find(' ');
    if (rc != isam::err::record_not_found || word == std::string_view::npos) return rc;
    key = door::user_key_of(first.substr(0, word), surname);
    return isam::find_record(s.user_index, key.data(), s.user_read.data());
}

int16_t locked_change(store& s, std::string_view held, const std::function<int16_t(store&)>& change) {
    int16_t rc = 0;
    for (int16_t attempt = 1; attempt <= lock_attempts; ++attempt) {
        isam::set_lock_mode(isam::lock_exclusive);
        rc = change(s);
        isam::set_lock_mode(isam::lock_none);
        if (rc == 0) return 0;
        if (!held_elsewhere(rc)) {
            if (s.message.empty())
                s.message = engine_failure(s, rc, isam::isam_error_file, "the change");
            return 1;
        }
        if (attempt < lock_attempts) platform::clock->sleep_ms(lock_retry_ms, false);
    }
    return fail(s, std::string(held) + " is locked by another node or the BBS (tried " +
                       std::to_string(lock_attempts) + " times, a second apart); try again later");
}

}  // namespace admin
