// tests/door/records_test.cpp - the door's accessors of its file sets on
// their own: the file numbers Open_Isam leaves, the creation of a missing
// ZINTRA, the open-failure report, fixed fields that never overflow, the
// unique indexes of ZINTRA, and finding the caller's user record through
// TRUXDOS.DAT.
#include "door/records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "btree/delete.h"
#include "door/callback.h"
#include "door/caller_log.h"
#include "door/main_flow.h"
#include "isam/engine.h"
#include "isam/keys.h"
#include "isam/records.h"
#include "pager/frame.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "tests/door/bbs_fixture.h"
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/linux/linux.h"
#include "tools/isamcheck/check.h"

namespace {

// What a run of the door stores for the caller, from the run's state as
// the test set it.
door::verify_save this_run() {
    return {session::text(session::door_info.user_name), door::callback.chosen_number,
            door::state.verified_count, door::state.retry != 0};
}

using door::records;

class records_test : public door_test::bbs_fixture {
protected:
    // A BBS directory with a small USERS set, and door_info as the drop
    // file would leave it for the caller.
    void prepare(door_test::bbs_layout layout = {}) {
        layout.sample_users = 20;
        build_bbs(layout);
        session::set_text(session::door_info.main_dir, ".");
        session::set_text(session::door_info.drop_dir, ".");
        session::set_text(session::door_info.user_name, "JOHN Q SMITH");
        session::door_info.node = 1;
    }
    static std::string header_bytes(const std::filesystem::path& p) {
        return door_test::read_file(p).substr(0, 64);
    }
};

TEST_F(records_test, open_isam_numbers_the_sets_and_creates_a_missing_zintra) {
    prepare();
    ASSERT_FALSE(std::filesystem::exists(dir / "ZINTRA.DAT"));
    ASSERT_EQ(door::Open_Isam(), 0);
    EXPECT_EQ(records.dummylok.file_number_out, 0) << "the lock file of every region lock";
    EXPECT_EQ(records.users_file, 1);
    EXPECT_EQ(records.user_index, 2);
    EXPECT_EQ(records.level_index, 3);
    EXPECT_EQ(records.zintra_file, 4);
    EXPECT_EQ(records.user_idx, 5);
    EXPECT_EQ(records.phone_idx, 6);
    // Reopened after the creation with the sets' modes: shared and permanent.
    for (int16_t f : {records.users_file, records.zintra_file, int16_t(records.zintra_file + 1)})
        EXPECT_EQ(isam::engine.files[f].open_mode, isam::mode_shared | isam::mode_permanent) << f;
    EXPECT_TRUE(std::filesystem::exists(dir / "ZINTRA.IDX"));
    EXPECT_EQ(isam::count_records(records.zintra_file).value, 0);
    EXPECT_EQ(door::find_verify_by_name(), isam::err::record_not_found);
    EXPECT_EQ(isam::stop_isam(), 0);
    EXPECT_EQ(log_entries(), "");

    // Open again: the set created last time is opened, not made anew.
    const std::string created = door_test::read_file(dir / "ZINTRA.DAT");
    door::records = {};
    ASSERT_EQ(door::Open_Isam(), 0);
    EXPECT_EQ(isam::stop_isam(), 0);
    EXPECT_EQ(door_test::read_file(dir / "ZINTRA.DAT").size(), created.size());
}

TEST_F(records_test, open_failure_is_shown_to_the_sysop_only_and_logged) {
    door_test::bbs_layout layout;
    layout.users = false;
    prepare(layout);
    sim::clear_local_output();
    const int64_t before = sim::elapsed_ms();
    EXPECT_EQ(door::Open_Isam(), 1);
    EXPECT_NE(sim::local_output().find(
                  "\r\n\r\nCould Not Open ISAM Files!\r\nError 12, File 1\r\n\r\n"),
              std::string::npos)
        << sim::local_output();
    EXPECT_EQ(log_entries(), "12:Open_Isam");
    // 90 ticks: about five seconds.
    EXPECT_GE(sim::elapsed_ms() - before, 4900);
    EXPECT_LT(sim::elapsed_ms() - before, 5100);
    // What was opened stays open until stop_isam.
    EXPECT_EQ(records.dummylok.file_number_out, 0);
    EXPECT_EQ(isam::stop_isam(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "ZINTRA.DAT"));
}

// Below the failure the sysop reads which file to look at, in the spelling
// it has on disk; a missing lock file is logged as the failed open it is.
TEST_F(records_test, open_failure_names_the_file) {
    namespace fs = std::filesystem;
    struct failure_case {
        const char* what;
        void (*damage)(const fs::path& dir);
        const char* shown;
        const char* log;        // never error 0
    };
    const failure_case cases[] = {
        {"DUMMYLOK.DAT missing", [](const fs::path& d) { fs::remove(d / "DUMMYLOK.DAT"); },
         "Error 12, File 0\r\n\r\nMissing: ./DUMMYLOK.DAT\r\n", "12:Open_Isam"},
        {"USERS.DAT missing", [](const fs::path& d) { fs::remove(d / "USERS.DAT"); },
         "Error 12, File 1\r\n\r\nMissing: ./USERS.DAT\r\n", "12:Open_Isam"},
        {"users.idx missing", [](const fs::path& d) { fs::remove(d / "USERS.IDX"); },
         "Error 12, File 2\r\n\r\nMissing: ./USERS.IDX\r\n", "12:Open_Isam"},
        {"ZINTRA.DAT and zintra.dat both",
         [](const fs::path& d) {
             door_test::write_file(d / "ZINTRA.DAT", std::string(1024, 'x'));
             door_test::write_file(d / "zintra.dat", std::string(1024, 'x'));
         },
         "Error 12, File 0\r\n\r\n. holds ZINTRA.DAT and zintra.dat: one file under two spellings",
         "12:Open_Isam"},
        {"users.idx beside USERS.IDX",
         [](const fs::path& d) { fs::copy_file(d / "USERS.IDX", d / "users.idx"); },
         ". holds USERS.IDX and users.idx: one file under two spellings", "12:Open_Isam"},
        {"no room to create ZINTRA",
         [](const fs::path&) { sim::fail_nth(sim::file_op::create, 1, ENOSPC); },
         "Could not create ./ZINTRA.DAT: the disk refused the write (is it full?)\r\n", "17:Open_Isam"},
        {"a stray index without its data file",
         [](const fs::path& d) { door_test::write_file(d / "zintra.idx", std::string(1024, 'x')); },
         "Error 18, File 5\r\n\r\nIndex without its data file: ./zintra.idx\r\n", "18:Open_Isam"},
        {"USERS.DAT not of this format",
         [](const fs::path& d) { door_test::write_file(d / "USERS.DAT", std::string(2048, 'x')); },
         "\r\n\r\nFiles: ./USERS.DAT, ./USERS.IDX\r\n", "13:Open_Isam"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        prepare();
        c.damage(dir);
        sim::clear_local_output();
        EXPECT_EQ(door::Open_Isam(), 1);
        EXPECT_NE(sim::local_output().find(c.shown), std::string::npos) << sim::local_output();
        EXPECT_NE(sim::local_output().find("Could Not Open ISAM Files!"), std::string::npos);
        EXPECT_EQ(log_entries(), c.log);
        EXPECT_EQ(isam::stop_isam(), 0);
    }
    EXPECT_FALSE(fs::exists(dir / "ZINTRA.DAT")) << "the stray index's set is not made anew";
}

TEST_F(records_test, fixed_fields_hold_what_fits_and_never_more) {
    struct field_case {
        const char* what;
        const char* name;
        const char* number;
        uint8_t verified;
        std::string want_name;    // the field's bytes up to the first NUL or its end
        std::string want_phone;
    };
    const std::string name32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    const field_case cases[] = {
        {"ordinary", "JOHN Q SMITH", "(813)555-1212", 1, "JOHN Q SMITH", "(813)555-1212"},
        {"32-character name, 14-character number", name32.c_str(), "(813)555-12121", 0, name32,
         "(813)555-12121"},
        {"15-character number", "MARY JONES", "(813)555-121234", 1, "MARY JONES",
         "(813)555-12123"},
    };
    prepare();
    ASSERT_EQ(door::Open_Isam(), 0);
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.what);
        session::set_text(session::door_info.user_name, c.name);
        door::choose_number(c.number);
        door::state.verified_count = c.verified;
        ASSERT_EQ(door::save_verify_record(this_run()), 0);
        const auto& saved = records.verify_save;
        EXPECT_EQ(door::get_field(saved, door::verify_field::useridx), c.want_name);
        EXPECT_EQ(door::get_field(saved, door::verify_field::phone), c.want_phone);
        EXPECT_EQ(saved[46], c.verified) << "the phone never reaches the verified byte";
        // Pad bytes are 0.
        for (size_t i = c.want_name.size(); i < 32; ++i) EXPECT_EQ(saved[i], 0) << i;
        // Found again by the name, all 32 bytes of the key compared.
        EXPECT_EQ(door::find_verify_by_name(), 0);
        EXPECT_TRUE(records.verify_read == saved);
        EXPECT_EQ(door::find_verify_by_phone(c.want_phone), 0);
        EXPECT_TRUE(records.verify_read == saved);
    }
    // Another 32-character name differing only in its last character is
    // another caller.
    session::set_text(session::door_info.user_name, name32.substr(0, 31) + "6");
    EXPECT_EQ(door::find_verify_by_name(), isam::err::record_not_found);
    EXPECT_EQ(isam::stop_isam(), 0);

