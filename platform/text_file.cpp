// platform/text_file.cpp - reading DOS text files through the files service.
#include "platform/text_file.h"

#include <algorithm>

#include "platform/files.h"

namespace platform {

// Loads a text file into memory up to a byte limit, ends it at the DOS end-of-file byte, and hands
// out its lines one at a time. The reader carries the position between next_line calls, and the
// lines are views, so the text must outlive them.
std::optional<std::string> read_text_file(const char* path, int32_t max_bytes) {
    int32_t h = files->open(path, file_access::read_only, file_share::compat);
    if (h < 0) return std::nullopt;
    std::string text;
    constexpr int32_t chunk = 4096;
    uint8_t buf[chunk];
    int64_t pos = 0;
    bool failed = false;
    while (int64_t(text.size()) < max_bytes) {
        // The last read is trimmed to the limit: 5000 bytes are asked for as 4096 and then 904.
        int32_t want = int32_t(std::min<int64_t>(chunk, max_bytes - int64_t(text.size())));
        int32_t got = files->read_at(h, pos, buf, want);
        // Leaves by break so that the file is still closed; the partial text is then dropped.
        if (got < 0) { failed = true; break; }
        if (got == 0) break;
        text.append(reinterpret_cast<const char*>(buf), size_t(got));
        pos += got;
    }
    files->close(h);
    if (failed) return std::nullopt;
    if (size_t z = text.find('\x1a'); z != std::string::npos) text.resize(z);
    return text;
}

bool next_line(line_reader& r, std::string_view& line) {
    if (r.pos >= r.text.size()) return false;
    size_t lf = r.text.find('\n', r.pos);
    size_t end = lf == std::string_view::npos ? r.text.size() : lf;
    size_t stop = end;
    // Only a CR right before the LF goes; a last line without LF keeps its CR. The stop > r.pos
    // test keeps an empty line from looking at the byte before it.
    if (lf != std::string_view::npos && stop > r.pos && r.text[stop - 1] == '\r') --stop;
    line = r.text.substr(r.pos, stop - r.pos);
    // Text ending in LF yields no extra empty line: "a\nb\n" gives two.
    r.pos = lf == std::string_view::npos ? r.text.size() : lf + 1;
    return true;
}

}  // namespace platform
