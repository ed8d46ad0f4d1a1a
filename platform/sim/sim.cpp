// platform/sim/sim.cpp - the simulated machine of the tests: a screen
// model, a keyboard queue, a clock that moves only when told or slept on,
// a speaker that records, a files layer over the real one that fails on
// demand, and a process whose exit unwinds. All of it lives in one state
// record that install() replaces with a fresh one.
#include "platform/sim/sim.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <map>

#include "platform/linux/linux.h"
#include "platform/screen_model.h"

namespace sim {

namespace {

// Must equal the number of file_op enumerators, because counts is indexed by their values; a new
// kind without a larger array would write past its end.
constexpr size_t op_kinds = 9;

struct fault {
    file_op op;
    int32_t at;     // the call number (of op's own count) that fails
    int32_t err;    // kill_err: the process ends there
};

constexpr int32_t kill_err = -1;

struct machine_state {
    platform::screen_model screen{};
    bool console_present = true;
    std::string local_out;
    std::deque<int16_t> keys;

    int64_t start = default_start;
    int64_t elapsed = 0;                       // ms since install
    void (*time_hook)(int64_t) = nullptr;
    bool (*input_pending_hook)() = nullptr;       // the serial line's, see on_serial_input
    int64_t (*next_input_ms_hook)() = nullptr;

    std::vector<tone> tones;

    // Indexed by file_op. The slot of file_op::any is the shared count of all the counted kinds.
    std::array<int32_t, op_kinds> counts{};
    std::vector<fault> faults;

