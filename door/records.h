// door/records.h - the door's three file sets and the records it reads and
// writes in them, with the small accessors over the engine's record
// operations that the verification procedure uses.
//
// The file sets live in the BBS's main directory (door_info.main_dir):
//   DUMMYLOK  DUMMYLOK.DAT             the BBS's lock file; opened as file
//                                      number 0, so every region lock of
//                                      every file is placed on it
//   USERS     USERS.DAT, USERS.IDX     the BBS's user database; the door
//                                      raises the caller's level in it
//   ZINTRA    ZINTRA.DAT, ZINTRA.IDX   the door's own: who was verified at
//                                      which number; created when missing
// All three are shared with the BBS and its other nodes while the door runs.
//
// The engine keeps a reference to the buffer of the last find as the old
// image of the current record and compares a rewrite against it. So the
// door reads into one buffer and writes from another, and never changes a
// read buffer between a find and the rewrite that follows it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "isam/file_set.h"

namespace door {

// A fixed field of a record: its byte offset and its size.
struct record_field {
    size_t offset;
    size_t size;
};

// user_record: the BBS's 652-byte record, little-endian. The door changes
// only the phone and level fields; every other byte is carried unchanged.
//   bytes    field           type
//    0-15    first           text, 16 bytes (byte 0: the delete mark's place)
//   16-31    surname         text, 16 bytes
//   91-104   home_phone      text, 13 characters and NUL
//  105-118   business_phone  text, 13 characters and NUL
//  128-129   level           signed 16-bit, the security level
// The other bytes are the BBS's own.
constexpr size_t user_record_size = 652;
using user_record = std::array<uint8_t, user_record_size>;

// The engine's sizes for the door: node buffers, file numbers, sectors of
// 128 bytes per index node. A program that opens the door's sets beside it
// starts the engine with the same.
constexpr int16_t engine_node_buffers = 6;
constexpr int16_t engine_file_numbers = 7;
constexpr int16_t engine_node_sectors = 4;
namespace user_field {
// Second half of the user_index key; byte 0 is the engine's delete mark place.
constexpr record_field first{0, 16};
// First half of the user_index key, second segment of level_index.
constexpr record_field surname{16, 16};
// Text of at most 13 characters and its NUL.
constexpr record_field home_phone{91, 14};
constexpr record_field business_phone{105, 14};
// Signed 16-bit security level; first segment of level_index.
constexpr record_field level{128, 2};
}  // namespace user_field
static_assert(user_field::first.offset + user_field::first.size == user_field::surname.offset);
static_assert(user_field::home_phone.offset + user_field::home_phone.size ==
              user_field::business_phone.offset);
static_assert(user_field::business_phone.offset + user_field::business_phone.size <=
              user_field::level.offset);
static_assert(user_field::level.offset + user_field::level.size <= user_record_size);
// The phone fields keep their NUL: a number is written cut to this length.
constexpr size_t user_phone_chars = 13;

// verify_record: the door's 47-byte record, one per caller who reached an
// outcome that stores one. Built in a zero-filled buffer, so pad bytes are 0.
//   bytes    field      type
//    0-31    useridx    text, NUL-padded: the caller's user_name
//   32-45    phone      text, NUL-padded: the number chosen for the call
//     46     verified   byte, 1 after a passed password challenge, else 0
constexpr size_t verify_record_size = 47;
using verify_record = std::array<uint8_t, verify_record_size>;
namespace verify_field {
// The caller's user_name, NUL-padded; no NUL when it has 32 characters.
constexpr record_field useridx{0, 32};
// The chosen number, NUL-padded; no NUL when it has 14 characters or more.
constexpr record_field phone{32, 14};
// 1: the caller passed the password challenge; 0: stored by another outcome.
constexpr record_field verified{46, 1};
}  // namespace verify_field
static_assert(verify_field::useridx.offset + verify_field::useridx.size ==
              verify_field::phone.offset);
static_assert(verify_field::phone.offset + verify_field::phone.size ==
              verify_field::verified.offset);
static_assert(verify_field::verified.offset + verify_field::verified.size == verify_record_size);
static_assert(verify_record_size == 47 && user_record_size == 652);

// The key segments and indexes of the three file sets. The key lengths are
// those of the index headers the BBS created; level_index adds the 4-byte
// record position the engine appends to a key of a duplicates index.
inline constexpr isam::key_segment_def user_index_segments[] = {{16, 16, 0}, {0, 16, 0}};
inline constexpr isam::key_segment_def level_index_segments[] = {{128, 2, 0x18}, {16, 16, 0}};
inline constexpr isam::key_segment_def user_idx_segments[] = {{0, 32, 0}};
inline constexpr isam::key_segment_def phone_idx_segments[] = {{32, 14, 0}};
inline constexpr isam::isam_index_def users_indexes[] = {
    {32, 0, 0, 1, 0x20, 2, user_index_segments, "user_index"},
    {22, 0, 1, 1, 0x20, 2, level_index_segments, "level_index"},
};
inline constexpr isam::isam_index_def zintra_indexes[] = {
    {32, 0, 0, 1, 0x20, 1, user_idx_segments, "user_idx"},
    {14, 0, 0, 1, 0x20, 1, phone_idx_segments, "phone_idx"},
};

// The three definitions as the BBS and the door declare them. file_name is
// filled in by Open_Isam from main_dir; the USERS and ZINTRA modes are
// raised to shared and permanent (3) there.
constexpr isam::isam_file_def dummylok_definition() {
    return {nullptr, 0, 128, 0, 3, 0, 0, 0, nullptr, "delflag", "delflag", -1};
}
constexpr isam::isam_file_def users_definition() {
    return {nullptr, -1, int16_t(user_record_size), 4096, 2, 2, 4096, 2, users_indexes,
            "first", "fmes", -1};
}
constexpr isam::isam_file_def zintra_definition() {
    return {nullptr, -1, int16_t(verify_record_size), 4096, 2, 2, 4096, 2, zintra_indexes,
            "useridx", "phone", -1};
}

// Room for the run of ZINTRA records a scan reads a call (isam/batch.h),
// back to back, and their positions.
constexpr size_t scan_run = 16;
struct verify_run {
    std::array<uint8_t, scan_run * verify_record_size> records{};
    std::array<int32_t, scan_run> positions{};
    // Record i of the run.
    verify_record at(size_t i) const;
};

// The door's file sets, their handles and its record buffers.
struct records_state {
    isam::isam_file_def dummylok = dummylok_definition();
    isam::isam_file_def users = users_definition();
    isam::isam_file_def zintra = zintra_definition();
    // The path stems the definitions point at (".DAT" and ".IDX" follow).
    std::string dummylok_stem, users_stem, zintra_stem;

