// Tests of the serial driver over the simulated line and modem: the ring,
// the speed table, local mode, DTR, the send time limit, the tick waits,
// and the modem model the dial-back tests stand on.
#include "session/serial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/modem.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "session/exit.h"
#include "session/state.h"

namespace {

int handler_calls = 0;
// Returns to the driver, so a test can see what a send or receive does after the loss has been
// reported; end_quietly below is the handler that does not come back.
void count_loss() { ++handler_calls; }

struct serial_driver : ::testing::Test {
    // Several tests call this again for each row of their table, so it has to bring the simulator,
    // the session and the counter back to the start by itself. The door_info values are set after
    // session::reset, and a row's own values must in turn be set after this call.
    void SetUp() override {
        sim::install();
        sim::install_modem();
        session::reset();
        session::door_info.com_port = 0;
        session::door_info.port_speed = 2400;
        handler_calls = 0;
        session::state.lost_carrier_handler = count_loss;
    }
    void TearDown() override {
        session::com_close();
        session::state.lost_carrier_handler = nullptr;
    }
    // A failed ASSERT leaves just this function, not the test that called it, so after a failed
    // open the test runs on and its later checks fail as well.
    static void open_port() { ASSERT_EQ(session::com_open(session::rx_ring_size, 0, 0), 0); }
    // Everything in the ring, in order.
    static std::string take_all() {
        std::string got;
        // The 16-bit result keeps every byte value apart from the -1 of an empty ring, and testing
        // for >= 0 lets a 0 byte through as data.
        for (int16_t c; (c = session::com_getc()) >= 0;) got.push_back(char(c));
        return got;
    }
};

// Byte i is i * 7 mod 251. As 7 and 251 have no common factor, 251 bytes pass before the sequence
// repeats, so a lost, doubled or shifted byte shows up in a comparison. With from, a later piece
// carries on the same sequence: pattern(400, 1700) follows directly on pattern(700, 1000).
std::string pattern(size_t n, size_t from = 0) {
    std::string s;
    for (size_t i = from; i < from + n; ++i) s.push_back(char(i * 7 % 251));
    return s;
}

TEST_F(serial_driver, overflow_keeps_the_newest_1199_bytes) {
    open_port();
    sim::line_receives(pattern(1300));
    // Of 1300 bytes the oldest 1300 - 1199 = 101 are gone, so the expected text starts at index
    // 101.
    EXPECT_EQ(take_all(), pattern(1199, 101));
}

TEST_F(serial_driver, ring_wraps_without_losing_or_repeating_bytes) {
    open_port();
    sim::line_receives(pattern(1000));
    EXPECT_EQ(take_all(), pattern(1000));
    // Now the positions sit near the end: the next bytes wrap around.
    sim::line_receives(pattern(700, 1000));
    std::string got;
    // Taking 300 of the 700 leaves 400, and 400 more make 800, which is below the 1199 the ring
    // can hold. Nothing may be dropped here, so all 1100 bytes from index 1000 on must come out in
    // order.
    for (int i = 0; i < 300; ++i) got.push_back(char(session::com_getc()));
    sim::line_receives(pattern(400, 1700));
    got += take_all();
    EXPECT_EQ(got, pattern(1100, 1000));
}

TEST_F(serial_driver, empty_ring_and_carrier_check_on_receive) {
    open_port();
    // A copy of the whole driver state, taken before the reads, to show that reading an empty ring
    // moves neither position.
    session::serial_state before = session::com;
    EXPECT_EQ(session::com_getc(), -1);
    EXPECT_EQ(session::com.rx_head, before.rx_head);
    EXPECT_EQ(session::com.rx_tail, before.rx_tail);
    EXPECT_EQ(handler_calls, 0);

    sim::modem_drop_carrier();
    EXPECT_EQ(session::com_getc(), -1);
    // The carrier is checked on each com_getc, even with nothing in the ring, and the handler is
    // called once per read, not once per loss: the next read raises the count to 2.
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(session::com.rx_tail, before.rx_tail);

    // The handler returned (the door expected the loss): bytes still come.
    sim::line_receives("k");
    EXPECT_EQ(session::com_getc(), 'k');
    EXPECT_EQ(handler_calls, 2);

    // Without a handler the check counts as passed.
    session::state.lost_carrier_handler = nullptr;
    EXPECT_EQ(session::com_getc(), -1);
}

TEST_F(serial_driver, peek_empty_and_flush) {
    open_port();
    EXPECT_EQ(session::com_empty(), 1);
    EXPECT_EQ(session::com_peek(), 0);
    sim::line_receives("AB");
    EXPECT_EQ(session::com_empty(), 0);
    EXPECT_EQ(session::com_peek(), 'A');
    EXPECT_EQ(session::com_peek(), 'A');
    EXPECT_EQ(session::com_getc(), 'A');
    EXPECT_EQ(session::com_peek(), 'B');
    sim::line_receives("CD");
    session::com_flush();
    EXPECT_EQ(session::com_empty(), 1);
    EXPECT_EQ(session::com_getc(), -1);
    // A flush does more than make the positions equal: it puts them back to the start of the ring.
    EXPECT_EQ(session::com.rx_head, session::com.rx_start);
}

// The speed is 32 bits wide on purpose of the last row: 65536 + 2400 is 67936, whose low 16 bits
// alone would read as 2400 and be accepted.
struct speed_case { uint32_t speed; int16_t want; };
constexpr speed_case speed_cases[] = {
    {300, 0},   {1200, 0},  {2400, 0},  {4800, 0},   {9600, 0},   {19200, 0},   {38400, 0},
    {57600, 0}, {115200, 0}, {230400, 0},
    {14400, 2}, {28800, 2}, {76800, 2}, {0, 2},
    {65536 + 2400, 2},                                    // no 16-bit wrap to 2400
};

TEST_F(serial_driver, speed_table_programs_listed_speeds_only) {
    for (const speed_case& c : speed_cases) {
        // Starts the count of line_set_calls afresh for each speed. It also puts port_speed back
        // to 2400, so the row's speed must be stored after it.
        SetUp();
        session::door_info.port_speed = c.speed;
        open_port();
        EXPECT_EQ(session::com_set_line(0, 8), c.want) << c.speed;
        // A refused speed must leave no trace: com.speed and the line's speed stay 0, and the
        // device is not called at all.
        int32_t programmed = c.want == 0 ? int32_t(c.speed) : 0;
        EXPECT_EQ(session::com.speed, programmed) << c.speed;
        EXPECT_EQ(sim::line_speed(), programmed) << c.speed;
        EXPECT_EQ(sim::line_set_calls(), c.want == 0 ? 1 : 0) << c.speed;
        session::com_close();
    }
}

TEST_F(serial_driver, set_line_refuses_bad_arguments_and_a_closed_port) {
    session::door_info.port_speed = 19200;
    // The two refusals differ: 1 means there is no open port, 2 means an argument or speed that is
    // not accepted. Of the values tried, 0 and 1 pass as first argument and 7 and 8 as second.
    EXPECT_EQ(session::com_set_line(0, 8), 1);         // not open
    open_port();
    EXPECT_EQ(session::com_set_line(2, 8), 2);
    EXPECT_EQ(session::com_set_line(0, 9), 2);
    EXPECT_EQ(session::com_set_line(0, 4), 2);
    EXPECT_EQ(sim::line_set_calls(), 0);
    EXPECT_EQ(session::com_set_line(1, 7), 0);
}

TEST_F(serial_driver, open_fails_for_ports_the_device_layer_lacks) {
    struct open_case { int16_t port; int16_t irq; bool fail_device; };
    constexpr open_case cases[] = {
        {1, 0, false},      // no device on COM2
        {2, 0, false},      // COM3 without an IRQ
        {2, 4, false},      // COM3 with one: still no device
        {4, 0, false},      // outside the table
        {-1, 0, false},
        {0, 0, true},       // the device refuses
    };
    for (const open_case& c : cases) {
        SetUp();
        session::door_info.com_port = c.port;
        sim::fail_line_open(c.fail_device);
        // The port number counts from 0, so 1 is COM2. Whatever the reason for the failure, the
        // result is 1, the port stays marked closed, and a later com_getc gives -1 instead of
        // touching a device.
        EXPECT_EQ(session::com_open(session::rx_ring_size, c.irq, 0), 1) << c.port;
        EXPECT_EQ(session::com.port_open, 0);
        EXPECT_EQ(session::com_getc(), -1);
        EXPECT_EQ(sim::line_opens(), 0);
    }
}

TEST_F(serial_driver, local_mode_touches_nothing) {
    session::door_info.local_mode = 1;
    // The carrier is dropped before anything else, so a single carrier check by any of the calls
    // below would show up in handler_calls.
    sim::modem_drop_carrier();
    EXPECT_EQ(session::com_open(session::rx_ring_size, 0, 0), 1);
    sim::line_receives("x");
    session::send_char('a');
    session::send_string("hello");
    EXPECT_EQ(session::com_getc(), -1);
    EXPECT_EQ(session::com_empty(), 1);
    EXPECT_EQ(session::com_peek(), 0);
    EXPECT_EQ(session::carrier_detect(), 0);
    EXPECT_EQ(session::ring_detect(), 0);
    EXPECT_EQ(session::com_set_line(0, 8), 1);
    session::set_dtr(0);
    session::com_close();
    EXPECT_EQ(handler_calls, 0);
    EXPECT_EQ(sim::line_opens(), 0);
    EXPECT_TRUE(sim::line_sent().empty());
    EXPECT_TRUE(sim::line_dtr());
    // The x is still waiting in the line, which shows that no call has read from it.
    EXPECT_EQ(sim::line_pending(), 1u);
}

TEST_F(serial_driver, sends_reach_the_line_after_a_carrier_check) {
    open_port();
    session::send_char('a');
    session::send_string("bcd");
    EXPECT_EQ(sim::line_sent(), "abcd");
    EXPECT_EQ(sim::sent_since_connect(), "abcd");
    EXPECT_EQ(handler_calls, 0);

    sim::modem_drop_carrier();
    session::send_string("ef");                        // one check for the whole text
    EXPECT_EQ(handler_calls, 1);
    session::send_char('g');
    EXPECT_EQ(handler_calls, 2);
    EXPECT_EQ(sim::line_sent(), "abcdefg");            // the handler returned: the bytes go on
}

TEST_F(serial_driver, a_text_goes_to_the_device_in_one_write) {
    open_port();
    const std::string screen = pattern(1640);
    int32_t before = sim::line_writes();
    session::send_string(screen);
    // The writes are counted as a difference, so that any made while the port was opened do not
    // matter.
    EXPECT_EQ(sim::line_writes() - before, 1);
    EXPECT_EQ(sim::line_sent(), screen);
}

TEST_F(serial_driver, dtr_stays_as_the_door_left_it_after_close) {
    open_port();
    EXPECT_TRUE(sim::line_dtr());
    EXPECT_TRUE(sim::line_rts());
    // Closing the port must leave DTR up, since the modem hangs up when it falls. The second half
    // shows the other side: a DTR dropped through set_dtr takes the call down and stays low after
    // the close.
    session::com_close();
    EXPECT_FALSE(sim::line_open());
    EXPECT_TRUE(sim::line_dtr());
    EXPECT_TRUE(sim::modem_online());

    open_port();
    session::set_dtr(0);
    EXPECT_FALSE(sim::line_dtr());
    EXPECT_FALSE(sim::modem_online());
    EXPECT_EQ(session::carrier_detect(), 0);
    session::com_close();
    EXPECT_FALSE(sim::line_dtr());
    EXPECT_EQ(sim::line_closes(), 2);
}

TEST_F(serial_driver, set_dtr_and_wait_ticks_sleep_the_ticks_asked_for) {
    open_port();
    struct wait_case { int16_t n; bool dtr; };
    // In the first row the 9 is the wait inside set_dtr itself. Dropping and raising make two such
    // waits, so 18 ticks are expected; the other rows call wait_ticks once.
    constexpr wait_case cases[] = {{9, true}, {1, false}, {18, false}, {36, false}, {90, false}};
    for (const wait_case& c : cases) {
        uint32_t start = platform::clock->ticks();
        int64_t start_ms = sim::elapsed_ms();
        if (c.dtr) {
            session::set_dtr(0);
            session::set_dtr(1);
        } else {
            EXPECT_EQ(session::wait_ticks(c.n), 0);
        }
        int32_t waits = c.dtr ? 2 : 1;
        uint32_t moved = platform::clock->ticks() - start;
        EXPECT_GE(moved, uint32_t(c.n * waits)) << c.n;
        // One tick more is allowed, because a wait can begin in the middle of a tick.
        EXPECT_LE(moved, uint32_t(c.n * waits + 1)) << c.n;
        // Nothing is counted twice: the time slept matches the ticks.
        EXPECT_NEAR(double(sim::elapsed_ms() - start_ms), c.n * waits * 1000 / 18.2065, 60.0) << c.n;
    }
    EXPECT_EQ(session::wait_ticks(0), 0);
}

TEST_F(serial_driver, cts_held_low_gives_up_after_the_limit_as_a_lost_line) {
    open_port();
    sim::modem_hold_cts(true);
    int64_t start = sim::elapsed_ms();
    session::send_char('x');
    EXPECT_EQ(handler_calls, 1);
    // The lower bound shows that the byte was given the full time before the line was reported
    // lost; the upper one leaves 100 ms of slack.
    EXPECT_GE(sim::elapsed_ms() - start, session::send_timeout_ms);
    EXPECT_LE(sim::elapsed_ms() - start, session::send_timeout_ms + 100);

    // A text gives up at its first stuck byte, not once per byte.
    start = sim::elapsed_ms();
    session::send_string("hello");
    EXPECT_EQ(handler_calls, 2);
    EXPECT_LE(sim::elapsed_ms() - start, session::send_timeout_ms + 100);
    EXPECT_TRUE(sim::line_sent().empty());

    // CTS coming back in time lets the byte through.
    sim::modem_hold_cts(false);
    session::send_string("ok");
    EXPECT_EQ(sim::line_sent(), "ok");
    EXPECT_EQ(handler_calls, 2);
}

// Under the simulator exit_door ends in a thrown sim::exit_called, so the send that called this
// handler does not go on.
void end_quietly() { session::exit_door(session::quiet_exit); }

TEST_F(serial_driver, a_stuck_send_ends_the_run_quietly_with_the_call_up) {
    open_port();
    session::state.lost_carrier_handler = end_quietly;
    sim::modem_hold_cts(true);
    // Starts at -1, so a send that simply returned would fail the check for 157.
    int32_t status = -1;
    try {
        session::send_string("hello");
    } catch (const sim::exit_called& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 157);
    EXPECT_EQ(session::com.port_open, 0);
    EXPECT_FALSE(sim::line_open());
    EXPECT_TRUE(sim::line_dtr());
    EXPECT_TRUE(sim::line_sent().empty());
}

TEST_F(serial_driver, play_tone_reaches_the_speaker) {
    session::play_tone(1000, 3);
    session::play_tone(500, 3);
    ASSERT_EQ(sim::tones().size(), 2u);
    EXPECT_EQ(sim::tones()[0].hz, 1000);
    EXPECT_EQ(sim::tones()[1].hz, 500);
    EXPECT_EQ(sim::tones()[1].ticks, 3);
}

// --- the modem model, driven as the dial-back drives it ----------------------

// Drops the caller, sends the on/off-hook commands and dials; then polls
// once a tick for carrier, as the door does. The ticks until carrier, or -1.
int32_t dial(int32_t max_polls = 1080) {
    // DTR is low while ATH1 goes out and up again before ATH0. Both set_dtr calls wait, so that
    // time is over before the polls begin and is not in the returned count.
    session::set_dtr(0);
    session::send_string("ATH1\r\n");
    session::set_dtr(1);
    session::send_string("ATH0\r\n");
    session::send_string("ATDT5551234\r");
    // 1080 polls of one tick each are about 59 seconds. The count starts at 1, so the result is
    // the number of ticks waited since the dial command.
    for (int32_t i = 1; i <= max_polls; ++i) {
        session::wait_ticks(1);
        if (session::carrier_detect()) return i;
    }
    return -1;
}

TEST_F(serial_driver, modem_takes_commands_and_answers_dials) {
    struct answer_case { bool carrier; const char* result; int32_t want_ticks; };
    constexpr answer_case cases[] = {
        {true, "CONNECT 2400", 90},
        {true, "connect 14400", 40},
        {true, "BUSY", 5},
        {true, "VOICE", 5},
        {true, "", 20},             // carrier, but no result text
        {false, "NO CARRIER", -1},
        {false, "", -1},
    };
    for (const answer_case& c : cases) {
        SetUp();
        open_port();
        sim::modem_says_ok(false);  // only the dial's result comes back
        // A want_ticks of -1 marks the rows without carrier. The modem then gives its result after
        // 30 ticks, well within the 200 polls, so dial has to go on past the result text and give
        // up for want of a carrier.
        sim::modem_answer(c.want_ticks < 0 ? 30 : c.want_ticks, c.carrier, c.result);
        int32_t got = dial(c.carrier ? 1080 : 200);
        if (c.want_ticks < 0) {
            EXPECT_EQ(got, -1) << c.result;
        } else {
            EXPECT_GE(got, c.want_ticks) << c.result;
            EXPECT_LE(got, c.want_ticks + 1) << c.result;
        }
        std::string answer = take_all();
        // The modem puts its result between line ends, and an empty result sends nothing, not even
        // those.
        EXPECT_EQ(answer, *c.result ? std::string("\r\n") + c.result + "\r\n" : "") << c.result;
        EXPECT_EQ(sim::modem_commands(),
                  (std::vector<std::string>{"ATH1", "ATH0", "ATDT5551234"}));
        EXPECT_EQ(sim::modem_connects(), c.carrier ? 1 : 0);
    }
}

TEST_F(serial_driver, modem_without_answer_never_connects_and_ring_is_dismissed) {
    open_port();
    sim::modem_ring();
    session::set_dtr(0);
    EXPECT_EQ(session::ring_detect(), 1);
    session::send_string("ATH1\r\n");
    // The ring ends with the ATH1 command; dropping DTR alone had left it standing.
    EXPECT_EQ(session::ring_detect(), 0);
    session::set_dtr(1);
    session::send_string("ATDT5551234\r");
    // No modem_answer was set up, so the dial gets neither carrier nor result, however long the
    // door waits.
    session::wait_ticks(1080);
    EXPECT_EQ(session::carrier_detect(), 0);
    EXPECT_EQ(sim::modem_hangups(), 1);
}

TEST_F(serial_driver, scripted_caller_answers_what_the_door_sends) {
    open_port();
    sim::caller_types("y");                               // the BBS's caller, at once
    sim::caller_types_after("Password: ", "SECRET\r");    // the called-back caller
    sim::caller_types_at(60'000, "late");
    EXPECT_EQ(take_all(), "y");
    EXPECT_EQ(sim::caller_steps_left(), 2u);

    sim::modem_answer(36, true, "CONNECT 2400");
    EXPECT_GT(dial(), 0);
    // Throws away the CONNECT line that the dial left in the ring; otherwise it would stand in
    // front of the password.
    session::com_flush();
    session::send_string("Password: ");
    EXPECT_EQ(take_all(), "SECRET\r");
    EXPECT_EQ(sim::sent_since_connect(), "Password: ");

    // 1080 ticks are about 59.3 seconds, just short of the mark by themselves. The time the dial
    // has already used, two DTR waits and 36 ticks until the answer, carries the clock past it.
    session::wait_ticks(18 * 60);                         // past the 60-second mark
    EXPECT_EQ(take_all(), "late");
    EXPECT_EQ(sim::caller_steps_left(), 0u);
}

TEST_F(serial_driver, modem_drops_carrier_at_a_chosen_moment) {
    open_port();
    sim::modem_drop_carrier_at(2000);
    // 18 ticks are about 1 second, before the drop at 2000 ms; with the next 36 the clock stands
    // near 3 seconds, after it.
    session::wait_ticks(18);
    EXPECT_EQ(session::carrier_detect(), 1);
    session::wait_ticks(36);
    EXPECT_EQ(session::carrier_detect(), 0);
    EXPECT_EQ(sim::modem_hangups(), 1);
    session::send_char('x');
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(serial_driver, wake_on_input_sees_serial_bytes) {
    open_port();
    EXPECT_FALSE(sim::serial_input_waiting());
    sim::caller_types("z");
    EXPECT_TRUE(sim::serial_input_waiting());
    int64_t start = sim::elapsed_ms();
    // The true lets waiting input end the sleep. The z is already there, so the call must come
    // back before the 10 seconds are up.
    platform::clock->sleep_ms(10'000, true);
    EXPECT_LT(sim::elapsed_ms() - start, 10'000);
    EXPECT_EQ(session::com_getc(), 'z');
}

// --- a line without modem status lines (a software modem on a pty) ----------

struct stream_line : serial_driver {
    void SetUp() override {
        serial_driver::SetUp();
        // Comes after the base SetUp, which installs the simulator anew. Without status lines the
        // driver has to work out the carrier from the bytes that pass.
        sim::set_line_modem_lines(false);
    }
};

TEST_F(stream_line, dropping_dtr_is_the_escape_between_guard_times_then_ath0) {
    open_port();
    EXPECT_EQ(session::carrier_detect(), 1);              // the caller is on line
    session::send_string("bye");
    int64_t start = sim::elapsed_ms();
    session::set_dtr(0);
    int64_t took = sim::elapsed_ms() - start;

    ASSERT_EQ(sim::modem_escapes().size(), 1u);
    EXPECT_GE(sim::modem_escapes()[0].before_ms, sim::escape_guard_ms);
    EXPECT_GE(sim::modem_escapes()[0].after_ms, sim::escape_guard_ms);
    EXPECT_EQ(sim::modem_commands(), std::vector<std::string>{"ATH0"});
    EXPECT_EQ(sim::modem_hangups(), 1);
    // The count since the connect stops at the escape: ATH0 is sent after the carrier text has
    // ended, so it appears in line_sent alone.
    EXPECT_EQ(sim::sent_since_connect(), "bye+++");
    EXPECT_EQ(sim::line_sent(), "bye+++ATH0\r");
    EXPECT_TRUE(sim::line_dtr());                         // no wire to drop
    EXPECT_EQ(session::carrier_detect(), 0);
    // Two guards and the half second after: the door sleeps through them.
    EXPECT_GE(took, 2 * sim::escape_guard_ms + 450);
    EXPECT_LT(took, 4000);

    // Without the carrier there is no call to escape from: only ATH0.
    session::set_dtr(1);
    session::set_dtr(0);
    EXPECT_EQ(sim::modem_escapes().size(), 1u);
    EXPECT_EQ(sim::line_sent(), "bye+++ATH0\rATH0\r");
}

TEST_F(stream_line, result_lines_bring_and_take_the_carrier_and_stay_in_the_ring) {
    struct step { const char* received; int16_t carrier; };
    const step steps[] = {
        {"\r\nOK\r\n", 0},
        {"\r\nBUSY\r\n", 0},
        {"\r\nRING\r\nXCONNECT\r\n", 0},            // only at a line's start
        {"\r\nCONN", 0},                                 // not yet a whole word
        {"ECT 33600\r\n", 1},                            // split across reads
        {"hello NO CARRIER\r\n", 1},                     // the caller's text
        {"\r\nNO CARRIER\r\n", 0},
        {"\r\nconnect 2400\r\n", 1},                    // either case
    };
    open_port();
    // A freshly opened line of this kind counts as having a carrier, so the call is ended first to
    // let the table start from 0. The flush then removes what the modem answered, or take_all
    // would find more than the rows sent.
    session::set_dtr(0);
    session::com_flush();
    std::string all;
    for (const step& s : steps) {
        sim::line_receives(s.received);
        all += s.received;
        // The rows build on each other and must stay in order: CONN leaves the carrier at 0, and
        // ECT 33600 in the next row completes the word.
        EXPECT_EQ(session::carrier_detect(), s.carrier) << s.received;
    }
    // Looking for result lines must not use them up: each byte is still in the ring, in order.
    EXPECT_EQ(take_all(), all);
}

TEST_F(stream_line, the_caller_hanging_up_is_a_lost_carrier) {
    open_port();
    sim::modem_drop_carrier_at(3000);
    session::wait_ticks(18);
    EXPECT_EQ(session::carrier_detect(), 1);
    // The hang-up comes at 3000 ms. The first 18 ticks end near 1 second, these 54 near 4.
    session::wait_ticks(54);
    EXPECT_EQ(session::carrier_detect(), 0);
    EXPECT_EQ(session::com_getc(), '\r');                 // the NO CARRIER line is there
    // The count is 1 although carrier_detect had already seen the loss: asking for the carrier
    // does not call the handler, reading a byte does.
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(stream_line, a_device_gone_for_good_is_a_lost_carrier_at_the_next_look) {
    open_port();
    sim::line_receives("ab");
    sim::line_goes_away();
    // com_empty itself notices the loss and calls the handler, with no read or send before it.
    EXPECT_EQ(session::com_empty(), 1);                   // what it held is gone with it
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(session::carrier_detect(), 0);
    EXPECT_FALSE(sim::serial_input_waiting());
}

TEST_F(serial_driver, a_device_gone_for_good_is_lost_with_modem_lines_too) {
    open_port();
    sim::line_goes_away();
    session::wait_ticks(1);
    // wait_ticks alone must find the loss. The check is for at least one call, as a wait may look
    // at the line more than once.
    EXPECT_GE(handler_calls, 1);
    EXPECT_EQ(session::carrier_detect(), 0);
}

}  // namespace
