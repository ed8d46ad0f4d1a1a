// pager/data_file.h - fixed-length records of a data file (file_type 0):
// allocating positions (reusing the chain of deleted records, else taking
// space at the end of the file), returning records to the chain, reading
// and writing records at a position, and the record counts of the header.
//
// A record's position is its byte offset. Byte 0 tells whether it is
// deleted: an active record never starts with 0xFF. A deleted record starts
// with the 5-byte delete mark: 0xFF, then the position of the next deleted
// record (int32 little-endian, 0 ends the chain); its other bytes keep their
// old contents. The header's deleted_head is the most recently deleted
// record (last in, first out).
//
// Allocation and release run under the file's header lock with a fresh
// header read, so processes sharing the file never hand out one position
// twice and never lose a count.
#pragma once
#include <cstdint>

#include "pager/frame.h"

namespace isam {

constexpr uint8_t delete_mark = 0xFF;
constexpr int16_t delete_mark_bytes = 5;

struct file_hold;

// A new record's position, locked for this process; or the failure.
// The header's read, the file's growth and the header's write hold the
// file's flock once, exclusive, taken after the header's lock; given a
// hold of the caller's, the hold is taken there and left to the caller to
// write the new record under it and end it (before anything that waits).
[[nodiscard]] status_and<int32_t> new_record(int16_t file, file_hold* keep = nullptr);
// Returns the record to the deleted chain and releases its lock byte.
[[nodiscard]] int16_t release_record(int16_t file, int32_t position);
[[nodiscard]] int16_t read_record_at(int16_t file, int32_t position, uint8_t* buffer);
[[nodiscard]] int16_t write_record_at(int16_t file, int32_t position, const uint8_t* buffer);
// 0, 29 (position 0) or 30 (beyond the end even after a fresh header read).
[[nodiscard]] int16_t check_position(file_control& fc, int32_t position);
// The header's active_count; 48 for a file that is not a fixed-length data
// file.
[[nodiscard]] status_and<int32_t> count_records(int16_t file);
// 0, or 54 when the host is open read-only.
[[nodiscard]] int16_t check_writable(file_control& fc);
// The last serial number handed out by the file (re-reading a shared
// file's header first), or the failure.
[[nodiscard]] status_and<int32_t> last_serial_number(int16_t file);

}  // namespace isam
