// session/state.h - the run-wide state of the door session's screen, input,
// paging, time-limit and sysop-console code, and the hook the door installs
// for a lost carrier: one plain struct, one instance (session::state), with
// default values that are those of a fresh run. The serial driver keeps its
// own state in session/serial; door_info holds the caller's data. reset()
// puts all three back as a fresh run finds them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace session {

constexpr int16_t window_bottom_row = 22;   // rows 0-22 scroll; 23-24 are the status rows
constexpr int16_t status_row = 23;
constexpr uint8_t window_attr = 0x07;       // blank cells of the window: light grey on black
constexpr uint8_t status_attr = 0x70;       // status rows: black on light grey
constexpr uint8_t chat_wrap_col = 76;
constexpr size_t pending_word_max = 89;

struct session_state {
    // Screen (terminal.cpp).
    uint8_t status_busy = 0;     // set while the status rows are drawn: the hook lets it through
    uint8_t hook_active = 0;     // nonzero while the hook itself scrolls the window
    bool hook_installed = false; // the local screen has been taken over (open_session)
    bool exiting = false;        // exit_door is under way: no more page stops

    // Chat word wrap (wrap_put_char).
    uint8_t wrap_col = 0;        // 0: no wrapping; chat sets 76
    int8_t column = 0;           // characters on the current chat line
    std::array<char, pending_word_max + 1> pending_word{};   // word typed since the last blank
    uint8_t pending_len = 0;
    bool collecting = false;

    // Input (input.cpp): a local key taken from the keyboard by peek_key
    // and not yet handed out; 0 none.
    int16_t held_key = 0;

    // Paging (display.cpp).
    int16_t line_count = 0;      // line ends since the last page stop
    uint8_t more_enabled = 0;    // page stops may prompt (only inside show_file)
    uint8_t display_mode = 0;    // 0 none or "{", 1 ordinary file, 2 "@" file
    uint8_t display_abort = 0;   // N answered: the display ends at the next byte
    uint8_t nonstop = 0;         // C answered or page length 0: no prompts
    uint8_t redisplay = 0;       // R answered: show_file starts the file again

    // Set once a call-back has ended without a connection: nobody is on the
    // line but the modem's command interpreter, so the screens' text shows
    // on the local screen only (terminal.cpp).
    bool no_caller = false;
    // Set while a call the door dialled itself is up and is not the BBS's
    // to keep: exit_door hangs it up (exit.cpp).
    bool hang_up_at_exit = false;

    // Time limits (time_limits.cpp). Times are calendar seconds.
    int16_t time_left = 0;       // minutes, from the last check
    int16_t warned = 0;          // 0 not armed, 1 armed, 2 the 5-minute warning shown
    int64_t chat_start = 0;
    int64_t chat_end = 0;

    // Sysop console (console.cpp).
    std::array<char, 6> clock_text{};   // "HH:MM"
    uint8_t clock_shown = 0;     // layout 0, which carries the clock, is up
    int16_t status_layout = 0;   // 0, 2 or 4: what the status rows show
    int64_t notice_until = 0;    // a notice covers the status rows until then; 0 none
    int64_t last_clock_update = 0;
    int16_t clock_primed = 0;
    uint8_t chat_active = 0;

    // The door's lost_carrier, set at start-up. The serial driver calls it
    // when it finds the carrier gone (or a send cannot get through); if it
    // returns, the operation goes on. While null, the carrier check counts
    // as passed.
    void (*lost_carrier_handler)() = nullptr;
};

extern session_state state;

// The whole session as a fresh run finds it: state, door_info (with its
// TRUXDOS.DAT record) and the serial driver's state. It closes nothing: a
// port still open is to be closed (com_close) before.
void reset();

}  // namespace session
