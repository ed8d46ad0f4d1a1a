// tests/isam/file_set_test.cpp - choosing file numbers, creating, opening
// and closing file sets and their refusals, and the engine's stop.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "isam/file_set.h"
#include "platform/linux/linux.h"
#include "platform/sim/sim.h"
#include "tests/isam/sets.h"

namespace {

using namespace isam;
using isam_test::disk_header;

// Checks how a file set gets its numbers and what is left in the engine and on disk when creating,
// opening, closing or stopping succeeds or is refused. An isam_file_def goes in, and its
// file_number_out comes back as the set's first number, or -1 when the set is not open. The data
// file takes that number and the indexes the ones after it, with one .DAT and one .IDX file on
// disk. After a refusal the tests look at isam_error_file, block statuses, descriptors and files
// to see that the partial work was undone.
class file_set_test : public isam_test::engine_test {
protected:
    // The set functions add .DAT and .IDX to this name. The definition keeps a bare pointer to it,
    // so tests hold the string in a local that outlives the definition's use.
    std::string stem(const std::string& name) { return path(name); }
};

// A set without indexes on the engine's choice, to take numbers with.
isam_file_def plain_def(const char* name, int16_t number = -1, int16_t indexes = 0) {
    isam_file_def d;
    d.file_name = name;
    d.file_number = number;
    d.record_length = 20;
    d.index_count = indexes;
    // Attached even for a count of 0, so that a case can ask for indexes just by raising the
    // count.
    d.index_defs = isam_test::verify_indexes;
    return d;
}

TEST_F(file_set_test, file_number_choice) {
    struct choice_case {
        const char* what;
        std::vector<int16_t> taken;   // blocks in use beforehand
        // A start of -1 leaves the choice to the engine. The data file needs a number besides the
        // indexes, so 2 indexes ask for three in a row.
        int16_t start, indexes;
        // A want of -1 means refusal, and only then is want_error_file compared.
        int16_t want, want_error_file;
    };
    // With 0 and 2 taken, a run from 1 would need 1, 2 and 3 and hits 2, so 3 to 5 is chosen. With
    // 4 taken, a requested start of 3 fails on 4 and reports that number.
    const choice_case cases[] = {
        {"nothing open", {}, -1, 2, 0, -1},
        {"0 taken", {0}, -1, 2, 1, -1},
        {"0-3 taken", {0, 1, 2, 3}, -1, 2, 4, -1},
        {"a hole too small is passed over", {0, 2}, -1, 2, 3, -1},
        {"never a start above 5", {0, 1, 2, 3, 4, 5}, -1, 2, -1, 6},
        {"last start 5 fits", {0, 1, 2, 3, 4}, -1, 2, 5, -1},
        {"requested start free", {}, 7, 2, 7, -1},
        {"requested start partly taken", {4}, 3, 2, -1, 4},
        {"requested start beyond the table", {}, 8, 2, -1, 9},
    };
    for (const choice_case& c : cases) {
        for (int16_t n = 0; n < engine.block_count; ++n) engine.files[n].file_status = 'n';
        // Blocks are only marked as taken; no file stands behind them.
        for (int16_t n : c.taken) engine.files[n].file_status = 'y';
        isam_file_def d = plain_def("X", c.start, c.indexes);
        // A stale value, to show that choosing numbers clears the field even when it succeeds; the
        // number itself is the return value.
        d.file_number_out = 3;
        EXPECT_EQ(choose_file_numbers(d), c.want) << c.what;
        EXPECT_EQ(d.file_number_out, -1) << c.what;
        if (c.want < 0) {
            EXPECT_EQ(isam_error, 46) << c.what;
            EXPECT_EQ(isam_error_file, c.want_error_file) << c.what;
        }
    }
    // The fixture's teardown closes blocks with status 'y', so the invented marks must not outlive
    // this test.
    for (int16_t n = 0; n < engine.block_count; ++n) engine.files[n].file_status = 'n';
}

TEST_F(file_set_test, sets_take_consecutive_runs) {
    const std::string a = stem("A"), b = stem("B"), c = stem("C");
    isam_file_def da = plain_def(a.c_str());
    ASSERT_EQ(create_file_set(da), 0);
    EXPECT_EQ(da.file_number_out, 0);
    isam_file_def db = isam_test::verify_def(0);
    db.file_name = b.c_str();
    ASSERT_EQ(create_file_set(db), 0);
    EXPECT_EQ(db.file_number_out, 1);
    isam_file_def dc = isam_test::verify_def(0);
    dc.file_name = c.c_str();
    ASSERT_EQ(create_file_set(dc), 0);
    EXPECT_EQ(dc.file_number_out, 4);
    EXPECT_EQ(record_layer.data[1].index_list[0], 2);
    EXPECT_EQ(record_layer.data[1].index_list[1], 3);
    EXPECT_EQ(record_layer.data[1].index_list[2], -1);
    EXPECT_EQ(record_layer.indexes[3].data_file, 1);
    EXPECT_EQ(record_layer.indexes[3].segments[0].offset, 32);
    EXPECT_EQ(record_layer.indexes[3].segments[1].offset, -1);
    EXPECT_TRUE(record_layer.indexes[3].null_key);
    EXPECT_EQ(record_layer.indexes[3].pad_char, ' ');
    EXPECT_EQ(stop_isam(), 0);
    EXPECT_FALSE(engine.initialised);
    EXPECT_EQ(stop_isam(), 0);
}

TEST_F(file_set_test, create_close_open_rewrites_the_modes) {
    const std::string s = stem("ZINTRA");
    isam_file_def d = isam_test::verify_def(mode_shared | mode_permanent);
    d.file_name = s.c_str();
    ASSERT_EQ(create_file_set(d), 0);
    // Creation drops mode_shared from the requested mode; the header receives the full mode at the
    // open further down.
    EXPECT_EQ(disk_header(s + ".DAT").file_mode, mode_permanent);
    EXPECT_EQ(disk_header(s + ".IDX").file_mode, mode_permanent);
    ASSERT_EQ(close_file_set(d), 0);
    EXPECT_EQ(d.file_number_out, -1);
    open_lock_file();
    ASSERT_EQ(open_file_set(d), 0);
    // The set was created at 0, but the lock file now holds that number, so the engine moves the
    // set to 1.
    EXPECT_EQ(d.file_number_out, 1);
    EXPECT_EQ(disk_header(s + ".DAT").file_mode, mode_shared | mode_permanent);
    EXPECT_EQ(disk_header(s + ".IDX").file_mode, mode_shared | mode_permanent);
    // The second index's header sits 64 bytes into the same .IDX file; the open rewrites just the
    // first header there.
    EXPECT_EQ(disk_header(s + ".IDX", 64).file_mode, -1) << "member untouched";
    EXPECT_EQ(engine.files[3].header.member_number, 1);
    EXPECT_EQ(engine.open_file_count, 0) << "permanent files take no budget";
    EXPECT_EQ(stop_isam(), 0);
}

TEST_F(file_set_test, refusals_undo_what_was_done) {
    const std::string s = stem("U");
    // A 22-byte key of segments 2 and 16 needs the appended position.
    isam_index_def level = isam_test::user_indexes[1];
    // The segments fill 2 + 16 = 18 of the 22 key bytes, and the other 4 hold the record position
    // that keeps duplicates apart. Without duplicates those bytes have no source, hence 115.
    level.duplicates = 0;
    const isam_index_def unique_level[] = {isam_test::user_indexes[0], level};
    isam_file_def d = isam_test::users_def(0);
    d.file_name = s.c_str();
    d.index_defs = unique_level;
    EXPECT_EQ(create_file_set(d), 115);
    EXPECT_EQ(isam_error_file, 2) << "the level index of the set at 0";
    EXPECT_EQ(d.file_number_out, -1);
    // file_bytes gives an empty vector for a file it cannot open, so empty stands for removed
    // here.
    EXPECT_TRUE(isam_test::file_bytes(s + ".DAT").empty()) << "removed";
    EXPECT_TRUE(isam_test::file_bytes(s + ".IDX").empty()) << "removed";
    for (int16_t n = 0; n < 4; ++n) EXPECT_EQ(engine.files[n].file_status, 'n');

    // Six segments, eleven indexes.
    key_segment_def six[6] = {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}};
    const isam_index_def too_many[] = {{6, 0, 0, 1, 0x20, 6, six, "six"}};
    isam_file_def d6 = plain_def(s.c_str(), -1, 1);
    d6.index_defs = too_many;
    EXPECT_EQ(create_file_set(d6), 109);
    EXPECT_EQ(isam_error_file, 1);
    EXPECT_TRUE(isam_test::file_bytes(s + ".DAT").empty());
    isam_file_def d11 = plain_def(s.c_str(), -1, 11);
    d11.file_number = 0;
    // The number check comes before the index count check, so this engine size cannot reach the
    // second one.
    EXPECT_EQ(create_file_set(d11), 46) << "no run of 12 numbers in 10 blocks";
    ASSERT_EQ(stop_isam(), 0);
    // Restarted with more blocks, the run of 12 fits and the count of 11 is what gets refused.
    ASSERT_EQ(init_isam(6, 17, 4), 0);
    EXPECT_EQ(create_file_set(d11), 107);