    // The user record's phone fields keep their NUL.
    door::user_record work{};
    work.fill(0xAA);
    door::put_field(work, door::user_field::home_phone, "(813)555-121234",
                    door::user_phone_chars);
    EXPECT_EQ(door::get_field(work, door::user_field::home_phone), "(813)555-1212");
    EXPECT_EQ(work[104], 0);
    EXPECT_EQ(work[90], 0xAA);
    EXPECT_EQ(work[105], 0xAA);
}

TEST_F(records_test, one_number_serves_one_caller) {
    prepare();
    ASSERT_EQ(door::Open_Isam(), 0);
    door::choose_number("(813)555-1212");
    door::state.verified_count = 1;
    ASSERT_EQ(door::save_verify_record(this_run()), 0);
    const auto first = records.verify_read;

    session::set_text(session::door_info.user_name, "MARY JONES");
    EXPECT_EQ(door::save_verify_record(this_run()), isam::err::key_exists);
    EXPECT_EQ(isam::count_records(records.zintra_file).value, 1);
    EXPECT_EQ(door::find_verify_by_name(), isam::err::record_not_found);
    EXPECT_EQ(door::find_verify_by_phone("(813)555-1212"), 0);
    EXPECT_TRUE(records.verify_read == first);
    // No record lock outlives the change.
    for (const isam::lock_entry& e : isam::record_layer.lock_table) EXPECT_EQ(e.file, -1);
    EXPECT_EQ(isam::record_layer.lock_mode, 0);
    EXPECT_EQ(isam::stop_isam(), 0);
    EXPECT_TRUE(read_bbs({"JOHN", "SMITH"}).problems.empty());
}

