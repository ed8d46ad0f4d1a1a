// isam/file_set.h - the application's definitions of its keyed files (one
// data file <stem>.DAT and its indexes in <stem>.IDX) and the operations
// that create, open and close them as a file set under consecutive file
// numbers: data file s, index file s + 1 holding index 0, and member i of
// that file, numbered s + 1 + i, for index i.
//
// The definitions are the application's static tables; the engine reads
// them and writes back only file_number_out.
#pragma once
#include <cstdint>

#include "isam/state.h"
#include "pager/frame.h"

namespace isam {

// Low four bits of a segment's mode select the kind; 0x10 inverts the
// segment (descending order), 0x20 maps it through a translation table.
constexpr int16_t segment_kind_mask = 0x0F;
constexpr int16_t segment_bytes = 0;        // the bytes as they stand
constexpr int16_t segment_reversed = 1;     // the bytes in reverse order
constexpr int16_t segment_upper = 2;        // letters a-z as capitals
constexpr int16_t segment_serial = 3;       // the record's serial-number field
constexpr int16_t segment_variable = 4;     // from a variable-length record's
constexpr int16_t segment_variable_upper = 5;   // variable part
constexpr int16_t segment_invert = 0x10;
constexpr int16_t segment_translate = 0x20;
constexpr int16_t segment_signed = 8;       // a signed 16-bit integer
constexpr int16_t segment_sign_magnitude = 9;

struct key_segment_def {
    int16_t offset = 0;      // byte offset of the segment in the record
    int16_t length = 0;      // bytes
    int16_t mode = 0;        // kind and modifier bits
};

struct isam_index_def {
    int16_t key_length = 0;  // segment lengths, + 4 for a duplicates index
    int16_t key_type = 0;    // written to the index header
    int16_t duplicates = 0;  // 1 = duplicates allowed
    int16_t null_key = 0;    // 1 = a key of pad bytes only is not entered
    int16_t pad_byte = ' ';  // low byte: the null-key pad character
    int16_t segment_count = 0;   // 1 ... 5
    const key_segment_def* segments = nullptr;
    const char* index_name = nullptr;   // not used by the engine
};

struct isam_file_def {
    const char* file_name = nullptr;   // path stem; ".DAT" and ".IDX" are appended
    int16_t file_number = -1;          // first file number wanted; -1 engine's choice
    int16_t record_length = 0;
    int16_t data_extension = 0;
    int16_t data_mode = 0;
    int16_t index_count = 0;           // 0 ... 10; 0 means no index file
    int16_t index_extension = 0;
    int16_t index_mode = 0;
    const isam_index_def* index_defs = nullptr;
    const char* first_field_name = nullptr;   // kept with the open set, unused
    const char* last_field_name = nullptr;
    int16_t file_number_out = -1;      // the data file's number while open, else -1
};

[[nodiscard]] int16_t create_file_set(isam_file_def& def);
[[nodiscard]] int16_t open_file_set(isam_file_def& def);
int16_t close_file_set(isam_file_def& def);
// Opens the set with its modes, creating it first when its data file is
// missing: made whole under names of its own beside it and moved into
// place, so that no process ever finds it half made, whenever the creator
// is held up or killed. Several processes may do this for one set at once:
// one of them puts its set in place, the others remove theirs and open
// that one (between the creator's two moves an opener finds the index
// missing for a moment and looks again). A file another process made is
// never removed or replaced; an index without its data file is refused
// with 18 (file number of the index) and left alone.
[[nodiscard]] int16_t open_or_create_file_set(isam_file_def& def);
// stop_isam (isam/engine.h) closes every set still open.

// The first number of a free run for the definition, or -1 with isam_error
// 46 (isam_error_file one above the last start tried).
int16_t choose_file_numbers(isam_file_def& def);

// The engine's tables of the set whose data file is numbered s, from its
// definition, for files opened one by one (as the checking tool does):
// the indexes' key segments, null-key tests, serial field and re-check
// flags. 0 or the ISAM error of a definition that does not fit (109, 115).
int16_t set_up_set_tables(int16_t s, const isam_file_def& def);

}  // namespace isam
