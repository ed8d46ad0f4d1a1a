// isam/keys.h - building index keys from records, and keeping every index
// of a data file in step with a record that is added, rewritten or deleted.
// Indexes are changed in the data file's index order; when one change
// fails, the changes already made are reversed in the opposite order, so
// the caller sees all indexes changed or none (barring ISAM error 105).
#pragma once
#include <cstdint>

namespace isam {

// The segment modes are those of the file-set definitions (isam/file_set.h).

uint8_t upper_char(uint8_t c);

// Builds the key of index from record into out (key_length bytes; a
// duplicates index gets position appended, most significant byte first).
// The key length, or 0 for a null key (the record has no key there), or -1
// with file_error 226 for a segment this engine does not build: a
// translation table (bit 0x20; no file set supplies one) or text from the
// variable part of a record (modes 4 and 5; no file here has one). Other
// unknown modes are a fatal stop 226.
int16_t build_key(int16_t index, const uint8_t* record, uint8_t* out, int32_t position);

// Writes the serial number just handed out into the record's serial field,
// when the data file has one.
void stamp_serial(int16_t data_file, uint8_t* record);

// Before anything of an add (old_record nullptr) or a rewrite is written:
// 0 when every index that gains a key can take one, else the ISAM error
// (55: its tree is as deep as the engine walks; isam_error_file names the
// index). Positions as for the keys of the change.
[[nodiscard]] int16_t check_key_room(int16_t data_file, const uint8_t* new_record,
                                     const uint8_t* old_record, int32_t position);

// 0, or the ISAM error (isam_error_file names the index).
[[nodiscard]] int16_t add_record_keys(int16_t data_file, const uint8_t* record, int32_t position);
// What a key update of every index did: status 0 and the number of
// indexes it went through, which the caller undoes when its own data write
// fails afterwards; or the ISAM error (isam_error_file names the index),
// the indexes already undone, and count 0.
struct keys_changed {
    int16_t status = 0;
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
// Reverses the key changes of indexes count - 1 down to 0 after a failure;
// a step that fails sets isam_error 105 and the walk goes on. old_record
// is a rewrite's old image (nullptr for the other kinds).
void undo_key_changes(undo_kind kind, int16_t data_file, int16_t count, const uint8_t* record,
                      const uint8_t* old_record, int32_t old_position, int32_t new_position);

}  // namespace isam
