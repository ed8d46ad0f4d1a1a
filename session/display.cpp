// session/display.cpp - display files, the paging check and the prompts.
#include "session/display.h"

#include <array>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "session/console.h"
#include "session/door_info.h"
#include "session/input.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"
#include "session/time_limits.h"

namespace session {

namespace {

constexpr int16_t ctrl_k = 11;
constexpr int16_t ctrl_x = 24;
constexpr uint8_t ctrl_z = 26;
constexpr int32_t file_buffer_bytes = 4096;
constexpr int series_continuations = 9;
constexpr size_t run_max = 256;  // bytes of a display file sent in one write at most

// The trailer art editors append after a Ctrl-Z: an optional comment block
// ("COMNT" and lines of 64 bytes each), then a 128-byte record starting
// "SAUCE00" that ends the file. The record's own fields (comment count,
// file size) are often stale, so only this shape is trusted.
constexpr std::string_view sauce_id = "SAUCE00";
constexpr std::string_view comment_id = "COMNT";
constexpr int64_t sauce_record_bytes = 128;
constexpr int64_t comment_line_bytes = 64;

// Local keys that act at once when pressed during output: Home, End, PgDn,
// PgUp and F1 to F10.
bool acts_during_output(int16_t code) {
    // Extended keys arrive as 256 plus the scan code: Home, 0x47, is 327. Ctrl-F10, 359, gives
    // 0x67 and is not in the list.
    if (code < 256) return false;
    int16_t scan = int16_t(code - 256);
    return scan == 0x47 || scan == 0x4f || scan == 0x51 || scan == 0x49 ||
           (scan >= 0x3b && scan <= 0x44);
}

// A display file's path on this system: the directory part as given (none:
// the current directory), the name matched in any case.
std::string display_path(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) return platform::dos_path("", path);
    return platform::dos_path(path.substr(0, cut), path.substr(cut + 1));
}

bool missing(std::string_view path) {
    return platform::files->file_missing(display_path(path).c_str());
}

// The display file read through one buffer.
struct file_reader {
    int32_t handle = -1;
    int64_t pos = 0;                      // file offset of buf[0]
    std::array<uint8_t, file_buffer_bytes> buf{};
    int32_t have = 0, next = 0;

    // The next byte, or -1 at the end of the file (or a read failure).
    int16_t get() {
        if (next >= have) {
            pos += have;
            have = platform::files->read_at(handle, pos, buf.data(), file_buffer_bytes);
            next = 0;
            if (have <= 0) {
                have = 0;
                return -1;
            }
        }
        return buf[size_t(next++)];
    }
    void rewind() {
        pos = 0;
        have = next = 0;
    }
    // The file offset of the byte get() returned last.
    int64_t last_offset() const { return pos + next - 1; }
};

bool starts_with(int32_t handle, int64_t at, std::string_view id) {
    std::array<uint8_t, 8> got{};
    static_assert(sauce_id.size() <= 8 && comment_id.size() <= 8);
    if (platform::files->read_at(handle, at, got.data(), int32_t(id.size())) != int32_t(id.size()))
        return false;
    for (size_t i = 0; i < id.size(); ++i)
        if (got[i] != uint8_t(id[i])) return false;
    return true;
}

// Where the file's closing record starts, or -1 when the file does not end
// in one. Looked up once per display, so that a file full of Ctrl-Z bytes
// costs no more than one without.
int64_t trailer_record(int32_t handle) {
    int64_t record = platform::files->size(handle) - sauce_record_bytes;
    return record >= 0 && starts_with(handle, record, sauce_id) ? record : -1;
}

// True when everything from offset from to the end of the file is a
// trailer: an optional comment block and the record that ends the file.
bool trailer_from(int32_t handle, int64_t record, int64_t from) {
    if (record < from) return false;   // also when there is no record
    int64_t comments = record - from;
    if (comments == 0) return true;
    return comments >= int64_t(comment_id.size()) &&
           (comments - int64_t(comment_id.size())) % comment_line_bytes == 0 &&
           starts_with(handle, from, comment_id);
}

}  // namespace