// A save cut short left the caller's ZINTRA record without its keys: the
// next run finds no record through the index, and must neither store a
// second one for the caller or the number nor hide why.
TEST_F(records_test, a_record_its_index_lacks_is_reported_and_not_stored_twice) {
    struct twin_case { const char* what; const char* name; const char* number; };
    const twin_case cases[] = {
        {"the same caller", "JOHN Q SMITH", "(813)555-0000"},
        {"the same number", "MARY JONES", "(813)555-1212"},
    };
    for (const twin_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
        prepare();
        ASSERT_EQ(door::Open_Isam(), 0);
        door::choose_number("(813)555-1212");
        door::state.retry = 0;
        door::state.verified_count = 1;
        ASSERT_EQ(door::save_verify_record(this_run()), 0);
        const int32_t at = isam::record_layer.data[size_t(records.zintra_file)].current_position;
        ASSERT_EQ(btree::delete_key(records.user_idx, records.verify_read.data(), at), 0);
        ASSERT_EQ(btree::delete_key(records.phone_idx, records.verify_read.data() + 32, at), 0);

        session::set_text(session::door_info.user_name, c.name);
        door::choose_number(c.number);
        EXPECT_EQ(door::find_verify_by_name(), isam::err::record_not_found);
        sim::clear_local_output();
        EXPECT_EQ(door::save_verify_record(this_run()), isam::err::record_changed);
        EXPECT_EQ(isam::count_records(records.zintra_file).value, 1);
        EXPECT_NE(sim::local_output().find("ZINTRA is damaged (error 160): run isamcheck --repair"),
                  std::string::npos)
            << sim::local_output();
        EXPECT_NE(log_entries().find("160:ZINTRA: run isamcheck --repair"), std::string::npos)
            << log_entries();
        EXPECT_EQ(isam::stop_isam(), 0);
    }
}