    // Accepted with duplicates.
    isam_file_def ok = isam_test::users_def(0);
    ok.file_name = s.c_str();
    ASSERT_EQ(create_file_set(ok), 0);
    ASSERT_EQ(close_file_set(ok), 0);
    // An existing data file is never removed by a failed creation.
    EXPECT_EQ(create_file_set(ok), 19);
    // Cleanup may remove only what the failing call itself created; these files come from the
    // earlier creation.
    EXPECT_FALSE(isam_test::file_bytes(s + ".DAT").empty());
}

// The BBS's side creates its files in lower case: a set is found by the
// whole name of each file in any case, and never made again in a second
// spelling beside the one there.
TEST_F(file_set_test, files_in_another_case_are_the_set) {
    const std::string s = stem("ZINTRA");
    isam_file_def d = isam_test::verify_def(0);
    d.file_name = s.c_str();
    ASSERT_EQ(create_file_set(d), 0);
    std::vector<uint8_t> rec = isam_test::verify_record("JOHN Q SMITH", "(813)555-1212");
    ASSERT_EQ(add_record(d.file_number_out, rec.data()), 0);
    ASSERT_EQ(close_file_set(d), 0);
    std::filesystem::rename(s + ".DAT", path("zintra.dat"));
    std::filesystem::rename(s + ".IDX", path("Zintra.Idx"));

    EXPECT_EQ(create_file_set(d), err::data_exists);
    ASSERT_EQ(open_file_set(d), 0);
    std::vector<uint8_t> found(rec.size());
    EXPECT_EQ(find_record(int16_t(d.file_number_out + 1), rec.data(), found.data()), 0);
    EXPECT_EQ(found, rec);
    ASSERT_EQ(close_file_set(d), 0);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path(""))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Zintra.Idx", "zintra.dat"}));
}

