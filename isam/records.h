// isam/records.h - the record operations of an open file set: find a record
// through one of its indexes, add a record with the keys of every index,
// rewrite the current record replacing the keys that change, delete, scan,
// and the record locks that make these safe while other processes share
// the files. Each operation answers its status and leaves it in isam_error,
// with the file it concerns in isam_error_file and the file-level error
// behind it in file_error (after a change that stands, a failed flush's
// 37 there alone).
//
// Each data file has a current record: the one last found, added or
// rewritten, known by its position. Its bytes are the caller's: a rewrite
// and a delete are given the record as the caller read it (old_image,
// whose keys are the ones to replace or remove), and a scan step through
// an index is given it in its buffer, which the step then fills with the
// next record. The engine keeps no reference to a caller's buffer.
#pragma once
#include <cstdint>

#include "isam/state.h"
#include "pager/data_file.h"
#include "pager/frame.h"

namespace isam {

// Lock modes (set_lock_mode arguments 0-6; lock_mode holds 0, 2, 3 or 6).
constexpr int16_t lock_none = 0;        // release every entry, no locking
constexpr int16_t lock_release = 1;     // release every entry, mode unchanged
constexpr int16_t lock_exclusive = 2;   // lock every record found, added, rewritten
constexpr int16_t lock_suspend = 3;     // 2 or 6 -> 3: nothing locked, table kept
constexpr int16_t lock_resume_exclusive = 4;   // 3 -> 2
constexpr int16_t lock_resume_shared = 5;      // 3 -> 6
constexpr int16_t lock_shared = 6;      // 2 -> 6: entries without a lock byte

[[nodiscard]] int16_t find_record(int16_t index, const uint8_t* key, uint8_t* buffer);
[[nodiscard]] int16_t find_ge_record(int16_t index, const uint8_t* key, uint8_t* buffer);
[[nodiscard]] int16_t find_le_record(int16_t index, const uint8_t* key, uint8_t* buffer);
[[nodiscard]] int16_t first_record(int16_t file, uint8_t* buffer);
[[nodiscard]] int16_t last_record(int16_t file, uint8_t* buffer);
// The record after (before) the current one in the order of file (an
// index, or a data file's positions). Through an index buffer holds the
// current record on entry, as the last find or step left it: its key in
// that index is where the step starts.
[[nodiscard]] int16_t next_record(int16_t file, uint8_t* buffer);
[[nodiscard]] int16_t prev_record(int16_t file, uint8_t* buffer);
[[nodiscard]] int16_t reread_record(int16_t file, uint8_t* buffer);
[[nodiscard]] int16_t add_record(int16_t file, uint8_t* buffer);
// The current record replaced by buffer; old_image is the current record
// as the caller read (or last wrote) it. Only the keys that differ between
// the two change; an old image whose keys the indexes no longer hold (the
// record was changed meanwhile) fails the rewrite and changes nothing.
[[nodiscard]] int16_t rewrite_record(int16_t file, const uint8_t* old_image, uint8_t* buffer);
// The current record deleted with its keys, old_image as for rewrite_record.
[[nodiscard]] int16_t delete_record(int16_t file, const uint8_t* old_image);
// The current record's position (locked per the lock mode), 0 with
// isam_error set.
int32_t current_record_position(int16_t file);
// The data file's current record position as it stands, 0 when there is
// none (or file is no data file's number): no lock, no error variable.
int32_t current_position(int16_t file);
// Switching the mode is 0, or 112 (also in isam_error) for 2 while entries
// are held; releasing the table (0 and 1) leaves the error variables as the
// operation the locks were held for left them, so that a failed change is
// still what they tell after its locks are given back.
int16_t set_lock_mode(int16_t mode);
// What the last operation that answered err::index_damaged (53) met: the
// index's file number, the node and the check it failed.
damage_record damage_met();

// Internal steps, visible for the key maintenance and the tests. They
// answer their outcome and leave the error variables alone.
[[nodiscard]] isam_status fetch_record(int16_t index, int32_t position, uint8_t* buffer);
[[nodiscard]] isam_status read_found_record(int16_t data, int16_t index, int32_t position,
                                            uint8_t* buffer);
[[nodiscard]] isam_status take_record_lock(int32_t position, int16_t file);
// Where a scan through an index or a data file starts, or goes on from.
enum class scan_from : uint8_t { first, last, next, previous };
constexpr bool goes_forward(scan_from from) {
    return from == scan_from::first || from == scan_from::next;
}
// The key that the data file's current record, as the caller holds it in
// record, has in index: where a step of a scan through index goes on from.
[[nodiscard]] isam_status scan_start_key(int16_t index, const uint8_t* record, uint8_t* key);

}  // namespace isam
