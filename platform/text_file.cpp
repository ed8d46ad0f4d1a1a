// platform/text_file.cpp - reading the BBS's text files through the files
// service, and the formatted reading of their text.
#include "platform/text_file.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/files.h"

namespace platform {

namespace {

constexpr int32_t read_chunk_bytes = 1 << 16;
constexpr char ctrl_z = '\x1a';
// Once a number reaches this bound, further digits are dropped. The last step starts below 2^40,
// so the value stays under 10 * 2^40 and cannot overflow 64 bits.
constexpr int64_t number_hold = int64_t(1) << 40;

// CR LF and a CR alone as LF.
std::string with_lf_line_ends(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A CR before an LF is skipped because the LF is copied on the next turn: "a\r\nb\rc"
        // becomes "a\nb\nc".
        if (raw[i] != '\r') out += raw[i];
        else if (i + 1 >= raw.size() || raw[i + 1] != '\n') out += '\n';
    }
    return out;
}

}  // namespace

text_file read_text_file(const char* path) {
    const int32_t h = files->open(path, file_access::read_only, file_share::compat);
    if (h < 0) return {h, {}};
    std::string raw;
    std::array<uint8_t, read_chunk_bytes> chunk;
    int32_t status = 0;
    for (int64_t pos = 0;;) {
        const int32_t n = files->read_at(h, pos, chunk.data(), read_chunk_bytes);
        if (n < 0) {
            status = n;
            break;
        }
        if (n == 0) break;
        const auto* begin = reinterpret_cast<const char*>(chunk.data());
        const auto* end = begin + n;
        // Text ends at the first Ctrl-Z; the mark and what follows it are dropped.
        const auto* z = std::find(begin, end, ctrl_z);
        raw.append(begin, z);
        // Checked after the cut at Ctrl-Z and before line ends are converted, so bytes past the
        // mark don't count but each CR does.
        if (raw.size() > size_t(text_file_max_bytes)) {
            status = -EFBIG;
            break;
        }
        if (z != end) break;
        // Advances by what was read, so a short read just continues from there.
        pos += n;
    }
    files->close(h);
    // A failure part way gives no text, not the part already read.
    if (status != 0) return {status, {}};
    return {0, with_lf_line_ends(raw)};
}

bool at_end(const text_cursor& c) { return c.pos >= c.text.size(); }

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void skip_blanks(text_cursor& c) {
    while (!at_end(c) && is_blank(c.text[c.pos])) ++c.pos;
}

std::string_view read_word(text_cursor& c) {
    skip_blanks(c);
    const size_t start = c.pos;
    while (!at_end(c) && !is_blank(c.text[c.pos])) ++c.pos;
    return c.text.substr(start, c.pos - start);
}

// Without a digit it returns false and leaves value alone; the cursor has passed the blanks but
// not a sign. "-12x" gives -12 and stops at the x.
bool read_number(text_cursor& c, int64_t& value) {
    skip_blanks(c);
    size_t p = c.pos;
    bool negative = false;
    if (p < c.text.size() && (c.text[p] == '+' || c.text[p] == '-')) negative = c.text[p++] == '-';
    const size_t digits = p;
    int64_t v = 0;
    for (; p < c.text.size() && c.text[p] >= '0' && c.text[p] <= '9'; ++p)
        if (v < number_hold) v = v * 10 + (c.text[p] - '0');
    if (p == digits) return false;
    c.pos = p;
    value = negative ? -v : v;
    return true;
}

// The line keeps its LF, and one longer than max comes in pieces: with max 4, "abcdef\n" gives
// "abcd", then "ef\n".
bool read_line(text_cursor& c, std::string_view& line, size_t max) {
    if (at_end(c)) return false;
    const size_t start = c.pos;
    while (!at_end(c) && c.pos - start < max)
        if (c.text[c.pos++] == '\n') break;
    line = c.text.substr(start, c.pos - start);
    return true;
}

}  // namespace platform