TEST_F(file_set_test, open_with_a_member_fewer_fails_with_124) {
    const std::string s = stem("M");
    isam_file_def one = isam_test::verify_def(0);
    one.file_name = s.c_str();
    one.index_count = 1;
    ASSERT_EQ(create_file_set(one), 0);
    ASSERT_EQ(close_file_set(one), 0);
    isam_file_def two = isam_test::verify_def(mode_shared);
    two.file_name = s.c_str();
    open_lock_file();
    const int before = isam_test::open_descriptors();
    EXPECT_EQ(open_file_set(two), 124);
    EXPECT_EQ(isam_error_file, 1);
    EXPECT_EQ(two.file_number_out, -1);
    EXPECT_EQ(isam_test::open_descriptors(), before);
    for (int16_t n = 1; n < 4; ++n) EXPECT_EQ(engine.files[n].file_status, 'n') << n;
    EXPECT_FALSE(record_layer.set_marker[1]);
    // A missing index file: 12 for the index, the data file closed again.
    std::filesystem::remove(s + ".IDX");
    EXPECT_EQ(open_file_set(one), 12);
    EXPECT_EQ(isam_error_file, 2);
    EXPECT_EQ(engine.files[1].file_status, 'n');
    EXPECT_EQ(isam_test::open_descriptors(), before);
}