// Writes slowed down, so that a kill lands between the writes of a save.
const platform::file_ops* unslowed = nullptr;
int32_t slow_write(int32_t h, int64_t pos, const uint8_t* buf, int32_t len) {
    timespec ts{0, 2'000'000};
    ::nanosleep(&ts, nullptr);
    return unslowed->write_at(h, pos, buf, len);
}

std::string crash_caller(int n) { return "CALLER " + std::to_string(n); }
std::string crash_number(int n) {
    char b[24];
    std::snprintf(b, sizeof b, "(813)%03d-%04d", 100 + n / 10000, n % 10000);
    return b;
}

// Doors on one fresh BBS, a key pressed in all of them at once: each finds
// ZINTRA missing, one makes it, and every one opens it and stores its
// caller's record.
TEST_F(records_test, doors_that_make_zintra_at_once_all_open_it) {
    constexpr int doors = 6, rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fresh_run();
        prepare();
        int go[2], ready[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(ready), 0);
        std::vector<pid_t> pids;
        for (int k = 0; k < doors; ++k) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Real pauses at held locks, as between doors.
                platform::files = &platform::posix::file_service;
                char b = 'r';
                (void)!::write(ready[1], &b, 1);
                (void)!::read(go[0], &b, 1);
                if (door::Open_Isam() != 0) ::_exit(10 + isam::isam_error % 100);
                session::set_text(session::door_info.user_name, crash_caller(k));
                door::choose_number(crash_number(k));
                door::state.retry = 0;
                door::state.verified_count = 1;
                const int16_t rc = door::save_verify_record(this_run());
                ::_exit(rc == 0 && isam::stop_isam() == 0 ? 0 : 120 + rc % 100);
            }
            pids.push_back(pid);
        }
        char b;
        for (int k = 0; k < doors; ++k) (void)!::read(ready[0], &b, 1);
        const std::string all(size_t(doors), 'g');
        (void)!::write(go[1], all.data(), all.size());
        for (int k = 0; k < doors; ++k) {
            int status = 0;
            ASSERT_EQ(::waitpid(pids[size_t(k)], &status, 0), pids[size_t(k)]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "door " << k << ": " << status;
        }
        for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
        isamcheck::set_report r;
        isamcheck::check_set(dir.string(), isamcheck::door_sets[isamcheck::zintra_set], r);
        EXPECT_TRUE(r.sound()) << testing::PrintToString(r.structural) << testing::PrintToString(r.disagreements);
        EXPECT_EQ(r.records, doors);
    }
}

