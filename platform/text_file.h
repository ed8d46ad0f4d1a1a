// platform/text_file.h - DOS text files read on Linux. DOOR.SYS, ZINTRA.CNF
// and the screening lists are DOS text: lines end in CR LF, and a Ctrl-Z
// (0x1A) ends the file. BBSes on Linux write the same files with LF alone;
// both read alike here. A CR before the LF belongs to the line end, never
// to the line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The whole file through the files service, cut at the first Ctrl-Z.
// Nothing when it cannot be opened or read, as when the path names no
// regular file (a FIFO is never waited on). Files larger than max_bytes are
// read to max_bytes only.
std::optional<std::string> read_text_file(const char* path, int32_t max_bytes = 1 << 20);

// Walks the lines of a text. Each call gives the next line without its line
// end (LF, or CR LF), or false at the end. A last line without a line end
// still counts; an empty text has no lines.
struct line_reader {
    std::string_view text;
    size_t pos = 0;
};
bool next_line(line_reader& r, std::string_view& line);

}  // namespace platform