TEST_F(file_set_test, stop_closes_the_sets_only) {
    const std::string s = stem("S");
    isam_file_def d = isam_test::verify_def(0);
    d.file_name = s.c_str();
    ASSERT_EQ(create_file_set(d), 0);
    ASSERT_EQ(create_data_file(5, path("LOOSE.DAT").c_str(), 20, 0, 0), 0);
    const int before = isam_test::open_descriptors();
    EXPECT_EQ(stop_isam(), 0);
    EXPECT_EQ(isam_test::open_descriptors(), before - 2) << "the set's two files closed";
    EXPECT_EQ(get_file_control(0).value, nullptr);
    EXPECT_EQ(get_file_control(0).status, 47);
}

}  // namespace

namespace {

using namespace isam;

class creation_race_test : public isam_test::engine_test {};

// Processes that all find the set missing and make it at the same moment
// (released together from a barrier), each then storing its own record:
// one of them creates the set, every other opens what it made, and no
// record is lost to a file another process removed or truncated.
TEST_F(creation_race_test, one_set_made_every_process_opens_it) {
    constexpr int processes = 8;
    constexpr int rounds = 20;
    const std::string lock = path("LOCK.DAT");
    ASSERT_EQ(create_data_file(0, lock.c_str(), 16, 0, 0), 0);
    ASSERT_EQ(close_file(0), 0);
    for (int round = 0; round < rounds; ++round) {
        const std::string s = path("Z" + std::to_string(round));
        std::vector<isam_test::child_process> kids;
        for (int k = 0; k < processes; ++k) {
            kids.push_back(isam_test::start_child([&, k](isam_test::child_process& c) {
                isam_file_def d = isam_test::verify_def(mode_shared | mode_permanent);
                d.file_name = s.c_str();
                // Real pauses between attempts at a held lock, as between
                // doors, and a lock file handle of its own: region locks
                // exclude other handles only.
                platform::files = &platform::posix::file_service;
                if (open_file(0, lock.c_str(), mode_shared | mode_permanent)) return 2;
                isam_test::child_signal(c);
                isam_test::child_wait(c);
                if (int16_t rc = open_or_create_file_set(d)) return 10 + rc % 100;
                std::vector<uint8_t> rec = isam_test::verify_record(
                    "CALLER " + std::to_string(k), "(813)555-00" + std::to_string(10 + k));
                set_lock_mode(lock_exclusive);
                const int16_t added = add_record(d.file_number_out, rec.data());
                set_lock_mode(lock_none);
                if (added) return 120 + added % 100;
                return close_file_set(d) == 0 && stop_isam() == 0 ? 0 : 3;
            }));
        }
        for (auto& c : kids) isam_test::parent_wait(c);
        for (auto& c : kids) isam_test::parent_signal(c);
        for (int k = 0; k < processes; ++k)
            EXPECT_EQ(isam_test::parent_reap(kids[size_t(k)]), 0) << "round " << round << ", process " << k;

        ASSERT_EQ(open_file(0, lock.c_str(), mode_shared | mode_permanent), 0);
        isam_file_def d = isam_test::verify_def(mode_shared | mode_permanent);
        d.file_name = s.c_str();
        ASSERT_EQ(open_file_set(d), 0) << "round " << round;
        const int16_t f = d.file_number_out;
        isam_test::expect_set_consistent(f, 2, "round " + std::to_string(round));
        EXPECT_EQ(isam_test::active_records(f).size(), size_t(processes)) << "round " << round;
        uint8_t buffer[isam_test::verify_length];
        for (int k = 0; k < processes; ++k) {
            std::vector<uint8_t> key(32, 0);
            const std::string name = "CALLER " + std::to_string(k);
            std::memcpy(key.data(), name.data(), name.size());
            EXPECT_EQ(find_record(int16_t(f + 1), key.data(), buffer), 0) << name << ", round " << round;
        }
        ASSERT_EQ(close_file_set(d), 0);
        ASSERT_EQ(close_file(0), 0);
    }
}

// Half-made sets no process is finishing: the open gives up after looking
// again for a while and removes nothing it did not make.
// A creator that moves its whole set into place between this process's
// look at the data file and its look at the index: the index is no stray
// one, and the set it belongs to is opened.
const char* finished_meanwhile = nullptr;
bool data_missing_until_first_look(const char* p) {
    if (finished_meanwhile != nullptr && std::string(p) == finished_meanwhile) {
        finished_meanwhile = nullptr;
        return true;
    }
    return platform::posix::file_service.file_missing(p);
}

TEST_F(creation_race_test, a_set_finished_between_two_looks_is_opened) {
    const std::string s = path("ZM");
    {
        isam_file_def d = isam_test::verify_def(mode_permanent);
        d.file_name = s.c_str();
        ASSERT_EQ(open_or_create_file_set(d), 0);
        ASSERT_EQ(close_file_set(d), 0);
    }
    const std::string data = s + ".DAT";
    platform::file_ops late = *platform::files;
    late.file_missing = data_missing_until_first_look;
    const platform::file_ops* before = platform::files;
    platform::files = &late;
    finished_meanwhile = data.c_str();
    isam_file_def d = isam_test::verify_def(mode_permanent);
    d.file_name = s.c_str();
    EXPECT_EQ(open_or_create_file_set(d), 0);
    EXPECT_EQ(finished_meanwhile, nullptr) << "the data file was never looked at";
    EXPECT_EQ(close_file_set(d), 0);
    platform::files = before;
}

TEST_F(creation_race_test, a_set_left_half_made_is_left_alone) {
    struct stray_case {
        const char* what;
        bool data, index;      // which files lie there (empty)
        int16_t want, want_file;
    };
    const stray_case cases[] = {
        {"index without its data file", false, true, err::index_exists, 1},
        {"empty data file, no index", true, false, err::read_failed, 0},
        {"empty data file and index", true, true, err::read_failed, 0},
    };
    for (const stray_case& c : cases) {
        const std::string s = path(c.data && c.index ? "HB" : c.data ? "HD" : "HI");
        if (c.data) std::ofstream(s + ".DAT").flush();
        if (c.index) std::ofstream(s + ".IDX").flush();
        isam_file_def d = isam_test::verify_def(mode_permanent);
        d.file_name = s.c_str();
        EXPECT_EQ(open_or_create_file_set(d), c.want) << c.what;
        EXPECT_EQ(isam_error_file, c.want_file) << c.what;
        EXPECT_EQ(std::filesystem::exists(s + ".DAT"), c.data) << c.what;
        EXPECT_EQ(std::filesystem::exists(s + ".IDX"), c.index) << c.what;
        for (int16_t n = 0; n < engine.block_count; ++n) EXPECT_EQ(engine.files[n].file_status, 'n') << c.what;
    }
}

}  // namespace

