// isam/keys.h - building index keys from records, and keeping every index
// of a data file in step with a record that is added, rewritten or deleted.
// Indexes are changed in the data file's index order; when one change
// fails, the changes already made are reversed in the opposite order, so
// the caller sees all indexes changed or none (barring ISAM error 105).
#pragma once
#include <cstdint>

#include "isam/state.h"

namespace isam {

// The segment modes are those of the file-set definitions (isam/file_set.h).

uint8_t upper_char(uint8_t c);

// Builds the key of index from record into out (key_length bytes; a
// duplicates index gets position appended, most significant byte first).
// The key length, or 0 for a null key (the record has no key there); or
// refused_segment (226) for a segment this engine does not build: a
// translation table (bit 0x20; no file set supplies one) or text from the
// variable part of a record (modes 4 and 5; no file here has one). Other
// unknown modes are a fatal stop 226.
constexpr int16_t refused_segment = fatal::unknown_segment_mode;
[[nodiscard]] status_and<int16_t> build_key(int16_t index, const uint8_t* record, uint8_t* out,
                                            int32_t position);

// Writes the serial number just handed out into the record's serial field,
// when the data file has one.
void stamp_serial(int16_t data_file, uint8_t* record);

// Before anything of an add (old_record nullptr) or a rewrite is written:
// 0 when every index that gains a key can take one, else the failure (55:
// its tree is as deep as the engine walks) with the index's number.
// Positions as for the keys of the change.
[[nodiscard]] isam_status check_key_room(int16_t data_file, const uint8_t* new_record,
                                         const uint8_t* old_record, int32_t position);

// 0, or the failure with the number of the index that failed; the indexes
// before it undone (105 when that undoing failed).
[[nodiscard]] isam_status add_record_keys(int16_t data_file, const uint8_t* record, int32_t position);
// What a key update of every index did: status 0 and the number of
// indexes it went through, which the caller undoes when its own data write
// fails afterwards; or the failure with the number of the index that
// failed, the indexes already undone (105 when that undoing failed), and
// count 0.
struct keys_changed {
    isam_status outcome{};
    int16_t count = 0;
};
// The old record of a rewrite is the image the caller read it as.
[[nodiscard]] keys_changed delete_record_keys(int16_t data_file, const uint8_t* record,
                                              int32_t position);
[[nodiscard]] keys_changed rewrite_record_keys(int16_t data_file, const uint8_t* old_record,
                                               const uint8_t* new_record, int32_t new_position,
                                               int32_t old_position);

enum class undo_kind : uint8_t {
    add,      // record is new, at new_position (it is released again)
    remove,   // record is the deleted one, at old_position
    rewrite,  // record is the new image at new_position, old_record the old
              // one at old_position
};
// Reverses the key changes of indexes count - 1 down to 0 after a failure,
// every step even when one fails. old_record is a rewrite's old image
// (nullptr for the other kinds). The failure being undone is the caller's
// to report: this answers 0, or err::undo_failed (105) when a step failed.
[[nodiscard]] int16_t undo_key_changes(undo_kind kind, int16_t data_file, int16_t count,
                                       const uint8_t* record, const uint8_t* old_record,
                                       int32_t old_position, int32_t new_position);

}  // namespace isam