// Door saves killed at random moments, each followed by the killed
// caller's next run and isamcheck --repair: the next run stores no second
// record for the caller or the number (and says so when it meets the
// damage, before the call where the caller's record is out of the name
// index), and the repair leaves a sound set with at most one record each.
TEST_F(records_test, a_save_cut_short_gets_no_second_record_and_the_repair_settles_it) {
    constexpr int rounds = 16;
    const uint32_t seed = uint32_t(testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::srand(seed);
    prepare();
    ASSERT_EQ(door::Open_Isam(), 0);   // ZINTRA made
    ASSERT_EQ(isam::stop_isam(), 0);
    int next = 0, met = 0, damaged = 0, early = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const int first = next;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(progress[0]);
            static platform::file_ops slow = *platform::files;
            unslowed = platform::files;
            slow.write_at = slow_write;
            platform::files = &slow;
            if (door::Open_Isam() != 0) ::_exit(2);
            for (int n = first;; ++n) {
                (void)!::write(progress[1], &n, sizeof n);
                session::set_text(session::door_info.user_name, crash_caller(n));
                door::choose_number(crash_number(n));
                door::state.retry = 0;
                door::state.verified_count = 1;
                (void)door::save_verify_record(this_run());
            }
        }
        ::close(progress[1]);
        timespec ts{0, long(5000 + std::rand() % 40000) * 1000};
        ::nanosleep(&ts, nullptr);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        int n = -1, got = 0;
        while (::read(progress[0], &got, sizeof got) == sizeof got) n = got;
        ::close(progress[0]);
        if (n < first) continue;   // killed while it opened the sets
        next = n + 1;

        isamcheck::set_report before;
        isamcheck::check_set(dir.string(), isamcheck::door_sets[isamcheck::zintra_set], before);
        EXPECT_TRUE(before.structural.empty()) << before.structural.front();
        damaged += !before.sound();

        // The killed caller's next run, as the door makes it: the first
        // look, the look at the chosen number, and only then the store.
        sim::clear_local_output();
        ASSERT_EQ(door::Open_Isam(), 0);
        session::set_text(session::door_info.user_name, crash_caller(n));
        door::choose_number(crash_number(n));
        door::state.retry = 0;
        door::state.verified_count = 1;
        // The records holding the caller's name and number, whatever the index holds.
        auto held = [&] {
            std::pair<int, int> by{0, 0};
            door::verify_record scanned{};
            for (int16_t rc = isam::first_record(records.zintra_file, scanned.data()); rc == 0;
                 rc = isam::next_record(records.zintra_file, scanned.data())) {
                by.first += door::get_field(scanned, door::verify_field::useridx) == crash_caller(n);
                by.second += door::get_field(scanned, door::verify_field::phone) == crash_number(n);
            }
            return by;
        };
        const std::pair<int, int> before_run = held();
        const bool by_name = door::find_verify_by_name() == 0;
        bool stopped = records.damage_reported;
        if (!by_name && !stopped)
            stopped = door::unindexed_at_first_look(false, crash_number(n), "") ||
                      door::unindexed_number(door::callback.chosen_number);
        // A record of the caller that the name index does not find stops
        // the run before the call, and nothing is stored.
        if (!by_name && before_run.first > 0) {
            EXPECT_TRUE(stopped);
        }
        if (!by_name && !stopped) (void)door::save_verify_record(this_run());
        const std::pair<int, int> after_run = held();
        EXPECT_LE(after_run.first, 1);
        EXPECT_LE(after_run.second, 1);
        if (stopped) {
            EXPECT_EQ(after_run, before_run);
        }
        const bool said = sim::local_output().find("run isamcheck --repair") != std::string::npos;
        met += said;
        early += stopped;
        // Met only where the crash left something behind.
        if (said) {
            EXPECT_FALSE(before.sound());
        }
        EXPECT_EQ(isam::stop_isam(), 0);

        isamcheck::set_repair fix;
        isamcheck::repair_set(dir.string(), isamcheck::door_sets[isamcheck::zintra_set], fix);
        EXPECT_TRUE(fix.done()) << testing::PrintToString(fix.notes);
    }
    std::printf("door crash: %d rounds, %d left damage, the next run met it in %d, %d before the call\n",
                rounds, damaged, met, early);
}

