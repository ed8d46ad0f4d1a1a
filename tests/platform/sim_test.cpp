// The simulated machine beyond the screen: injected file faults, the clock
// that moves only when slept on, the keyboard queue, the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/sim/sim.h"

namespace {

// Wipes and remakes the directory on each call, so files left by an earlier run can't affect the
// result. Two tests that passed the same name would delete each other's files.
std::string temp_dir(const char* name) {
    std::string dir = std::string(ZINTRA_TEST_TMP) + "/sim_" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(sim_files, the_nth_call_of_a_kind_fails_with_the_chosen_errno) {
    sim::install();
    std::string path = temp_dir("faults") + "/DATA.DAT";
    const platform::file_ops& f = *platform::files;
    int32_t h = f.create(path.c_str(), platform::file_share::deny_none);
    ASSERT_GE(h, 0);
    const uint8_t byte = 'x';

    // The count starts at this call and takes in failed calls too: write 1 succeeds, write 2
    // returns -ENOSPC, and the repeat at the same offset succeeds because a fault is used up once
    // it fires. That makes three writes in all.
    sim::fail_nth(sim::file_op::write, 2, ENOSPC);   // counted from now
    EXPECT_EQ(f.write_at(h, 0, &byte, 1), 1);
    EXPECT_EQ(f.write_at(h, 1, &byte, 1), -ENOSPC);
    EXPECT_EQ(f.write_at(h, 1, &byte, 1), 1);      // once only
    EXPECT_EQ(f.size(h), 2);                        // the failed one wrote nothing
    EXPECT_EQ(sim::calls(sim::file_op::write), 3);

    sim::fail_nth(sim::file_op::lock, 1, EAGAIN);
    EXPECT_EQ(f.lock(h, 10, 1), -EAGAIN);
    EXPECT_EQ(f.lock(h, 10, 1), 0);
    EXPECT_EQ(f.unlock(h, 10, 1), 0);

    // Calls of different kinds share this count: the read is the first and passes, the sync is the
    // second and fails.
    sim::fail_nth(sim::file_op::any, 2, EIO);      // whatever comes second
    uint8_t in = 0;
    EXPECT_EQ(f.read_at(h, 0, &in, 1), 1);
    EXPECT_EQ(f.sync(h), -EIO);

    // Both faults are armed for the very next call of their kind, so the open and read below
    // succeed only if clear_faults dropped them.
    sim::fail_nth(sim::file_op::open, 1, EMFILE);
    sim::fail_nth(sim::file_op::read, 1, EIO);
    sim::clear_faults();
    int32_t h2 = f.open(path.c_str(), platform::file_access::read_only, platform::file_share::compat);
    EXPECT_GE(h2, 0);
    EXPECT_EQ(f.read_at(h2, 0, &in, 1), 1);
    EXPECT_EQ(in, 'x');
    f.close(h2);
    f.close(h);

    sim::install();   // a fresh machine counts from zero
    EXPECT_EQ(sim::calls(sim::file_op::write), 0);
}

// At namespace scope so that the captureless lambda given to on_time can write it.
int64_t seen_at = -1;

TEST(sim_clock, sleeps_advance_the_clock_and_input_wakes_them) {
    // The argument is the starting calendar time in seconds; ticks and elapsed time still start at
    // zero.
    sim::install(1'000'000);
    const platform::clock_ops& c = *platform::clock;
    EXPECT_EQ(c.ticks(), 0u);
    EXPECT_EQ(c.now(), 1'000'000);
    c.sleep_ms(240'000, false);   // four minutes in no time
    EXPECT_EQ(sim::elapsed_ms(), 240'000);
    EXPECT_EQ(c.now(), 1'000'240);
    // 240 x 18.2065 is 4369.56, and the fraction is dropped.
    EXPECT_EQ(c.ticks(), 4369u);   // 240 s at 18.2065 a second
    sim::advance_seconds(60);
    EXPECT_EQ(c.now(), 1'000'300);

    sim::press('a');
    c.sleep_ms(1000, true);        // a key waits: no time passes
    // 240,000 ms slept plus the 60,000 ms of advance_seconds; the sleep itself added nothing.
    EXPECT_EQ(sim::elapsed_ms(), 300'000);
    c.sleep_ms(1000, false);       // without wake_on_input it sleeps on
    EXPECT_EQ(sim::elapsed_ms(), 301'000);

    // The serial line's hooks: bytes due at a time end the sleep then.
    sim::on_serial_input(nullptr, [] { return int64_t(301'250); });
    // The 'a' pressed above is still queued and would end the next sleep at once. With it taken,
    // the sleep runs from 301,000 to the due time 301,250, not to 302,000.
    platform::console->read_key();
    c.sleep_ms(1000, true);
    EXPECT_EQ(sim::elapsed_ms(), 301'250);
    // Input now reads as already waiting, so the sleep returns without moving the clock.
    sim::on_serial_input([] { return true; }, [] { return int64_t(301'250); });
    c.sleep_ms(1000, true);
    EXPECT_EQ(sim::elapsed_ms(), 301'250);

    sim::on_time([](int64_t ms) { seen_at = ms; });
    c.sleep_ms(5, false);
    EXPECT_EQ(seen_at, 301'255);
    sim::install();                // and install takes the hooks away
    // Had the input hook survived install, this sleep would return at 0 ms instead of running its
    // full 1000.
    c.sleep_ms(1000, true);
    EXPECT_EQ(sim::elapsed_ms(), 1000);
}

TEST(sim_clock, local_time_is_the_same_on_every_machine) {
    sim::install();
    // The expected fields are the UTC ones, so the result must not depend on the host's time zone.
    platform::local_time t = platform::clock->local(1'700'000'000);   // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(t.year, 2023);
    EXPECT_EQ(t.month, 11);
    EXPECT_EQ(t.day, 14);
    EXPECT_EQ(t.hour, 22);
    EXPECT_EQ(t.minute, 13);
    EXPECT_EQ(t.second, 20);
}

TEST(sim_keyboard, keys_come_out_in_order) {
    sim::install();
    sim::type("Hi");
    sim::press(platform::key::f10);
    EXPECT_EQ(sim::keys_waiting(), 3u);
    EXPECT_TRUE(platform::console->key_waiting());
    EXPECT_EQ(platform::console->read_key(), 'H');
    EXPECT_EQ(platform::console->read_key(), 'i');
    // A function key comes out as a single value too large for a byte, so the result must not be
    // narrowed to a char.
    EXPECT_EQ(platform::console->read_key(), 324);
    // An empty queue gives 0 rather than waiting for a key.
    EXPECT_EQ(platform::console->read_key(), 0);
}

int shell_saw = 0;

TEST(sim_process, exit_unwinds_and_the_rest_is_recorded) {
    sim::install();
    const platform::process_ops& p = *platform::process;
    try {
        // The simulated exit throws exit_called with the status, so the test process lives on;
        // FAIL is reached only if it returns normally.
        p.exit(157);
        FAIL() << "exit returned";
    } catch (const sim::exit_called& e) {
        EXPECT_EQ(e.status, 157);
    }
    EXPECT_EQ(p.env("COMSPEC"), nullptr);
    sim::set_env("COMSPEC", "/bin/true");
    EXPECT_STREQ(p.env("COMSPEC"), "/bin/true");
    sim::on_shell([] { ++shell_saw; });
    EXPECT_EQ(p.run_shell("/bin/true"), 0);
    EXPECT_EQ(sim::shell_runs(), 1);
    EXPECT_EQ(sim::shell_program(), "/bin/true");
    EXPECT_EQ(shell_saw, 1);
    sim::set_shell_fails(true);
    EXPECT_EQ(p.run_shell("/bin/true"), -1);
    p.write_stdout("\n\nCould Not Read X\n");
    EXPECT_EQ(sim::stdout_text(), "\n\nCould Not Read X\n");
    // Static, so the captureless handler can store the signal number without a capture.
    static int got = 0;
    p.install_signals([](int s) { got = s; });
    sim::send_signal(15);
    EXPECT_EQ(got, 15);

    platform::speaker->tone(440, 18);
    ASSERT_EQ(sim::tones().size(), 1u);
    EXPECT_EQ(sim::tones()[0].hz, 440);
    EXPECT_EQ(sim::tones()[0].ticks, 18);
    // 18 ticks at 18.2065 a second are 988.66 ms, cut to 988. Nothing earlier in this test moved
    // the clock.
    EXPECT_EQ(sim::elapsed_ms(), 988);   // a tone takes its time
    EXPECT_EQ(platform::serial->open(0), 1);   // no serial device yet
}

}  // namespace
