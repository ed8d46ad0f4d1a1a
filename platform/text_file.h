// platform/text_file.h - the BBS's text files (DOOR.SYS, ZINTRA.CNF, the
// screening lists) read on Linux, and the formatted reading of their text.
//
// They are DOS text: lines end in CR LF and a Ctrl-Z (0x1A) ends the text.
// BBSes on Linux write the same files with LF alone, and some boards end
// DOOR.SYS lines with a CR alone; CR LF, LF and CR alone are all one line
// end here, and each reader below sees it as one LF.
//
// The readers of the three files keep their own field rules; what they
// share is here: a word skips white space (blanks, tabs and line ends
// alike) and takes the run of other characters after it, a number is a
// signed decimal integer after white space, a line is the rest of the
// current line with its line end.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The most text a file may hold before its Ctrl-Z: far beyond any drop
// file, configuration or number list a board keeps. A longer one is refused
// whole (-EFBIG), never read in part: a number list cut short would let a
// number behind the cut through unseen.
constexpr int32_t text_file_max_bytes = 16 << 20;

struct text_file {
    int32_t status = 0;  // 0, or the negative errno of the failed open or read
    std::string text;    // every line end as LF, cut at the first Ctrl-Z
};

// The whole file through the files service (opened compat, shared with the
// BBS). It fails when the path names no regular file (a FIFO is never
// waited on), and with -EFBIG when the text exceeds text_file_max_bytes.
[[nodiscard]] text_file read_text_file(const char* path);

// A read position in a text as read_text_file gives it.
struct text_cursor {
    std::string_view text;
    size_t pos = 0;
};

bool at_end(const text_cursor& c);
bool is_blank(char c);  // blank, tab, line end, vertical tab, form feed
void skip_blanks(text_cursor& c);

// The next word; empty at the end of the text.
std::string_view read_word(text_cursor& c);

// A decimal integer with an optional sign, after white space. When none
// stands there, false, and the position is after the white space, so the
// next read starts where the number was looked for. The value stops
// growing once past 2^40, beyond every field it is read into, so that a
// reader can hold it at its field's limit.
bool read_number(text_cursor& c, int64_t& value);

// The rest of the current line, up to and including its line end, at most
// max characters (a longer line leaves the rest to the next read). False at
// the end of the text.
bool read_line(text_cursor& c, std::string_view& line, size_t max = std::string_view::npos);

}  // namespace platform