// The caller's USERS record lost its level_index key in a crash: the
// rewrite that raises the level cannot replace it, and the sysop is told
// what the set needs rather than left with a bare error number.
TEST_F(records_test, a_user_record_its_index_lacks_is_named_for_repair) {
    fresh_run();
    prepare();
    ASSERT_EQ(door::Open_Isam(), 0);
    ASSERT_EQ(door::Read_User(), 0);
    const int32_t at = isam::record_layer.data[size_t(records.users_file)].current_position;
    uint8_t key[64];
    ASSERT_GT(isam::build_key(records.level_index, records.user_read.data(), key, at).value, 0);
    ASSERT_EQ(btree::delete_key(records.level_index, key, at), 0);
    sim::clear_local_output();
    door::set_level(records.user_work, 77);
    EXPECT_EQ(door::save_user_record(), isam::err::key_not_found);
    EXPECT_NE(sim::local_output().find("USERS is damaged (error 4): run isamcheck --repair"), std::string::npos)
        << sim::local_output();
    EXPECT_NE(log_entries().find("4:USERS: run isamcheck --repair"), std::string::npos) << log_entries();
    EXPECT_EQ(isam::stop_isam(), 0);
    EXPECT_EQ(door::get_level(read_bbs(door_test::bbs_layout{}.caller_user).caller_record), 10);
}

// Damage a look-up meets at the root of user_index, with the door's fatal
// hooks in place (as its run installs them): reading the caller's record
// ends the run with the fatal stop, the banner and the caller-log entry
// carrying the number of the check the node failed.
TEST_F(records_test, a_damaged_user_index_is_the_doors_fatal_stop) {
    for (const door_test::root_damage_case& c : door_test::root_damage_cases()) {
        SCOPED_TRACE(c.what);
        fresh_run();
        door_test::bbs_layout layout;
        layout.user_index_key_type = c.user_index_key_type;
        prepare(layout);
        ASSERT_FALSE(HasFatalFailure());
        const door_test::laid_damage laid = door_test::damage_user_index(dir / "USERS.IDX", c.kind);
        ASSERT_NE(laid.check, 0);
        ASSERT_EQ(door::Open_Isam(), 0);
        isam::fatal_stop = isam::fatal_hooks{door::log_event, door::fatal_exit};
        const size_t shown = sim::stdout_text().size();
        int32_t status = -1;
        try {
            (void)door::Read_User();
        } catch (const sim::exit_called& e) {
            status = e.status;
        }
        EXPECT_EQ(status, 1);
        const std::string number = std::to_string(laid.check);
        EXPECT_EQ(sim::stdout_text().substr(shown, 27 + number.size()),
                  "\nqeltra fatal error #" + number + ".\n\a\a\a\a")
            << sim::stdout_text();
        EXPECT_NE(log_entries().find(number + ":Fatal"), std::string::npos) << log_entries();
    }
}

TEST_F(records_test, read_user_goes_through_the_truxdos_key) {
    const door_test::bbs_user stranger{"NO", "BODY"};
    struct user_case {
        const char* what;
        bool truxdos;
        const door_test::bbs_user* names;
        int16_t want;
    };
    const user_case cases[] = {
        {"the caller", true, nullptr, 0},
        {"a key naming no user", true, &stranger, 1},
        {"TRUXDOS.DAT missing", false, nullptr, 1},
    };
    for (const user_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_run();
        door_test::bbs_layout layout;
        layout.truxdos_user = c.names;
        prepare(layout);
        if (!c.truxdos) std::filesystem::remove(dir / "TRUXDOS.DAT");
        ASSERT_EQ(door::Open_Isam(), 0);
        EXPECT_EQ(door::Read_User(), c.want);
        if (c.want == 0) {
            EXPECT_TRUE(records.user_work == door_test::user_record_of(layout.caller_user));
            // The rewrite goes from the working copy; the read buffer stays
            // the engine's old image until then.
            door::set_level(records.user_work, 77);
            EXPECT_EQ(door::get_level(records.user_read), 10);
            EXPECT_EQ(door::save_user_record(), 0);
            EXPECT_EQ(door::get_level(records.user_read), 77) << "read back after the rewrite";
        }
        EXPECT_EQ(isam::stop_isam(), 0);
        door_test::bbs_contents after = read_bbs(layout.caller_user);
        EXPECT_TRUE(after.problems.empty());
        EXPECT_EQ(door::get_level(after.caller_record), c.want == 0 ? 77 : 10);
    }
}

}  // namespace
