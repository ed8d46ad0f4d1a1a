// tools/admin/store.h - the door's file sets as the sysop's tool opens,
// reads and changes them beside running nodes: DUMMYLOK as file number 0
// (so every record lock lands where the BBS and the door place theirs),
// USERS and ZINTRA shared, and each change made under the engine's record
// locks in the door's lock mode, with a held record retried before it is
// given up.
//
// Every routine that can fail returns 0 or 1; on 1 the store's message
// holds the one line that says which file and what went wrong.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "door/records.h"
#include "isam/file_set.h"

namespace admin {

struct store {
    std::string dir;
    isam::isam_file_def dummylok = door::dummylok_definition();
    isam::isam_file_def users = door::users_definition();
    isam::isam_file_def zintra = door::zintra_definition();
    std::string dummylok_stem, users_stem, zintra_stem;
    bool open = false;         // the engine runs and the sets are open
    bool zintra_open = false;  // false: ZINTRA does not exist (yet)
    int16_t users_file = -1, user_index = -1;
    int16_t zintra_file = -1, user_idx = -1, phone_idx = -1;

    // The engine keeps the buffer of the last find as the current record's
    // old image: finds read here, changes are written from other buffers.
    door::verify_record verify_read{};
    door::user_record user_read{};

    std::string message;  // the failure's line
};

// The files by name in dir, in the spelling that exists ("" dir: here).
std::string file_in(const store& s, std::string_view name);

// What can be told of the files of dir before the engine opens them:
// those that must be there, none of them something other than a file,
// and, for a change (and always for the lock file), each writable. 0 or 1
// with the message.
[[nodiscard]] int16_t check_files(store& s, const std::string& dir, bool write);

// Opens the three sets of dir: USERS and ZINTRA shared for a change (the
// files must be writable), read-only for a look. With
// create a missing ZINTRA set is made as the door makes it (otherwise it is
// left missing and reads as empty). 0 or 1 with the message.
[[nodiscard]] int16_t open_store(store& s, const std::string& dir, bool write, bool create);
void close_store(store& s);

// Checks the set named (USERS or ZINTRA) with the checking tool's own
// structural check before a change writes into it (the engine must not be
// running); 1 with the message when it is not sound. A missing set is no
// damage (USERS is looked for by check_files).
enum class checked_set : uint8_t { users, zintra };
[[nodiscard]] int16_t check_set_sound(store& s, const std::string& dir, checked_set which);

// Look-ups; each gives 0 with the record in the read buffer as the
// current record, 101 (isam::err::record_not_found) when there is none,
// else the engine's error.
[[nodiscard]] int16_t find_by_name(store& s, std::string_view name);
[[nodiscard]] int16_t find_by_number(store& s, std::string_view number);
// The caller's user record by full name: the surname is the last word and
// the first name the words before it, or, when no user has that, the first
// word alone (the BBS keeps no middle name: "JOHN Q SMITH" is the user
// SMITH, JOHN).
[[nodiscard]] int16_t find_user(store& s, std::string_view name);

// The one line for an engine error met on the set (file names the engine
// file number that failed).
std::string engine_failure(const store& s, int16_t error, int16_t file, std::string_view doing);

// A record held locked by another process (the BBS or a node): the
// engine's refusal of a lock.
bool held_elsewhere(int16_t error);

// Runs change under record locks (lock_exclusive, as the door writes),
// releasing them after it; a change refused because a record it needs is
// held elsewhere is run again after a second, lock_attempts times in all.
// change returns 0, 1 with the message set, or the engine's error of the
// record it could not lock, which after the last attempt becomes the
// message "... is locked by another node ..." naming held (what it needs).
constexpr int16_t lock_attempts = 5;
[[nodiscard]] int16_t locked_change(store& s, std::string_view held,
                                    const std::function<int16_t(store&)>& change);

}  // namespace admin
