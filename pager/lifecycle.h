// pager/lifecycle.h - the life of a file under a file number: creating
// data and index files, defining members, opening and closing, reading and
// writing the headers, and growing the file.
#pragma once
#include <cstdint>

#include "pager/errors.h"

namespace isam {

struct file_control;

// Creates <path> as a data file of fixed-length records and leaves it open
// under file, exclusively. 0 or file error (22, 46, 21, 19, 17, I/O).
[[nodiscard]] int16_t create_data_file(int16_t file, const char* path, int16_t record_length,
                                       int16_t extension_size, int16_t mode);
// Creates <path> as an index file with member_count further members still
// to be defined (blocks file+1 ... reserved). 0 or file error (23, 22, 46,
// 20, 45, 52, 18, 16, I/O).
[[nodiscard]] int16_t create_index_file(int16_t file, const char* path, int16_t key_length,
                                        int16_t key_type, int16_t duplicates, int16_t member_count,
                                        int16_t extension_size, int16_t mode);
// Defines member m of the index file numbered file. 0 or file error.
[[nodiscard]] int16_t define_member(int16_t file, int16_t key_length, int16_t key_type,
                                    int16_t duplicates, int16_t m);
// Opens <path> under file with the mode bits, checking its headers.
// 0 or file error (22, 46, 12, 35, 36, 13, 40, 43, 45, 15, 23, 14, 52; for
// an index also 40 when its node size is not whole 128-byte sectors, and
// 20 when it is below one sector or the capacities of the index or of a
// member are not those its key gives in that node size). An index file
// keeps its own node size, any up to the engine's.
[[nodiscard]] int16_t open_file(int16_t file, const char* path, int16_t mode);
// Closes a data or index file (with all its members). 0 or file error.
int16_t close_file(int16_t file);

[[nodiscard]] int16_t read_header(file_control& fc);   // host and members
[[nodiscard]] int16_t write_header(file_control& fc);  // host and members
// The root position the index's (or member's) header names on the disk
// now, its four bytes read alone without the file's flock (read_at_unheld)
// for a single-read find, which checks what it finds: a header write under
// way may tear them. The control block's header stays as the last whole
// read left it. 0 or the read's file error.
[[nodiscard]] int16_t peek_root(file_control& index, int32_t& root);
// Allocates size bytes at the end of the host's file; the position of the
// new space, or 39 when the file would grow beyond 2^31 - 1 bytes. The
// caller holds the header lock and writes the header back.
[[nodiscard]] status_and<int32_t> extend_file(file_control& fc, uint16_t size);

}  // namespace isam
