// tests/tools/check_test.cpp - the checking and repair tool: sound sets pass;
// each kind of damage is found and named (structural, or a disagreement
// naming the record positions it concerns); the repair leaves a set that
// passes and works; unique collisions are left out and reported; sets in
// use are refused; the executable's exit statuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>

#include "btree/delete.h"
#include "btree/insert.h"
#include "btree/search.h"
#include "tests/isam/reliability.h"

namespace reliability {
namespace {

using isam_test::patch_bytes;

void put32(std::vector<uint8_t>& b, int32_t v) {
    b.resize(4);
    isam::put_i32(b.data(), v);
}
std::vector<uint8_t> le32(int32_t v) {
    std::vector<uint8_t> b;
    put32(b, v);
    return b;
}
int32_t disk_i32(const std::string& path, int64_t offset) {
    const auto b = isam_test::file_bytes(path);
    return isam::get_i32(b.data() + offset);
}

// In a child process: a fresh engine with the three sets of dir open as the
// door opens them, DUMMYLOK always shared and the other two in data_mode.
// 0 when they are open, else the step that failed.
int open_sets_in_child(const std::string& dir, int16_t data_mode) {
    drop_engine();
    sim::install();
    if (isam::init_isam(6, 7, 4) != 0) return 1;
    std::string stems[3];
    isam::isam_file_def d[3];
    for (size_t i = 0; i < 3; ++i) {
        stems[i] = dir + "/" + door_sets[i].name;
        d[i] = isamcheck::make_def(door_sets[i], stems[i].c_str(), i == 0 ? mode_door : data_mode);
        if (isam::open_file_set(d[i]) != 0) return 2;
    }
    return 0;
}

class check_test : public sets_test {
protected:
    // Fresh sets with 60 users (every fifth deleted) and two ZINTRA records.
    void fresh() {
        drop_engine();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        records_.clear();
        positions_.clear();
        make_sets();
        open_sets();
        fill_users(60);
        for (auto v : {verify_record("Ann Lee", "(555)111-2222"), verify_record("Bob Roe", "(555)333-4444")}) {
            isam::set_lock_mode(isam::lock_exclusive);
            ASSERT_EQ(isam::add_record(zintra, v.data()), 0);
            isam::set_lock_mode(isam::lock_none);
        }
        close_sets();
    }
    // Runs change with the sets open as the door opens them.
    void with_sets_open(const std::function<void()>& change) {
        open_sets();
        change();
        close_sets();
    }
    // After a repair: every set passes and the engine works on USERS.
    void expect_usable(const std::string& where) {
        isamcheck::check_report all;
        isamcheck::check_directory(dir_, all);
        EXPECT_TRUE(all.sound()) << where << "\n" << all.text();
        open_sets();
        auto extra = user_record("After", "Repair", 5);
        std::vector<uint8_t> buf(static_cast<size_t>(isamcheck::user_length));
        isam::set_lock_mode(isam::lock_exclusive);
        EXPECT_EQ(isam::add_record(users, extra.data()), 0) << where;
        isam::set_lock_mode(isam::lock_none);
        EXPECT_EQ(isam::find_record(user_index, user_key(extra).data(), buf.data()), 0) << where;
        EXPECT_EQ(buf, extra) << where;
        close_sets();
        isamcheck::set_report r = check(isamcheck::users_set);
        EXPECT_TRUE(r.sound()) << where << lines(r);
    }
};

TEST_F(check_test, sound_sets_pass_with_their_figures) {
    fresh();
    // A repair opens the sets exclusively, which the headers record; the
    // check after it only reads and changes no byte.
    (void)repair(isamcheck::users_set);
    std::vector<std::vector<uint8_t>> before;
    for (const char* f : {"DUMMYLOK.DAT", "USERS.DAT", "USERS.IDX", "ZINTRA.DAT", "ZINTRA.IDX"})
        before.push_back(isam_test::file_bytes(file(f)));
    isamcheck::check_report all;
    isamcheck::check_directory(dir_, all);
    size_t n = 0;
    for (const char* f : {"DUMMYLOK.DAT", "USERS.DAT", "USERS.IDX", "ZINTRA.DAT", "ZINTRA.IDX"})
        EXPECT_TRUE(isam_test::file_bytes(file(f)) == before[n++]) << f << " changed by the check";
    ASSERT_EQ(all.sets.size(), 3u);
    EXPECT_TRUE(all.sound()) << all.text();
    const isamcheck::set_report& u = all.sets[1];
    EXPECT_EQ(u.name, "USERS");
    EXPECT_EQ(u.records, 48);
    EXPECT_EQ(u.deleted, 12);
    EXPECT_EQ(u.header_count, 48);
    EXPECT_EQ(u.index_keys, (std::vector<int32_t>{48, 48}));
    EXPECT_EQ(all.sets[2].records, 2);
    EXPECT_NE(all.text().find("USERS: 48 records, 12 deleted, user_index 48 keys, level_index 48 keys: sound"),
              std::string::npos)
        << all.text();
    // Only the sets that are there are checked; an empty directory is not sound.
    std::filesystem::remove(file("ZINTRA.DAT"));
    std::filesystem::remove(file("ZINTRA.IDX"));
    isamcheck::check_directory(dir_, all);
    EXPECT_EQ(all.sets.size(), 2u);
    EXPECT_TRUE(all.sound());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    isamcheck::check_directory(dir_, all);
    EXPECT_TRUE(all.sets.empty());
    EXPECT_FALSE(all.sound());
}

struct damage_case {
    const char* what;
    // Damages the fresh sets; returns the record positions the findings
    // must name (empty for structural damage).
    std::function<std::set<int32_t>()> damage;
    bool structural;
    bool repairable;
};

TEST_F(check_test, each_damage_is_found_and_repair_leaves_a_working_set) {
    const std::string dat = file("USERS.DAT"), idx = file("USERS.IDX");
    const std::vector<damage_case> cases = {
        {"active count one too high",
         [&]() {
             patch_bytes(dat, 20, le32(disk_i32(dat, 20) + 1));
             return std::set<int32_t>{};
         },
         false, true},
        {"deleted chain in a cycle",
         [&]() {
             const int32_t head = disk_i32(dat, 24);
             patch_bytes(dat, head + 1, le32(head));
             return std::set<int32_t>{};
         },
         true, true},
        {"deleted chain reaching an active record",
         [&]() {
             patch_bytes(dat, 24, le32(positions_[1]));
             return std::set<int32_t>{};
         },
         true, true},
        {"a record lost its key",
         [&]() {
             with_sets_open([&] {
                 EXPECT_EQ(btree::delete_key(user_index, user_key(records_[2]).data(), positions_[2]), 0);
             });
             return std::set<int32_t>{positions_[2]};
         },
         false, true},
        {"a key names a deleted record",
         [&]() {
             with_sets_open([&] {
                 EXPECT_EQ(btree::add_key(user_index, user_key(user_record("Ghost", "Lee", 1)).data(),
                                          positions_[0], 0), 0);
             });
             return std::set<int32_t>{positions_[0]};
         },
         false, true},
        {"a record changed behind its keys",
         [&]() {
             std::vector<uint8_t> level(2);
             isam::put_i16(level.data(), 77);
             patch_bytes(dat, positions_[3] + isamcheck::user_level_offset, level);
             return std::set<int32_t>{positions_[3]};
         },
         false, true},
        {"a slot marked deleted that the chain does not reach",
         [&]() {
             patch_bytes(dat, positions_[4], {0xFF});
             return std::set<int32_t>{positions_[4]};
         },
         false, true},
        {"a record allocated past the end of the file but never written",
         [&]() {
             // The file ends exactly at its logical end (no pre-filled tail).
             const int32_t end = disk_i32(dat, 28);
             std::filesystem::resize_file(dat, uintmax_t(end) + 1);
             patch_bytes(dat, 28, le32(end + isamcheck::user_length));
             patch_bytes(dat, 32, le32(end + isamcheck::user_length));
             return std::set<int32_t>{end + 1};
         },
         false, true},
        {"a logical end records beyond the end of the file",
         [&]() {
             const int32_t end = disk_i32(dat, 28);
             std::filesystem::resize_file(dat, uintmax_t(end) + 1);
             patch_bytes(dat, 28, le32(end + 3 * isamcheck::user_length));
             patch_bytes(dat, 32, le32(end + 3 * isamcheck::user_length));
             return std::set<int32_t>{};
         },
         true, false},
        {"a logical end of 2^31 - 1",
         [&]() {
             patch_bytes(dat, 28, le32(INT32_MAX));
             patch_bytes(dat, 32, le32(INT32_MAX));
             return std::set<int32_t>{};
         },
         true, false},
        {"the header names a leaf as the root",
         [&]() {
             const int32_t root = disk_i32(idx, 40);
             patch_bytes(idx, 40, le32(disk_i32(idx, root + 14)));
             return std::set<int32_t>{};
         },
         true, true},
        {"the root has a right neighbour",
         [&]() {
             // The second leaf's place on the leaf level, taken by the
             // root's own right link: the root level holds two inner
             // nodes and the leaves beyond.
             const int32_t root = disk_i32(idx, 40);
             patch_bytes(idx, root, le32(disk_i32(idx, root + 14)));
             return std::set<int32_t>{};
         },
         true, true},
        {"a leaf's keys out of order",
         [&]() {
             const int32_t root = disk_i32(idx, 40);
             const int32_t leaf = disk_i32(idx, root + 14);
             patch_bytes(idx, leaf + 14 + 4, {'z'});
             return std::set<int32_t>{};
         },
         true, true},
        {"an index header with the wrong key length",
         [&]() {
             std::vector<uint8_t> kl(2);
             isam::put_i16(kl.data(), 20);
             patch_bytes(idx, 64 + 58, kl);
             return std::set<int32_t>{};
         },
         true, true},
        {"the index file missing",
         [&]() {
             std::filesystem::remove(idx);
             return std::set<int32_t>{};
         },
         true, true},
        {"a data file that is not one of ours",
         [&]() {
             patch_bytes(dat, 0, {0x12, 0x34});
             return std::set<int32_t>{};
         },
         true, false},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const std::set<int32_t> named = c.damage();
        isamcheck::set_report r = check(isamcheck::users_set);
        EXPECT_FALSE(r.sound());
        EXPECT_EQ(!r.structural.empty(), c.structural) << lines(r);
        if (!c.structural) {
            EXPECT_EQ(r.positions, named) << lines(r);
        }
        // The other sets are not affected.
        EXPECT_TRUE(check(isamcheck::zintra_set).sound());
        isamcheck::set_repair fix = repair(isamcheck::users_set);
        EXPECT_FALSE(fix.refused);
        EXPECT_EQ(fix.done(), c.repairable) << lines(fix.after);
        if (c.repairable) expect_usable(c.what);
    }
}

TEST_F(check_test, repair_leaves_out_a_record_whose_unique_key_is_taken_and_says_so) {
    fresh();
    // The BBS's own program wrote a second Ann Lee over a record's name.
    std::vector<uint8_t> rec = user_record("U1001", "Lee", 2);
    patch_bytes(file("USERS.DAT"), positions_[6], std::vector<uint8_t>(rec.begin(), rec.begin() + 32));
    isamcheck::set_repair fix = repair(isamcheck::users_set);
    EXPECT_TRUE(fix.index_rebuilt);
    bool reported = false;
    for (const std::string& n : fix.notes)
        if (n.find("record " + std::to_string(positions_[6]) + " left out") != std::string::npos &&
            n.find("held by record " + std::to_string(positions_[1])) != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported) << testing::PrintToString(fix.notes);
    // The record keeps its place in the other index; the check names it.
    EXPECT_EQ(fix.index_keys, (std::vector<int32_t>{47, 48}));
    EXPECT_EQ(fix.after.positions, std::set<int32_t>{positions_[6]}) << lines(fix.after);
    EXPECT_TRUE(fix.after.structural.empty());
}

TEST_F(check_test, sets_in_use_by_another_process_are_refused) {
    fresh();
    // A door-like process has the sets open shared: the check runs, the
    // repair refuses. One with them open exclusively: the check refuses too.
    for (const int16_t mode : {mode_door, int16_t(isam::mode_permanent)}) {
        SCOPED_TRACE(mode);
        const std::string dir = dir_;
        isam_test::child_process c = isam_test::start_child([=](isam_test::child_process& ch) {
            if (const int failed = open_sets_in_child(dir, mode)) return failed;
            isam_test::child_signal(ch);
            isam_test::child_wait(ch);
            return 0;
        });
        isam_test::parent_wait(c);
        isamcheck::set_report r = check(isamcheck::users_set);
        EXPECT_EQ(r.in_use, mode != mode_door) << lines(r);
        EXPECT_EQ(r.sound(), mode == mode_door) << lines(r);
        isamcheck::set_repair fix = repair(isamcheck::users_set);
        EXPECT_TRUE(fix.refused);
        EXPECT_FALSE(fix.index_rebuilt);
        isam_test::parent_signal(c);
        EXPECT_EQ(isam_test::parent_reap(c), 0);
    }
    EXPECT_TRUE(check(isamcheck::users_set).sound());
}

// What a crash may leave that the format allows: notes, not damage, and a
// repair leaves a set a strict reader accepts (the file as long as its
// physical end, no node that was never written).
TEST_F(check_test, crash_states_the_format_allows_are_notes_and_the_repair_tidies_them) {
    const std::string dat = file("USERS.DAT"), idx = file("USERS.IDX");
    fresh();
    // A growth of the data file whose header write was cut short.
    const auto size = int64_t(std::filesystem::file_size(dat));
    ASSERT_EQ(size, int64_t(disk_i32(dat, 32)) + 1);
    patch_bytes(dat, size, std::vector<uint8_t>(700, 0xFF));
    // An index node allocated at the logical end and never written.
    const int32_t end = disk_i32(idx, 28);
    patch_bytes(idx, end + 1, std::vector<uint8_t>(512, 0xFF));
    patch_bytes(idx, 28, le32(end + 512));
    if (disk_i32(idx, 32) < end + 512) patch_bytes(idx, 32, le32(end + 512));

    isamcheck::set_report r = check(isamcheck::users_set);
    EXPECT_TRUE(r.sound()) << lines(r);
    ASSERT_EQ(r.notes.size(), 2u) << testing::PrintToString(r.notes);
    EXPECT_NE(r.notes[0].find("700 bytes past its physical end"), std::string::npos) << r.notes[0];
    EXPECT_NE(r.notes[1].find("never written, at " + std::to_string(end + 1)), std::string::npos) << r.notes[1];

    isamcheck::set_repair fix = repair(isamcheck::users_set);
    EXPECT_TRUE(fix.done()) << lines(fix.after);
    EXPECT_TRUE(fix.after.notes.empty()) << testing::PrintToString(fix.after.notes);
    EXPECT_EQ(int64_t(std::filesystem::file_size(dat)), int64_t(disk_i32(dat, 32)) + 1);
    expect_usable("after the tidy");
}

// A root split cut short before the header named the new root leaves the
// old root with the node split off it beside it on one level: a note, and
// the repair rebuilds the index.
TEST_F(check_test, a_root_split_cut_short_is_a_note) {
    const std::string idx = file("ZINTRA.IDX");
    fresh();
    int32_t root = 0;
    for (int n = 0; n < 60; ++n) {
        with_sets_open([&] {
            auto v = verify_record("Z" + std::to_string(100 + n), "(555)000-" + std::to_string(1000 + n));
            isam::set_lock_mode(isam::lock_exclusive);
            ASSERT_EQ(isam::add_record(zintra, v.data()), 0);
            isam::set_lock_mode(isam::lock_none);
        });
        root = disk_i32(idx, 40);
        const auto b = isam_test::file_bytes(idx);
        if (b[size_t(root) + 12] == 0) break;   // the first root split
    }
    const auto b = isam_test::file_bytes(idx);
    ASSERT_EQ(b[size_t(root) + 12], 0) << "no root split";
    ASSERT_EQ(isam::get_i16(b.data() + root + 8), 2) << "the new root names two leaves";
    // The header still naming the old root, the left of the two.
    patch_bytes(idx, 40, le32(disk_i32(idx, root + 14)));
    isamcheck::set_report r = check(isamcheck::zintra_set);
    EXPECT_TRUE(r.sound()) << lines(r);
    ASSERT_EQ(r.notes.size(), 1u) << testing::PrintToString(r.notes);
    EXPECT_NE(r.notes[0].find("a root split cut short"), std::string::npos) << r.notes[0];
    isamcheck::set_repair fix = repair(isamcheck::zintra_set);
    EXPECT_TRUE(fix.done()) << lines(fix.after);
    EXPECT_TRUE(fix.after.notes.empty()) << testing::PrintToString(fix.after.notes);
}

// A set the door's engine cannot open (index nodes larger than its own) is
// well formed and said to be so, with the reason the door refuses it.
TEST_F(check_test, nodes_larger_than_the_door_takes_are_named) {
    ASSERT_EQ(isam::init_isam(6, 7, 8), 0);
    isam::isam_file_def d = def(isamcheck::users_set);
    ASSERT_EQ(isam::create_file_set(d), 0);
    ASSERT_EQ(isam::close_file_set(d), 0);
    ASSERT_EQ(isam::stop_isam(), 0);
    isamcheck::set_report r = check(isamcheck::users_set);
    EXPECT_TRUE(r.structural.empty() && r.disagreements.empty()) << lines(r);
    EXPECT_FALSE(r.sound());
    EXPECT_NE(r.door_refuses.find("1024 bytes"), std::string::npos) << r.door_refuses;
    isamcheck::check_report all;
    all.sets.push_back(r);
    EXPECT_NE(all.text().find("well formed, but the door cannot open it"), std::string::npos) << all.text();
}

// An index whose data file is gone is reported and left for the sysop.
TEST_F(check_test, an_index_without_its_data_file_is_reported_and_left) {
    fresh();
    std::filesystem::remove(file("ZINTRA.DAT"));
    const auto before = isam_test::file_bytes(file("ZINTRA.IDX"));
    isamcheck::set_report r = check(isamcheck::zintra_set);
    EXPECT_TRUE(r.present);
    ASSERT_EQ(r.structural.size(), 1u) << lines(r);
    EXPECT_NE(r.structural[0].find("without its data file"), std::string::npos) << lines(r);
    isamcheck::set_repair fix = repair(isamcheck::zintra_set);
    EXPECT_FALSE(fix.done());
    EXPECT_TRUE(isam_test::file_bytes(file("ZINTRA.IDX")) == before);
    EXPECT_FALSE(std::filesystem::exists(file("ZINTRA.DAT")));
}

// Two ZINTRA records for one caller or one number, as a save cut short and
// the run after it leave them: the repair keeps one of each pair (the
// verified one, else the one the index leads to) and says what it removed.
TEST_F(check_test, repair_resolves_zintra_duplicates) {
    struct dup_case {
        const char* what;
        std::vector<uint8_t> first, second;   // first stored, then its keys lost
        bool keep_first;
    };
    auto rec = [](const char* name, const char* phone, uint8_t verified) {
        std::vector<uint8_t> r = verify_record(name, phone);
        r[46] = verified;
        return r;
    };
    const dup_case cases[] = {
        {"one caller, the first verified", rec("Cy Doe", "(555)777-8888", 1),
         rec("Cy Doe", "(555)777-9999", 0), true},
        {"one caller, neither verified: the one the index leads to",
         rec("Cy Doe", "(555)777-8888", 0), rec("Cy Doe", "(555)777-8888", 0), false},
        {"one number, the second verified", rec("Cy Doe", "(555)777-8888", 0),
         rec("Di Fox", "(555)777-8888", 1), false},
    };
    for (const dup_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        int32_t first_at = 0, second_at = 0;
        with_sets_open([&] {
            std::vector<uint8_t> a = c.first, b = c.second;
            isam::set_lock_mode(isam::lock_exclusive);
            ASSERT_EQ(isam::add_record(zintra, a.data()), 0);
            first_at = isam::record_layer.data[zintra].current_position;
            isam::set_lock_mode(isam::lock_none);
            // The first record's keys lost, as a crash mid-save loses them.
            (void)btree::delete_key(user_idx, a.data(), first_at);
            (void)btree::delete_key(phone_idx, a.data() + 32, first_at);
            isam::set_lock_mode(isam::lock_exclusive);
            ASSERT_EQ(isam::add_record(zintra, b.data()), 0);
            second_at = isam::record_layer.data[zintra].current_position;
            isam::set_lock_mode(isam::lock_none);
        });
        EXPECT_FALSE(check(isamcheck::zintra_set).sound());
        isamcheck::set_repair fix = repair(isamcheck::zintra_set);
        EXPECT_TRUE(fix.done()) << lines(fix.after);
        const int32_t gone = c.keep_first ? second_at : first_at;
        const int32_t kept = c.keep_first ? first_at : second_at;
        bool said = false;
        for (const std::string& n : fix.notes)
            said = said || (n.find("record " + std::to_string(gone) + " removed") != std::string::npos &&
                            n.find("record " + std::to_string(kept) + ", which is kept") != std::string::npos);
        EXPECT_TRUE(said) << testing::PrintToString(fix.notes);
        EXPECT_EQ(fix.after.records, 3);
        open_sets();
        std::vector<uint8_t> buf(47);
        ASSERT_EQ(isam::find_record(user_idx, c.second.data(), buf.data()), 0);
        EXPECT_EQ(buf, c.keep_first ? c.first : c.second);
        close_sets();
    }
}

// The tool run by the shell after a prefix (a limit to set, or a command
// that runs it).
int run_tool_in(const std::string& prefix, const std::string& args, std::string& out) {
    out.clear();
    FILE* p = ::popen(
        ("exec 2>&1; " + prefix + " " + std::string(ZINTRA_ISAMCHECK) + " " + args).c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_tool(const std::string& args, std::string& out) { return run_tool_in("", args, out); }

std::string all_notes(const isamcheck::set_report& r) {
    std::string t;
    for (const std::string& n : r.notes) t += n + "\n";
    return t;
}

// At 128-byte nodes the user index takes three keys a node and grows deep
// fast. The add its tree can no longer take is refused before anything is
// written; the set stays sound; the check warns before the limit; the
// repair packs the tree so that adds go on.
TEST_F(check_test, an_add_the_tree_cannot_take_is_refused_and_the_repair_packs_the_tree) {
    make_sets(2, 1);
    open_sets(2, 1);
    uint32_t seed = 26;
    auto next_name = [&]() {
        seed = seed * 1103515245u + 12345u;
        return "N" + std::to_string(seed % 100000000u);
    };
    int added = 0, rc = 0;
    int16_t refused_file = 0;
    bool warned = false;
    std::vector<uint8_t> rec;
    while (added < 20000) {
        rec = user_record(next_name(), "Deep", int16_t(added % 9 + 1));
        isam::set_lock_mode(isam::lock_exclusive);
        rc = isam::add_record(users, rec.data());
        refused_file = isam::isam_error_file;
        isam::set_lock_mode(isam::lock_none);
        if (rc != 0) break;
        ++added;
        if (!warned &&
            btree::inner_levels(isam::engine.files[user_index]).value == btree::max_reached_levels - 2) {
            close_sets();
            const isamcheck::set_report r = check(isamcheck::users_set);
            EXPECT_TRUE(r.sound()) << lines(r);
            EXPECT_NE(all_notes(r).find("user_index: its tree has 8 inner levels, the engine walks 10; "
                                        "it can take about "),
                      std::string::npos)
                << all_notes(r);
            warned = true;
            open_sets(2, 1);
        }
    }
    EXPECT_TRUE(warned);
    ASSERT_EQ(rc, isam::err::tree_too_deep) << added << " adds";
    EXPECT_EQ(refused_file, user_index);
    EXPECT_GT(added, 1000);
    // The refused add wrote nothing; a rewrite that changes the full
    // tree's key is refused the same way, one that leaves it is made.
    const auto dat = isam_test::file_bytes(file("USERS.DAT")),
               idx = isam_test::file_bytes(file("USERS.IDX"));
    isam::set_lock_mode(isam::lock_exclusive);
    EXPECT_EQ(isam::add_record(users, rec.data()), isam::err::tree_too_deep);
    isam::set_lock_mode(isam::lock_none);
    EXPECT_TRUE(isam_test::file_bytes(file("USERS.DAT")) == dat);
    EXPECT_TRUE(isam_test::file_bytes(file("USERS.IDX")) == idx);
    std::vector<uint8_t> found(static_cast<size_t>(isamcheck::user_length));
    std::vector<uint8_t> changed;
    isam::set_lock_mode(isam::lock_exclusive);
    ASSERT_EQ(isam::first_record(users, found.data()), 0);
    changed = found;
    changed[0] = 'Q';
    EXPECT_EQ(isam::rewrite_record(users, found.data(), changed.data()), isam::err::tree_too_deep);
    changed = found;
    changed[300] ^= 1;
    EXPECT_EQ(isam::rewrite_record(users, found.data(), changed.data()), 0);
    isam::set_lock_mode(isam::lock_none);
    close_sets();
    isamcheck::set_report r = check(isamcheck::users_set);
    EXPECT_TRUE(r.sound()) << lines(r);
    EXPECT_EQ(r.records, added);
    EXPECT_NE(all_notes(r).find(
                  "user_index: its tree has 10 inner levels, the engine walks 10; it takes no more"),
              std::string::npos)
        << all_notes(r);

    isamcheck::set_repair fix = repair(isamcheck::users_set);
    EXPECT_TRUE(fix.done()) << lines(fix.after);
    open_sets(2, 1);
    const int16_t packed = btree::inner_levels(isam::engine.files[user_index]).value;
    EXPECT_LE(packed, btree::max_reached_levels - 2);
    rec = user_record("After", "Packing", 3);
    isam::set_lock_mode(isam::lock_exclusive);
    EXPECT_EQ(isam::add_record(users, rec.data()), 0);
    isam::set_lock_mode(isam::lock_none);
    close_sets();
    EXPECT_TRUE(check(isamcheck::users_set).sound());
}

// Beside a process that adds and deletes records all the time, the check
// reports no damage; damage laid into the files meanwhile is found and
// named by its record.
TEST_F(check_test, beside_writers_only_real_damage_is_reported) {
    fresh();
    const std::string dir = dir_, stop = file("stop");
    isam_test::child_process c = isam_test::start_child([=](isam_test::child_process& ch) {
        if (const int failed = open_sets_in_child(dir, mode_door)) return failed;
        isam_test::child_signal(ch);
        for (int n = 0; !std::filesystem::exists(stop); ++n) {
            std::vector<uint8_t> rec = user_record("W" + std::to_string(n % 40), "Busy",
                                                   int16_t(n % 9 + 1));
            isam::set_lock_mode(isam::lock_exclusive);
            const int16_t rc = n % 80 < 40 ? isam::add_record(users, rec.data())
                               : isam::find_record(user_index, user_key(rec).data(), rec.data()) == 0
                                   ? isam::delete_record(users, rec.data())
                                   : 0;
            isam::set_lock_mode(isam::lock_none);
            if (rc != 0) return 3;
        }
        return 0;
    });
    isam_test::parent_wait(c);
    std::string out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run_tool(dir_, out), 0) << out;
    // A record whose name changed under its key.
    patch_bytes(file("USERS.DAT"), positions_[7] + 16, {'X'});
    EXPECT_EQ(run_tool(dir_, out), 1) << out;
    EXPECT_NE(out.find("record " + std::to_string(positions_[7]) + " has no key"), std::string::npos)
        << out;
    {
        std::FILE* f = std::fopen(stop.c_str(), "w");
        if (f) std::fclose(f);
    }
    EXPECT_EQ(isam_test::parent_reap(c), 0);
}

// A holder's name is its owner's choice: its printable characters are
// shown, a control byte in it never reaches the sysop's terminal.
TEST_F(check_test, a_holder_named_with_control_bytes_is_named_without_them) {
    fresh();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(file("USERS.DAT").c_str(), O_RDONLY);
        ::prctl(PR_SET_NAME, "x\x1b[2Jy\a");
        (void)!::write(ready[1], fd >= 0 ? "1" : "0", 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    std::string out;
    EXPECT_EQ(run_tool("--repair " + dir_, out), 3) << out;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_NE(out.find("PID " + std::to_string(pid) + " (x[2Jy)"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "a raw ESC reached the output";
    EXPECT_EQ(out.find('\a'), std::string::npos) << "a raw BEL reached the output";
}

// A repair needs the set to itself: a plain process that holds a file open
// without any lock (as the DOS emulator does) is named and the set left
// alone. A linked index stays a link; a file the repair reports unchanged
// keeps every byte.
TEST_F(check_test, repair_names_every_holder_keeps_links_and_leaves_unchanged_files_alone) {
    fresh();
    std::string out;
    FILE* holder = ::popen(("echo $$; exec sleep 30 < " + file("USERS.DAT")).c_str(), "r");
    ASSERT_NE(holder, nullptr);
    char pid_line[32] = {};
    ASSERT_NE(std::fgets(pid_line, sizeof pid_line, holder), nullptr);
    const pid_t holder_pid = pid_t(std::atol(pid_line));
    for (int i = 0; i < 100 && run_tool("--repair " + dir_, out) != 3; ++i) ::usleep(20000);
    EXPECT_NE(out.find("USERS: refused"), std::string::npos) << out;
    EXPECT_NE(out.find("PID " + std::to_string(holder_pid) +
                       " (sleep); not repaired: stop the BBS's nodes and the door first"),
              std::string::npos)
        << out;
    ::kill(holder_pid, SIGTERM);
    ::pclose(holder);

    const std::string real = dir_ + "/real";
    std::filesystem::create_directories(real);
    std::filesystem::rename(file("USERS.IDX"), real + "/USERS.IDX");
    std::filesystem::create_symlink(real + "/USERS.IDX", file("USERS.IDX"));
    const auto lock = isam_test::file_bytes(file("DUMMYLOK.DAT"));
    EXPECT_EQ(run_tool("--repair " + dir_, out), 0) << out;
    EXPECT_NE(out.find("DUMMYLOK: unchanged"), std::string::npos) << out;
    EXPECT_TRUE(isam_test::file_bytes(file("DUMMYLOK.DAT")) == lock);
    EXPECT_TRUE(std::filesystem::is_symlink(file("USERS.IDX")));
    EXPECT_FALSE(std::filesystem::exists(real + "/USERS.IDX.new"));
    EXPECT_EQ(run_tool(dir_, out), 0) << out;
}

// States a sysop meets, as the tool names them, and what its repair makes
// of them: the real reason an open fails, two spellings of one file, a
// link to nothing, an index header claiming nodes the file never got, a
// set a killed creation left without records.
TEST_F(check_test, odd_states_are_named_with_their_reason_and_repaired_where_they_can_be) {
    struct odd_case {
        const char* what;
        std::function<void(const std::string& dir)> make;
        std::string run;  // the tool's arguments before DIR
        int check_status;
        const char* check_says;
        int repair_status;  // -1: no repair
        const char* repair_says;
    };
    const std::vector<odd_case> cases = {
        {"too few file descriptors", [](const std::string&) {}, "ulimit -n 5; exec", 1,
         "cannot be opened: too many open files (raise the limit, ulimit -n)", -1, ""},
        {"both spellings of ZINTRA.DAT",
         [](const std::string& d) {
             std::filesystem::copy_file((d + "/ZINTRA.DAT"), (d + "/zintra.dat"));
         },
         "", 1, "ZINTRA.DAT and zintra.dat are both there: the tools open one, the DOS BBS another", 1,
         "zintra.dat are both there: the tools open one, the DOS BBS another; keep the right one and "
         "move the "
         "others away; not repaired"},
        {"a link to nothing",
         [](const std::string& d) {
             std::filesystem::remove((d + "/ZINTRA.DAT"));
             std::filesystem::create_symlink((d + "/gone/ZINTRA.DAT"), (d + "/ZINTRA.DAT"));
         },
         "", 1, "ZINTRA.DAT is a symbolic link to ", -1, ""},
        {"an index header beyond its file",
         [](const std::string& d) {
             const auto size = int32_t(std::filesystem::file_size((d + "/USERS.IDX")));
             patch_bytes((d + "/USERS.IDX"), 28, le32(size + 1023));
             patch_bytes((d + "/USERS.IDX"), 32, le32(size + 1023));
         },
         "", 1, "lies beyond the end of the file", 0, "USERS: repaired"},
        {"an empty ZINTRA.DAT without its index",
         [](const std::string& d) {
             std::filesystem::resize_file((d + "/ZINTRA.DAT"), 0);
             std::filesystem::remove((d + "/ZINTRA.IDX"));
         },
         "", 1, "ZINTRA", 0,
         "the data file of 0 bytes held no record (a creation cut short): the set was made afresh"},
        {"ZINTRA.DAT of its header alone, without its index",
         [](const std::string& d) {
             std::filesystem::resize_file((d + "/ZINTRA.DAT"), size_t(isam::data_header_region(47)));
             patch_bytes((d + "/ZINTRA.DAT"), 20, le32(0));
             patch_bytes((d + "/ZINTRA.DAT"), 28, le32(isam::data_header_region(47) - 1));
             std::filesystem::remove((d + "/ZINTRA.IDX"));
         },
         "", 1, "index file missing", 0, "ZINTRA: repaired"},
    };
    for (const odd_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        c.make(dir_);
        std::string out;
        EXPECT_EQ(run_tool_in(c.run, dir_, out), c.check_status) << out;
        EXPECT_NE(out.find(c.check_says), std::string::npos) << out;
        EXPECT_EQ(out.find("in use by another process"), std::string::npos) << out;
        if (c.repair_status < 0) continue;
        EXPECT_EQ(run_tool_in(c.run, "--repair " + dir_, out), c.repair_status) << out;
        EXPECT_NE(out.find(c.repair_says), std::string::npos) << out;
        if (c.repair_status == 0) {
            EXPECT_EQ(run_tool(dir_, out), 0) << out;
        }
    }
    // A set on read-only media is checked, where a private mount can be made.
    fresh();
    std::string out;
    const std::string ro = dir_ + "-ro";
    std::filesystem::create_directories(ro);
    const int status = run_tool_in("exec unshare -m sh -c 'mount --bind " + dir_ + " " + ro +
                                       " && mount -o remount,ro,bind " + ro + " && exec \"$0\" \"$@\"' ",
                                   ro, out);
    std::filesystem::remove(ro);
    if (out.find("Operation not permitted") != std::string::npos ||
        out.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no private mounts here: " << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("USERS: 48 records"), std::string::npos) << out;
}

TEST_F(check_test, the_tool_prints_its_findings_and_answers_with_its_exit_status) {
    fresh();
    std::string out;
    EXPECT_EQ(run_tool(dir_, out), 0) << out;
    EXPECT_NE(out.find("USERS: 48 records, 12 deleted"), std::string::npos) << out;
    patch_bytes(file("USERS.DAT"), 20, le32(49));
    EXPECT_EQ(run_tool(dir_, out), 1) << out;
    EXPECT_NE(out.find("the header counts 49 active records, 48 were found"), std::string::npos) << out;
    EXPECT_EQ(run_tool("--repair " + dir_, out), 0) << out;
    EXPECT_EQ(run_tool(dir_, out), 0) << out;
    EXPECT_EQ(run_tool("", out), 2) << out;
    EXPECT_EQ(run_tool(dir_ + "/nothing-here", out), 2) << out;
    EXPECT_NE(out.find("nothing-here is not a directory"), std::string::npos) << out;
    EXPECT_EQ(run_tool("--repair " + dir_ + "/nothing-here", out), 2) << out;
    EXPECT_NE(out.find("nothing-here is not a directory"), std::string::npos) << out;
}

}  // namespace
}  // namespace reliability
