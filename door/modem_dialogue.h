// door/modem_dialogue.h - talking to the modem on the door's line in its
// command mode, and proving that it is there: on hook and taking commands,
// not on line with somebody who could answer in its place.
//
// A modem answers a command within milliseconds; a person reading the
// command on a screen and typing an answer cannot. So every answer the
// door relies on must come within modem_answer_ticks of the command, and
// only what arrives after the command was sent is read: whatever was
// received before it is discarded first.
//
// Answers are read as lines (ended by CR or LF). A line is a result when it
// is a result word, in any case, or its numeric form:
//   0 OK   1 CONNECT   2 RING   3 NO CARRIER   4 ERROR   6 NO DIALTONE
//   7 BUSY   8 NO ANSWER   5, 9 and 10-39 CONNECT at a speed
// "CONNECT" may carry a speed and protocol ("CONNECT 33600/ARQ/V34/LAPM").
// Every other line (the modem's echo of the command with E1, "RINGING",
// "CARRIER 28800", "PROTOCOL: LAPM", text typed by a caller) is passed
// over, so E0 and E1 are both handled. RING is no final result: it only
// tells that a call is coming in (ring_seen), which counts as the ring
// indicator on a line without one.
//
// The proof of a hang-up, hang_up_modem():
//   - a line with modem status lines: DTR drops for about four seconds and
//     carrier must fall in that time; then ATH0 must be answered OK. When
//     carrier stays (a modem set to ignore DTR, or one whose carrier detect
//     is always on) the door sends the escape and ATH0, and ATH0 must be
//     answered OK (OK or NO CARRIER after an escape).
//   - a line without them (a pseudo-terminal): the escape ("+++" between
//     two guard times of silence) must be answered OK, and ATH0 by OK or
//     NO CARRIER.
// check_command_mode() then asks a plain AT and requires OK; the dial-back
// asks it before each dial.
//
// Every wait sleeps a tick at a time (session::wait_ticks).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace door {

// How long the door waits for a command's answer, in timer ticks (about a
// second: a modem answers at once, even over a slow bridge).
constexpr int16_t modem_answer_ticks = 18;
// How long carrier may take to fall once DTR has dropped, in ticks (the
// four seconds the line stays down).
constexpr int16_t carrier_fall_ticks = 72;

enum class modem_result : uint8_t {
    none,  // no result line (yet)
    ok,
    connect,
    ring,
    no_carrier,
    error,
    no_dialtone,
    busy,
    no_answer,
    voice,
    other_failure,  // DELAYED, BLACKLISTED and the like: the call is not made
};

// The result a received line stands for; none for any other line.
modem_result classify_line(std::string_view line);
// The result's word, as a modem in words reports it ("NO CARRIER"; the
// first of the words for a refusal); empty for none.
std::string_view result_text(modem_result r);
// True for a result that ends a command or a dial (all but none and ring).
bool is_final(modem_result r);

// What a wait for the modem brought: its final result (none when nothing
// final came in time) and that line as received.
struct modem_reply {
    modem_result result = modem_result::none;
    std::string line;
    int32_t ticks = 0;  // ticks waited for it
};

// One step of the dialogue as a trace records it: a command sent ('>'), a
// line received ('<', every line, results or not) or what the modem lines
// did ('-'), at a tick of platform::clock.
struct dialogue_event {
    uint32_t tick = 0;
    char kind = '-';
    std::string text;
};

// The dialogue's state: the received line being collected, whether a
// RING line came since ring_seen was last cleared, and where the steps are
// recorded for the sysop's modem test (nullptr: nowhere).
struct dialogue_state {
    std::string partial;
    bool ring_seen = false;
    std::vector<dialogue_event>* trace = nullptr;
};
extern dialogue_state dialogue;
void reset_dialogue();

// Discards every byte received so far (and the line being collected),
// noting a RING line among them (ring_seen).
void discard_received();
// Reads received lines for up to ticks timer ticks, returning at the first
// final result. ticks 0 reads only what has already arrived.
modem_reply await_result(int32_t ticks);
// Discards what was received, sends command with a CR, and waits up to
// ticks for its final result.
modem_reply modem_command(std::string_view command, int32_t ticks = modem_answer_ticks);

// Why a modem could not be shown to be on hook and taking commands.
enum class hang_up_fault : uint8_t {
    none,
    carrier_stays,       // carrier did not fall with DTR, and the escape's ATH0 got no OK
    escape_unanswered,   // no OK to the escape (a line without modem status lines)
    hang_up_unanswered,  // no OK (or NO CARRIER) to ATH0
    command_unanswered,  // no OK to a plain AT or to a setup command
};

// Brings the modem from the caller's call back to command mode on hook,
// proving each step as described above. The door's own carrier drop is
// expected (door::state.carrier_loss_expected) while it runs.
hang_up_fault hang_up_modem();
// The escape and ATH0: guard time of silence, "+++", the modem's OK after
// its guard time, then ATH0 answered OK or NO CARRIER. escape_ok_required
// false lets a modem already in command mode (which takes "+++" as part of
// a command line) pass on the answer to ATH0 alone.
hang_up_fault escape_and_hang_up(bool escape_ok_required);
// A plain AT answered OK in time: the modem is in command mode.
hang_up_fault check_command_mode();
// For the sysop's screen: what the modem failed to do and what to set.
std::string hang_up_advice(hang_up_fault fault);

}  // namespace door