    // File numbers: each data file, then its indexes in definition order.
    int16_t users_file = -1;
    int16_t user_index = -1;
    int16_t level_index = -1;
    int16_t zintra_file = -1;
    int16_t user_idx = -1;
    int16_t phone_idx = -1;

    verify_record verify_read{};   // ZINTRA look-ups read here
    verify_record verify_save{};   // the record to be stored
    user_record user_read{};       // USERS look-ups read here
    user_record user_work{};       // the caller's record as changed
    verify_run verify_scan{};      // records met by a scan of ZINTRA
    bool damage_reported = false;  // the sysop was told once this run
    int16_t damage_result = 0;     // the error the sysop was told of
    // The numbers the first look's scan found no damage at: choosing one
    // of them needs no second look before the call.
    std::array<std::string, 2> looked_numbers{};
};

extern records_state records;

// What a crash during a save leaves (no operation can prevent it, the
// format has no journal): a key leading to a record that lacks it (160), a
// record whose index lacks its key (a rewrite meets 3 or 4 removing the old
// one), an undo that could not finish (105). The door stores nothing more
// in such a set and tells the sysop, once a run, on the local screen and in
// the caller log, that it needs isamcheck --repair.
bool crash_damage(int16_t result);
void report_damage(const char* set, int16_t result);

// Copies text into a fixed field, cut to the field (or to limit characters
// when that is smaller); the rest of the field is zero-filled. A text that
// fills the field gets no terminator.
template <size_t N>
void put_field(std::array<uint8_t, N>& record, record_field f, std::string_view text,
               size_t limit = SIZE_MAX) {
    static_assert(N > 0);
    size_t n = text.size();
    if (n > f.size) n = f.size;
    if (n > limit) n = limit;
    for (size_t i = 0; i < f.size; ++i) record[f.offset + i] = i < n ? uint8_t(text[i]) : 0;
}
// A fixed text field up to its first NUL or its end.
template <size_t N>
std::string get_field(const std::array<uint8_t, N>& record, record_field f) {
    std::string text;
    for (size_t i = 0; i < f.size && record[f.offset + i] != 0; ++i)
        text += char(record[f.offset + i]);
    return text;
}
int16_t get_level(const user_record& record);
void set_level(user_record& record, int16_t level);

// Callers by name, as the door and the BBS key them. A name is matched as
// the door holds it: in capitals (the BBS writes DOOR.SYS names so), with
// no blanks around it. ZINTRA's user_idx key is the whole name, NUL-padded;
// the BBS's user_index key is the surname, then the first name, each
// space-padded to 16 bytes.
std::string caller_name_of(std::string_view typed);
using verify_name_key = std::array<uint8_t, verify_field::useridx.size>;
using verify_phone_key = std::array<uint8_t, verify_field::phone.size>;
using user_key = std::array<uint8_t, user_field::surname.size + user_field::first.size>;
verify_name_key name_key_of(std::string_view name);
verify_phone_key phone_key_of(std::string_view number);
user_key user_key_of(std::string_view first, std::string_view surname);
// A user's first name or surname without the BBS's padding.
std::string user_first(const user_record& record);
std::string user_surname(const user_record& record);
// The verify_record for a caller at a number, built as the door stores it.
verify_record make_verify_record(std::string_view name, std::string_view number, uint8_t verified);

// Initialises the engine and opens DUMMYLOK (as file 0), USERS and ZINTRA
// (creating ZINTRA when ZINTRA.DAT is missing). 0, or 1 after the message
// "Could Not Open ISAM Files!" on the local screen (with a line for each of
// the files that is no regular file, saying what it is) and an "ER" log
// entry with the engine's error number.
[[nodiscard]] int16_t Open_Isam();

// The caller's verify_record by user_name: 0 with it in verify_read as
// ZINTRA's current record, 101 when the caller has none, or another error.
[[nodiscard]] int16_t find_verify_by_name();

// 0 when some verify_record holds exactly number (a "(999)999-9999" text)
// in phone; the record is then in verify_read. A key leading to a record
// without it is reported as damage.
[[nodiscard]] int16_t find_verify_by_phone(std::string_view number);

// Whether verify_read holds the caller's user_name.
bool read_holds_caller();

// The looks for crash damage before anything is done for the caller. A
// save cut short can leave a record that holds the caller's name or a
// number while the index does not lead to it; a caller the index does
// not find would then be called, upgraded, and refused the store only at
// the end. The index cannot tell a record never stored from one whose key
// was lost, so the first look reads every record of ZINTRA once for a
// caller not yet verified, and the look before the call again only for a
// number that neither the first look nor the index knows. A scan of
// 100,000 records takes a few hundredths of a second, far less than the
// caller spends at any screen of the run. True when damage was met,
// reported as in report_damage.
//
// At the first look, for a caller who is not yet verified: by_name tells
// whether find_verify_by_name found the caller's record (which is then
// ZINTRA's current record, and is again afterwards). Damage is a record
// other than the caller's holding the name, or holding the home or
// business number while no record holds it through the index.
[[nodiscard]] bool unindexed_at_first_look(bool by_name, std::string_view home,
                                           std::string_view business);
// Before the chosen number is screened and called: damage is a record
// other than the caller's holding the number while the index leads to
// none, or holding it and the caller's name while the name index leads
// elsewhere. A number the first look already looked for needs nothing.
// On a retry the caller's record is ZINTRA's current record again after.
[[nodiscard]] bool unindexed_number(std::string_view number);

// What the run stores for the caller: their name, the number chosen,
// whether they passed the password challenge, and whether ZINTRA's
// current record is theirs from an earlier verification (then rewritten).
struct verify_save {
    std::string_view name;
    std::string_view number;
    uint8_t verified = 0;
    bool replace = false;
};

// Stores the caller's verify_record: rewrites ZINTRA's current record when
// replace is set, else adds one. Record locks are held for the change only.
// Afterwards verify_read holds the stored record. The add's or rewrite's
// result.
[[nodiscard]] int16_t save_verify_record(const verify_save& what);

// Finds the caller's user_record through the user_index key in TRUXDOS.DAT
// and copies it to user_work: 0, or 1 when TRUXDOS.DAT cannot be read or
// no record carries the key.
[[nodiscard]] int16_t Read_User();

// Rewrites the caller's user_record from user_work (under a record lock)
// and reads it again into user_read. 0 or the engine's error.
[[nodiscard]] int16_t save_user_record();

}  // namespace door