namespace {

using namespace isam;

class creation_aside_test : public isam_test::engine_test {};

// A creator killed before any write of its creation (as good as one held
// up for ever): the set is missing, or whole, and never half made, so the
// next opener gets a working set at once instead of waiting for a creator
// that will not finish. What the killed one made lies under its own names.
TEST_F(creation_aside_test, a_creator_killed_at_any_write_never_shows_a_half_made_set) {
    isam_file_def d = isam_test::verify_def(mode_shared | mode_permanent);
    for (int32_t n = 1;; ++n) {
        SCOPED_TRACE("killed before write " + std::to_string(n));
        ASSERT_LT(n, 100);
        const std::string s = path("ZS" + std::to_string(n));
        d.file_name = s.c_str();
        const pid_t pid = fork();
        if (pid == 0) {
            sim::kill_at_nth(sim::file_op::write, n);
            ::_exit(open_or_create_file_set(d) == 0 && close_file_set(d) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const bool killed = WEXITSTATUS(status) == sim::killed_status;
        if (!killed) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        const bool there = std::filesystem::exists(s + ".DAT");
        EXPECT_EQ(there, std::filesystem::exists(s + ".IDX")) << "a set half made";
        EXPECT_TRUE(there || killed);
        ASSERT_EQ(open_or_create_file_set(d), 0);
        isam_test::expect_set_consistent(d.file_number_out, 2, s);
        std::vector<uint8_t> rec = isam_test::verify_record("CALLER", "(813)555-0010");
        EXPECT_EQ(add_record(d.file_number_out, rec.data()), 0);
        ASSERT_EQ(close_file_set(d), 0);
        if (!killed) break;
    }
}

}  // namespace