void show_file(std::string_view path) {
    std::string name(path);
    if (door_info.ansi) {
        std::string graphics = name + "G";
        if (!missing(graphics)) name = graphics;
    }
    new_lines(1);
    status_clock();

    std::string real = display_path(name);
    file_reader f;
    f.handle = platform::files->open(real.c_str(), platform::file_access::read_only,
                                     platform::file_share::compat);
    if (f.handle < 0) return;

    state.more_enabled = 1;
    state.display_abort = 0;
    state.nonstop = 0;
    state.line_count = 0;
    set_color(bright_yellow);

    // A line feed without a carriage return before it (files saved with
    // Unix line ends) goes out as CR LF, or the lines would step down the
    // screen. The file goes out a line at a time (at most run_max bytes),
    // each in one write rather than a write a byte: on a USB adapter every
    // write is a transfer of its own. The paging check follows each line
    // feed, as it would a byte at a time.
    int16_t previous = -1;
    std::string run;
    auto flush = [&] {
        if (run.empty()) return;
        door_print(run);
        const bool line_fed = run.back() == '\n';
        run.clear();
        if (line_fed) more_check();
    };
    auto show = [&](int16_t byte) {
        if (byte == '\n' && previous != '\r') run += '\r';
        run += char(byte);
        if (byte == '\n' || run.size() >= run_max) flush();
    };

    const int64_t record = trailer_record(f.handle);
    int16_t b = f.get();
    if (b == ctrl_z && trailer_from(f.handle, record, 1)) {
        b = -1;   // nothing but the trailer
    } else if (b == '{') {
        state.more_enabled = 0;
    } else if (b == '@') {
        state.display_mode = 2;
    } else if (b >= 0) {
        show(b);
        state.display_mode = 1;
    }
    previous = b;
    show_cursor(0);

    while (b >= 0 && !state.display_abort) {
        b = f.get();
        if (b < 0) break;
        if (b == ctrl_z) {
            // The end-of-text mark before an editor's trailer ends the
            // display: the trailer is data about the file, not part of it.
            // Any other Ctrl-Z is left out and the file goes on.
            if (trailer_from(f.handle, record, f.last_offset() + 1)) break;
        } else {
            show(b);
            previous = b;
        }
        if (state.redisplay) {
            f.rewind();
            previous = -1;
            state.redisplay = 0;
        }
        if (state.display_mode == 2) continue;
        if (peek_key() == 0) continue;
        int16_t key = 0;
        if (local_key_waiting()) key = read_key();
        if (!door_info.local_mode && !com_empty()) key = com_getc();
        if (key == ctrl_k || key == ctrl_x) {
            flush();
            state.line_count = 0;
            new_lines(1);
            break;
        }
        // Any other key is dropped.
    }
    flush();

    state.more_enabled = 0;
    show_cursor(1);
    platform::files->close(f.handle);
    state.display_mode = 0;
    state.redisplay = 0;
    new_lines(1);
}

void show_file_series(std::string_view name) {
    for (int n = 0; n <= series_continuations; ++n) {
        std::string candidate(name);
        // Adds a single digit, so series_continuations cannot go above 9.
        if (n > 0) candidate += char('0' + n);
        if (missing(candidate)) return;
        clear_screen();
        show_file(candidate);
        press_any_key();
    }
}

void more_check() {
    session_state& s = state;
    if (s.exiting) return;
    ++s.line_count;
    if (local_key_waiting() && acts_during_output(peek_local_key())) (void)get_key();
    if (s.line_count < door_info.page_length) return;
    s.line_count = 0;
    if (door_info.page_length == 0) s.nonstop = 1;
    if (s.nonstop && peek_key() != 0) {
        int16_t k = get_key();
        if (k == ctrl_k || k == ctrl_x) s.nonstop = 0;
    }
    if (s.nonstop) return;
    door_info.last_activity = platform::clock->now();
    if (!s.more_enabled) return;
    show_cursor(1);
    if (s.display_mode == 2) {
        press_any_key();
    } else {
        door_print(door_info.ansi ? more_prompt_ansi : more_prompt_plain);
        int16_t k = 0;
        for (;;) {
            check_inactivity();
            k = get_key();
            if (k == 13 || k == ' ' || k == 'Y' || k == 'N' || k == 'C' || k == 'R') break;
        }
        if (door_info.ansi) set_color(more_eraser_ansi);
        else erase_back(more_prompt_length);
        set_color(bright_yellow);
        if (k == 'N') {
            new_lines(1);
            s.display_abort = 1;
            s.nonstop = 0;
        } else if (k == 'C') {
            s.nonstop = 1;
        } else if (k == 'R') {
            s.redisplay = 1;
        }
    }
    show_cursor(0);
}

void press_any_key() {
    door_print(door_info.ansi ? any_key_prompt_ansi : any_key_prompt_plain);
    door_info.last_activity = platform::clock->now();
    for (;;) {
        check_inactivity();
        int16_t k = get_key();
        if ((k >= 32 && k <= 126) || k == 13 || k == ctrl_x || k == ctrl_k) break;
    }
    if (door_info.ansi) set_color(any_key_eraser_ansi);
    else erase_back(any_key_prompt_length);
    set_color(bright_yellow);
}

}  // namespace session