    std::map<std::string, std::string> env;
    int32_t shell_runs = 0;
    std::string shell_program;      // what run_shell was last given
    void (*shell_hook)() = nullptr;
    bool shell_fails = false;
    std::string stdout_text;
    std::string stderr_text;
    void (*terminate)(int) = nullptr;
};

machine_state machine;
// Outside the machine record, so that a reset does not lose it.
std::string home_dir;   // the working directory at the first install

// --- clock ---------------------------------------------------------------

void advance_to(int64_t when) {
    // A moment already reached changes nothing and does not run the hook.
    if (when <= machine.elapsed) return;
    machine.elapsed = when;
    // Runs once per move, not once per millisecond: a sleep from 0 to 60000 reports just 60000. A
    // hook waiting for a moment must therefore test for "at or after". The time is stored first,
    // so elapsed_ms() inside the hook agrees with the argument.
    if (machine.time_hook) machine.time_hook(machine.elapsed);
}

bool input_ready() {
    if (machine.console_present && !machine.keys.empty()) return true;
    return machine.input_pending_hook && machine.input_pending_hook();
}

uint32_t ticks() {
    // Multiplies before dividing to keep the fraction until the end: 54 ms is still tick 0, 55 ms
    // is tick 1, and 1000 ms is tick 18.
    return uint32_t(machine.elapsed * 182065 / 10'000'000);
}

// Whole seconds, rounded down: 1999 ms after the start adds 1.
int64_t now() { return machine.start + machine.elapsed / 1000; }

// Local time is UTC here, so that a test reads the same clock on every
// machine whatever its time zone.
platform::local_time local(int64_t t) {
    time_t tt = time_t(t);
    tm parts{};
    gmtime_r(&tt, &parts);
    return platform::posix::from_tm(parts);
}

void sleep_ms(int32_t ms, bool wake_on_input) {
    if (ms <= 0) return;
    if (wake_on_input && input_ready()) return;
    int64_t target = machine.elapsed + ms;
    if (wake_on_input && machine.next_input_ms_hook) {
        int64_t next = machine.next_input_ms_hook();
        if (next >= 0 && next < target) target = std::max(next, machine.elapsed);
    }
    advance_to(target);
}

const platform::clock_ops clock_service = {ticks, now, local, sleep_ms};

// --- console ---------------------------------------------------------------

bool present() { return machine.console_present; }

void open_console(int16_t window_bottom) {
    if (!machine.console_present) return;
    platform::screen_set_region(machine.screen, 0, window_bottom);
}

// Gives the whole screen back to scrolling; exit_process relies on this too.
void close_console() {
    if (!machine.console_present) return;
    platform::screen_set_region(machine.screen, 0, platform::screen_rows - 1);
}

// Keeps the raw bytes for local_output() and also feeds the screen model, so a test can check
// either the stream or the resulting picture. Without a console both stay untouched.
void write(std::string_view bytes) {
    if (!machine.console_present) return;
    machine.local_out.append(bytes);
    platform::screen_write(machine.screen, bytes);
}

void get_cursor(int16_t& row, int16_t& col) {
    row = machine.screen.row;
    col = machine.screen.col;
}

void set_cursor(int16_t row, int16_t col) {
    if (!machine.console_present) return;
    platform::screen_set_cursor(machine.screen, row, col);
}

void scroll_up(platform::screen_rect r, int16_t lines, uint8_t attr) {
    if (!machine.console_present) return;
    platform::screen_scroll_up(machine.screen, r, lines, attr);
}

void show_cursor(bool on) {
    if (!machine.console_present) return;
    machine.screen.cursor_on = on;
}

void put_keep_attr(uint8_t ch) {
    if (!machine.console_present) return;
    machine.local_out.push_back(char(ch));
    platform::screen_put_keep_attr(machine.screen, ch);
}

bool key_waiting() { return machine.console_present && !machine.keys.empty(); }

// Does not block: returns 0 when no key can be read. Keys pressed while the console is absent stay
// queued and become readable once it is present again.
int16_t read_key() {
    if (!key_waiting()) return 0;
    int16_t k = machine.keys.front();
    machine.keys.pop_front();
    return k;
}

const platform::console_ops console_service = {
    present, open_console, close_console, write,       get_cursor, set_cursor,
    scroll_up, show_cursor, put_keep_attr, key_waiting, read_key,
};

// --- speaker ---------------------------------------------------------------

// A tone takes its time, as on the real speaker.
void play_tone(uint16_t hz, uint16_t length_ticks) {
    // Recorded before time moves, so a time hook run by this tone already finds it in tones().
    machine.tones.push_back({hz, length_ticks});
    // The reverse of the sum in ticks(), rounded down: 18 ticks take 988 ms. The 64-bit cast is
    // needed because a long tone times 10'000'000 does not fit in 32 bits.
    advance_to(machine.elapsed + int64_t(length_ticks) * 10'000'000 / 182065);
}

const platform::speaker_ops speaker_service = {play_tone};

// --- files -----------------------------------------------------------------

const platform::file_ops& real = platform::posix::file_service;

// Counts a call of op; the errno of a fault due now, else 0.
int32_t count_call(file_op op) {
    int32_t own = ++machine.counts[size_t(op)];
    int32_t all = ++machine.counts[size_t(file_op::any)];
    for (auto it = machine.faults.begin(); it != machine.faults.end(); ++it) {
        if ((it->op == op && it->at == own) || (it->op == file_op::any && it->at == all)) {
            int32_t err = it->err;
            if (err == kill_err) ::_exit(killed_status);
            machine.faults.erase(it);
            return err;
        }
    }
    return 0;
}

int32_t f_open(const char* path, platform::file_access a, platform::file_share s) {
    if (int32_t err = count_call(file_op::open)) return -err;
    return real.open(path, a, s);
}
int32_t f_create(const char* path, platform::file_share s) {
    if (int32_t err = count_call(file_op::create)) return -err;
    return real.create(path, s);
}
int32_t f_close(int32_t h) {
    if (int32_t err = count_call(file_op::close)) {
        real.close(h);   // the descriptor is gone all the same, as on Linux
        return -err;
    }
    return real.close(h);
}
int32_t f_read(int32_t h, int64_t pos, uint8_t* buf, int32_t len) {
    if (int32_t err = count_call(file_op::read)) return -err;
    return real.read_at(h, pos, buf, len);
}
int32_t f_write(int32_t h, int64_t pos, const uint8_t* buf, int32_t len) {
    if (int32_t err = count_call(file_op::write)) return -err;
    return real.write_at(h, pos, buf, len);
}
int64_t f_size(int32_t h) { return real.size(h); }
int32_t f_lock(int32_t h, int64_t off, int64_t len) {
    if (int32_t err = count_call(file_op::lock)) return -err;
    return real.lock(h, off, len);
}
int32_t f_unlock(int32_t h, int64_t off, int64_t len) {
    if (int32_t err = count_call(file_op::unlock)) return -err;
    return real.unlock(h, off, len);
}
int32_t f_sync(int32_t h) {
    if (int32_t err = count_call(file_op::sync)) return -err;
    return real.sync(h);
}
// One after the other, each counted and open to faults as a sync of its
// own; the first failure in the order given is the result.
int32_t f_sync_many(const int32_t* handles, int32_t count) {
    int32_t result = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t r = platform::files->sync(handles[i]);
        if (r != 0 && result == 0) result = r;
    }
    return result;
}
// No real pause: a test's thousands of lock attempts take no time.
void f_lock_pause() {}
bool f_missing(const char* path) { return real.file_missing(path); }
int32_t f_remove(const char* path) { return real.remove(path); }
int32_t f_rename(const char* from, const char* to) { return real.rename(from, to); }
int32_t f_rename_new(const char* from, const char* to) { return real.rename_new(from, to); }

// Counted as an open: it is one for every file that already exists.
int32_t f_open_or_create(const char* path, platform::file_share s) {
    if (int32_t err = count_call(file_op::open)) return -err;
    return real.open_or_create(path, s);
}

// Counted as a create, so that a fault set on the nth create reaches it.
int32_t f_create_new(const char* path, platform::file_share s) {
    if (int32_t err = count_call(file_op::create)) return -err;
    return real.create_new(path, s);
}

// The mappings are the real ones; a copy out of one is counted as a read
// and fails when a read fault is due, as a read of a file cut short does.
const uint8_t* f_map(int32_t h, const uint8_t* old, int64_t old_length, int64_t length) {
    return real.map(h, old, old_length, length);
}
void f_unmap(const uint8_t* base, int64_t length) { real.unmap(base, length); }
bool f_copy_mapped(uint8_t* to, const uint8_t* from, int32_t len) {
    if (count_call(file_op::read)) return false;
    return real.copy_mapped(to, from, len);
}

// The real flock: processes of a test share files as on Linux.
int32_t f_hold_transfer(int32_t h, bool exclusive) { return real.hold_transfer(h, exclusive); }
int32_t f_release_transfer(int32_t h) { return real.release_transfer(h); }

const platform::file_ops file_service = {
    f_open,        f_create,        f_close,
    f_read,        f_write,         f_size,
    f_lock,        f_unlock,        f_sync,
    f_lock_pause,  f_missing,       f_remove,
    f_rename,      f_sync_many,     f_open_or_create,
    f_create_new,  f_map,           f_unmap,
    f_copy_mapped, f_hold_transfer, f_release_transfer,
    f_rename_new,
};

// --- process -----------------------------------------------------------------

const char* env(const char* name) {
    auto it = machine.env.find(name);
    return it == machine.env.end() ? nullptr : it->second.c_str();
}

std::string current_dir() {
    std::string buf(4096, '\0');
    if (!::getcwd(buf.data(), buf.size())) return std::string();
    // Cuts the buffer at the terminating null, so the string's size is the path's length.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

// Moves the real test process, which is why install() goes back to home_dir.
int32_t change_dir(const char* path) { return ::chdir(path) == 0 ? 0 : -errno; }

void write_stdout(std::string_view bytes) { machine.stdout_text.append(bytes); }

int32_t run_shell(const char* program) {
    if (machine.shell_fails || !program) return -1;
    machine.shell_program = program;
    ++machine.shell_runs;
    if (machine.shell_hook) machine.shell_hook();
    return 0;
}

void install_signals(void (*on_terminate)(int)) { machine.terminate = on_terminate; }

// Leaves by exception, so destructors run on the way up and the test can catch exit_called with
// the status. A noexcept function in between would end the test process instead.
[[noreturn]] void exit_process(int32_t status) {
    close_console();
    throw exit_called{status};
}

bool input_is_socket() { return false; }

void write_stderr(std::string_view bytes) { machine.stderr_text.append(bytes); }

// A processor of today's kind.
int64_t cache_bytes() { return int64_t(32) << 20; }

const platform::process_ops process_service = {
    // clang-format off
    env, current_dir, change_dir, write_stdout, run_shell, install_signals, exit_process,
    input_is_socket, write_stderr, cache_bytes,
    // clang-format on
};

}  // namespace

void install(int64_t start_calendar_seconds) {
    if (home_dir.empty()) home_dir = current_dir();
    else if (::chdir(home_dir.c_str()) != 0) { /* the test moved it away; stay */ }
    machine = machine_state{};
    machine.start = start_calendar_seconds;
    platform::console = &console_service;
    platform::clock = &clock_service;
    platform::speaker = &speaker_service;
    platform::files = &file_service;
    platform::process = &process_service;
    platform::serial = &platform::posix::no_serial_device;
}

// --- the screen model ----------------------------------------------------------

void set_console_present(bool p) { machine.console_present = p; }

std::string row_text(int16_t row) {
    std::string text;
    // A row off the screen gives an empty string instead of 80 characters.
    if (row < 0 || row >= platform::screen_rows) return text;
    for (int16_t c = 0; c < platform::screen_cols; ++c)
        text.push_back(char(platform::screen_at(machine.screen, row, c).ch));
    return text;
}

uint8_t attr_at(int16_t row, int16_t col) { return platform::screen_at(machine.screen, row, col).attr; }
uint8_t char_at(int16_t row, int16_t col) { return platform::screen_at(machine.screen, row, col).ch; }
void cursor(int16_t& row, int16_t& col) { get_cursor(row, col); }
bool cursor_visible() { return machine.screen.cursor_on; }
bool blink_at(int16_t row, int16_t col) { return (attr_at(row, col) & 0x80) != 0; }
const std::string& local_output() { return machine.local_out; }
void clear_local_output() { machine.local_out.clear(); }
int32_t bells() { return machine.screen.bells; }

// --- the keyboard --------------------------------------------------------------

void press(int16_t code) { machine.keys.push_back(code); }
void type(std::string_view text) {
    // Through uint8_t, so byte 0x82 becomes key 130 and not a negative code where char is signed.
    for (char c : text) machine.keys.push_back(int16_t(uint8_t(c)));
}
size_t keys_waiting() { return machine.keys.size(); }

// --- the clock -----------------------------------------------------------------

void advance_ms(int64_t ms) { advance_to(machine.elapsed + std::max<int64_t>(ms, 0)); }
void advance_seconds(int64_t s) { advance_ms(s * 1000); }
int64_t elapsed_ms() { return machine.elapsed; }
void on_time(void (*hook)(int64_t)) { machine.time_hook = hook; }

void on_serial_input(bool (*pending)(), int64_t (*next_ms)()) {
    machine.input_pending_hook = pending;
    machine.next_input_ms_hook = next_ms;
}

// --- the speaker ---------------------------------------------------------------

const std::vector<tone>& tones() { return machine.tones; }

// --- files ---------------------------------------------------------------------

void fail_nth(file_op op, int32_t nth, int32_t err) {
    machine.faults.push_back({op, machine.counts[size_t(op)] + nth, err});
}
void kill_at_nth(file_op op, int32_t nth) {
    machine.faults.push_back({op, machine.counts[size_t(op)] + nth, kill_err});
}
void clear_faults() { machine.faults.clear(); }
int32_t calls(file_op op) { return machine.counts[size_t(op)]; }

// --- the process ---------------------------------------------------------------

void set_env(const char* name, const char* value) {
    if (value)
        machine.env[name] = value;
    else
        machine.env.erase(name);
}
int32_t shell_runs() { return machine.shell_runs; }
const std::string& shell_program() { return machine.shell_program; }
void on_shell(void (*hook)()) { machine.shell_hook = hook; }
const std::string& stdout_text() { return machine.stdout_text; }
const std::string& stderr_text() { return machine.stderr_text; }
void set_shell_fails(bool fails) { machine.shell_fails = fails; }
void send_signal(int signal) {
    if (machine.terminate) machine.terminate(signal);
}

}  // namespace sim
