// tests/isam/records_test.cpp - finds, adds, rewrites, deletes and scans on
// door-shaped file sets, the record lock table, locks held by another
// process, and write faults at every step of an add and a rewrite.
#include <gtest/gtest.h>

#include "isam/records.h"
#include "tests/isam/sets.h"

namespace {

using namespace isam;
using isam_test::child_process;
using isam_test::disk_header;
using isam_test::index_entries;
using isam_test::user_key;
using isam_test::user_record;
using isam_test::verify_record;

constexpr int16_t users = 1, user_index = 2, level_index = 3;
constexpr int16_t zintra = 4, user_idx = 5, phone_idx = 6;

class records_test : public isam_test::engine_test {
protected:
    void SetUp() override {
        engine_test::SetUp();
        open_lock_file();
        users_stem_ = path("USERS");
        zintra_stem_ = path("ZINTRA");
        users_ = isam_test::users_def(mode_shared | mode_permanent);
        users_.file_name = users_stem_.c_str();
        zintra_ = isam_test::verify_def(mode_shared | mode_permanent);
        zintra_.file_name = zintra_stem_.c_str();
        for (isam_file_def* d : {&users_, &zintra_}) {
            ASSERT_EQ(create_file_set(*d), 0);
            ASSERT_EQ(close_file_set(*d), 0);
        }
        ASSERT_EQ(open_file_set(users_), 0);
        ASSERT_EQ(open_file_set(zintra_), 0);
        ASSERT_EQ(users_.file_number_out, users);
        ASSERT_EQ(zintra_.file_number_out, zintra);
    }

    // Adds the three users Ann Lee (level 10), Bob Lee (20), Cy Roe (10).
    void add_users() {
        recs_ = {user_record("Ann", "Lee", 10), user_record("Bob", "Lee", 20),
                 user_record("Cy", "Roe", 10)};
        for (auto& r : recs_) ASSERT_EQ(add_record(users, r.data()), 0);
    }

    // In a forked child with its own engine and the same files open:
    // runs act, signals, and waits for the parent before ending.
    template <typename Act>
    child_process other_process(Act act) {
        const std::string lock = path("LOCK.DAT"), u = users_stem_, z = zintra_stem_;
        return isam_test::start_child([=](child_process& c) {
            engine = engine_state{};
            sim::install();
            if (init_isam(6, 7, 4) != 0) return 1;
            if (open_file(0, lock.c_str(), mode_shared | mode_permanent) != 0) return 2;
            isam_file_def du = isam_test::users_def(mode_shared | mode_permanent);
            du.file_name = u.c_str();
            isam_file_def dz = isam_test::verify_def(mode_shared | mode_permanent);
            dz.file_name = z.c_str();
            if (open_file_set(du) != 0 || open_file_set(dz) != 0) return 3;
            const int rc = act();
            isam_test::child_signal(c);
            isam_test::child_wait(c);
            return rc;
        });
    }

    std::string users_stem_, zintra_stem_;
    isam_file_def users_, zintra_;
    std::vector<std::vector<uint8_t>> recs_;
};

int entries_in_use() {
    int n = 0;
    for (const lock_entry& e : record_layer.lock_table) n += e.file >= 0;
    return n;
}

TEST_F(records_test, find_and_rewrite_replace_only_the_changed_keys) {
    add_users();
    auto fourth = user_record("Dee", "Poe", 4);
    const int32_t syncs = sim::calls(sim::file_op::sync);
    ASSERT_EQ(add_record(users, fourth.data()), 0);
    EXPECT_EQ(sim::calls(sim::file_op::sync), syncs + 2) << "the data and the index file";
    isam_test::expect_set_consistent(users, 2, "after adds");
    std::vector<uint8_t> read(652), changed;
    ASSERT_EQ(find_record(user_index, user_key("Bob", "Lee").data(), read.data()), 0);
    EXPECT_EQ(read, recs_[1]);

    const auto names_before = index_entries(user_index);
    const auto levels_before = index_entries(level_index);
    changed = read;
    put_i16(changed.data() + 128, 90);
    ASSERT_EQ(rewrite_record(users, read.data(), changed.data()), 0);
    EXPECT_EQ(index_entries(user_index), names_before);
    const auto levels_after = index_entries(level_index);
    ASSERT_EQ(levels_after.size(), levels_before.size());
    // Descending level: 90 now sorts first, for Bob's position.
    EXPECT_EQ(levels_after.front().second, record_layer.data[users].current_position);
    EXPECT_EQ(levels_after.front().first[0], 0x7F);
    EXPECT_EQ(levels_after.front().first[1], uint8_t(~90));
    isam_test::expect_set_consistent(users, 2, "after the level change");

    // A rewrite that changes no key field writes the record only.
    std::vector<uint8_t> again = changed;
    again[400] ^= 0x55;
    const auto idx_before = isam_test::file_bytes(users_stem_ + ".IDX");
    const int32_t writes = sim::calls(sim::file_op::write);
    const int32_t syncs_before = sim::calls(sim::file_op::sync);
    ASSERT_EQ(rewrite_record(users, changed.data(), again.data()), 0);
    EXPECT_EQ(sim::calls(sim::file_op::write), writes + 1);
    EXPECT_EQ(sim::calls(sim::file_op::sync), syncs_before + 1) << "the data file made durable";
    EXPECT_EQ(isam_test::file_bytes(users_stem_ + ".IDX"), idx_before);
    std::vector<uint8_t> back(652);
    ASSERT_EQ(reread_record(users, back.data()), 0);
    EXPECT_EQ(back, again);
}

// Without record locks a find of a shared set reads each index node once
// and checks the record it finds; a record that cannot be read (as after a
// node read that overlapped another process's write) is found again.
TEST_F(records_test, a_find_whose_record_read_fails_finds_again) {
    add_users();
    std::vector<uint8_t> buf(652);
    const int32_t before = sim::calls(sim::file_op::read);
    ASSERT_EQ(find_record(user_index, user_key("Bob", "Lee").data(), buf.data()), 0);
    const int32_t per_find = sim::calls(sim::file_op::read) - before;
    for (int32_t nth = 1; nth <= per_find; ++nth) {
        std::fill(buf.begin(), buf.end(), 0);
        sim::fail_nth(sim::file_op::read, nth, 5);
        EXPECT_EQ(find_record(user_index, user_key("Bob", "Lee").data(), buf.data()), 0) << nth;
        EXPECT_EQ(buf, recs_[1]) << nth;
        sim::clear_faults();
    }
}

TEST_F(records_test, missing_key_and_no_current_record) {
    std::vector<uint8_t> buf(652);
    EXPECT_EQ(rewrite_record(users, buf.data(), buf.data()), 100);
    EXPECT_EQ(isam_error_file, users);
    EXPECT_EQ(delete_record(users, buf.data()), 100);
    add_users();
    ASSERT_EQ(find_record(user_index, user_key("Ann", "Lee").data(), buf.data()), 0);
    const int32_t current = record_layer.data[users].current_position;
    EXPECT_EQ(find_record(user_index, user_key("Dee", "Lee").data(), buf.data()), 101);
    EXPECT_EQ(isam_error_file, user_index);
    EXPECT_EQ(record_layer.data[users].current_position, current);
    EXPECT_EQ(find_record(users, user_key("Ann", "Lee").data(), buf.data()), 48)
        << "a data file is no index";
    EXPECT_EQ(add_record(user_index, buf.data()), 48);
}

TEST_F(records_test, duplicate_key_in_the_second_index_undoes_the_first) {
    auto a = verify_record("ann lee", "5551234");
    ASSERT_EQ(add_record(zintra, a.data()), 0);
    const auto names = index_entries(user_idx);
    const int32_t count = count_records(zintra).value;
    auto b = verify_record("bob lee", "5551234");
    EXPECT_EQ(add_record(zintra, b.data()), 2);
    EXPECT_EQ(isam_error_file, phone_idx);
    EXPECT_EQ(index_entries(user_idx), names);
    EXPECT_EQ(count_records(zintra).value, count);
    const int32_t head = disk_header(zintra_stem_ + ".DAT").deleted_head;
    EXPECT_EQ(head, 141 + 47) << "the position taken heads the deleted chain";
    auto c = verify_record("cy roe", "5559999");
    ASSERT_EQ(add_record(zintra, c.data()), 0);
    EXPECT_EQ(record_layer.data[zintra].current_position, head) << "and is used again";
    isam_test::expect_set_consistent(zintra, 2, "after the refused add");
}

// Giving back the locks of a failed change leaves its error as it was: the
// number and the file it concerns are still what the caller reports.
TEST_F(records_test, releasing_the_locks_keeps_the_error_of_the_change) {
    auto a = verify_record("ann lee", "5551234");
    ASSERT_EQ(add_record(zintra, a.data()), 0);
    for (int16_t release : {lock_none, lock_release}) {
        ASSERT_EQ(set_lock_mode(lock_exclusive), 0);
        auto b = verify_record("bob lee", "5551234");
        ASSERT_EQ(add_record(zintra, b.data()), err::key_exists);
        EXPECT_EQ(set_lock_mode(release), 0);
        EXPECT_EQ(isam_error, err::key_exists) << release;
        EXPECT_EQ(isam_error_file, phone_idx) << release;
        EXPECT_EQ(entries_in_use(), 0) << release;
        (void)set_lock_mode(lock_none);
    }
}

TEST_F(records_test, null_keys_enter_no_index) {
    auto blank = user_record("", "", 5);   // names all spaces
    ASSERT_EQ(add_record(users, blank.data()), 0);
    EXPECT_TRUE(index_entries(user_index).empty());
    EXPECT_EQ(index_entries(level_index).size(), 1u) << "the level is no pad";
    std::vector<uint8_t> changed = blank;
    put_i16(changed.data() + 128, 6);
    ASSERT_EQ(rewrite_record(users, blank.data(), changed.data()), 0);
    EXPECT_TRUE(index_entries(user_index).empty());
    isam_test::expect_set_consistent(users, 2, "blank record");
    ASSERT_EQ(delete_record(users, changed.data()), 0);
    EXPECT_TRUE(index_entries(level_index).empty());
    EXPECT_EQ(count_records(users).value, 0);
}

TEST_F(records_test, scans_by_index_and_by_position) {
    add_users();
    std::vector<uint8_t> buf(652);
    // user_index orders surname then first name: Ann Lee, Bob Lee, Cy Roe.
    ASSERT_EQ(first_record(user_index, buf.data()), 0);
    EXPECT_EQ(buf, recs_[0]);
    ASSERT_EQ(next_record(user_index, buf.data()), 0);
    EXPECT_EQ(buf, recs_[1]);
    ASSERT_EQ(next_record(user_index, buf.data()), 0);
    EXPECT_EQ(buf, recs_[2]);
    EXPECT_EQ(next_record(user_index, buf.data()), 101);
    ASSERT_EQ(prev_record(user_index, buf.data()), 0);
    EXPECT_EQ(buf, recs_[1]);
    // level_index: 20 first (descending), then the two 10s by surname.
    ASSERT_EQ(first_record(level_index, buf.data()), 0);
    EXPECT_EQ(buf, recs_[1]);
    ASSERT_EQ(last_record(level_index, buf.data()), 0);
    EXPECT_EQ(buf, recs_[2]);
    // find_ge / find_le around a key that is not there.
    ASSERT_EQ(find_ge_record(user_index, user_key("Bz", "Lee").data(), buf.data()), 0);
    EXPECT_EQ(buf, recs_[2]);
    ASSERT_EQ(find_le_record(user_index, user_key("Bz", "Lee").data(), buf.data()), 0);
    EXPECT_EQ(buf, recs_[1]);

    // Position order, over a deleted record.
    ASSERT_EQ(find_record(user_index, user_key("Bob", "Lee").data(), buf.data()), 0);
    ASSERT_EQ(delete_record(users, buf.data()), 0);
    ASSERT_EQ(first_record(users, buf.data()), 0);
    EXPECT_EQ(buf, recs_[0]);
    ASSERT_EQ(next_record(users, buf.data()), 0);
    EXPECT_EQ(buf, recs_[2]);
    EXPECT_EQ(next_record(users, buf.data()), 101);
    ASSERT_EQ(last_record(users, buf.data()), 0);
    EXPECT_EQ(buf, recs_[2]);
    ASSERT_EQ(prev_record(users, buf.data()), 0);
    EXPECT_EQ(buf, recs_[0]);
    EXPECT_EQ(prev_record(users, buf.data()), 101);
    isam_test::expect_set_consistent(users, 2, "after the delete");
}

TEST_F(records_test, lock_table_and_modes) {
    add_users();
    EXPECT_EQ(entries_in_use(), 0) << "adds under mode 0 keep no entry";
    std::vector<uint8_t> buf(652);
    set_lock_mode(2);
    EXPECT_EQ(isam_error, 0);
    ASSERT_EQ(find_record(user_index, user_key("Ann", "Lee").data(), buf.data()), 0);
    ASSERT_EQ(find_record(user_index, user_key("Ann", "Lee").data(), buf.data()), 0);
    EXPECT_EQ(entries_in_use(), 1) << "the same record twice is one entry";
    set_lock_mode(2);
    EXPECT_EQ(isam_error, 112);
    EXPECT_EQ(record_layer.lock_mode, 2);
    set_lock_mode(6);
    ASSERT_EQ(find_record(user_index, user_key("Ann", "Lee").data(), buf.data()), 0);
    EXPECT_EQ(entries_in_use(), 1) << "entry reused under the new mode";
    EXPECT_EQ(record_layer.lock_table[0].mode, 6);
    set_lock_mode(3);
    EXPECT_EQ(record_layer.lock_mode, 3);
    ASSERT_EQ(find_record(user_index, user_key("Bob", "Lee").data(), buf.data()), 0);
    EXPECT_EQ(entries_in_use(), 1) << "suspended: nothing entered";
    set_lock_mode(4);
    EXPECT_EQ(record_layer.lock_mode, 2);
    set_lock_mode(1);
    EXPECT_EQ(entries_in_use(), 0);
    EXPECT_EQ(record_layer.lock_mode, 2);
    set_lock_mode(0);
    EXPECT_EQ(record_layer.lock_mode, 0);

    // An add under mode 2 keeps its entry until the mode is reset.
    set_lock_mode(2);
    auto d = user_record("Dee", "Poe", 1);
    ASSERT_EQ(add_record(users, d.data()), 0);
    EXPECT_EQ(entries_in_use(), 1);
    set_lock_mode(2);
    EXPECT_EQ(isam_error, 112);
    set_lock_mode(0);
    EXPECT_EQ(entries_in_use(), 0);
    set_lock_mode(2);
    EXPECT_EQ(isam_error, 0);

    // A full table.
    for (int16_t i = 0; i < lock_table_size; ++i)
        record_layer.lock_table[size_t(i)] = {users, 2, 9000 + i};
    EXPECT_EQ(find_record(user_index, user_key("Cy", "Roe").data(), buf.data()), 113);
    auto e = user_record("Eve", "Poe", 1);
    const int32_t count = count_records(users).value;
    EXPECT_EQ(add_record(users, e.data()), 113);
    EXPECT_EQ(count_records(users).value, count);
    for (lock_entry& le : record_layer.lock_table) le = lock_entry{};
    set_lock_mode(0);
}

TEST_F(records_test, record_locked_by_another_process) {
    add_users();
    std::vector<uint8_t> buf(652);
    ASSERT_EQ(find_record(user_index, user_key("Bob", "Lee").data(), buf.data()), 0);
    const int32_t p = record_layer.data[users].current_position;
    child_process c = other_process([p]() {
        return lock_data_record(engine.files[users], p) == 0 ? 0 : 10;
    });
    isam_test::parent_wait(c);
    set_lock_mode(2);
    std::vector<uint8_t> changed = buf;
    put_i16(changed.data() + 128, 50);
    const int32_t locks = sim::calls(sim::file_op::lock);
    EXPECT_EQ(rewrite_record(users, buf.data(), changed.data()), 42);
    EXPECT_EQ(isam_error_file, users);
    EXPECT_EQ(sim::calls(sim::file_op::lock), locks + 1) << "one attempt, no waiting";
    EXPECT_EQ(entries_in_use(), 0);
    isam_test::parent_signal(c);
    EXPECT_EQ(isam_test::parent_reap(c), 0);
    ASSERT_EQ(rewrite_record(users, buf.data(), changed.data()), 0);
    set_lock_mode(0);
    isam_test::expect_set_consistent(users, 2, "after the rewrite");
}

TEST_F(records_test, add_under_mode_0_releases_the_new_record) {
    auto a = verify_record("ann lee", "5551234");
    ASSERT_EQ(add_record(zintra, a.data()), 0);
    const int32_t p = record_layer.data[zintra].current_position;
    child_process c = other_process([p]() {
        return lock_data_record(engine.files[zintra], p) == 0 ? 0 : 10;
    });
    isam_test::parent_wait(c);
    isam_test::parent_signal(c);
    EXPECT_EQ(isam_test::parent_reap(c), 0) << "the other process could lock the record";
}

TEST_F(records_test, record_changed_by_another_process_after_its_key_was_found) {
    add_users();
    const auto key = user_key("Bob", "Lee");
    // The key is looked up; before the record is read, another process
    // deletes it (and then re-adds one that reuses the place for Cy Roe's
    // double, a different key).
    const int32_t p = btree::find_key(user_index, key.data()).position;
    ASSERT_NE(p, 0);
    child_process c = other_process([]() {
        std::vector<uint8_t> b(652);
        if (find_record(user_index, user_key("Bob", "Lee").data(), b.data()) != 0) return 11;
        if (delete_record(users, b.data()) != 0) return 12;
        return 0;
    });
    isam_test::parent_wait(c);
    isam_test::parent_signal(c);
    ASSERT_EQ(isam_test::parent_reap(c), 0);
    std::vector<uint8_t> buf(652);
    std::memcpy(record_layer.search_key.data(), key.data(), 32);
    const isam_status changed = fetch_record(user_index, p, buf.data());
    EXPECT_EQ(changed.status, 160);
    EXPECT_EQ(changed.file, users);
    // Reused by a record with another key: still 160.
    auto other = user_record("Zed", "Zu", 3);
    ASSERT_EQ(add_record(users, other.data()), 0);
    ASSERT_EQ(record_layer.data[users].current_position, p);
    const int32_t current = record_layer.data[users].current_position;
    EXPECT_EQ(fetch_record(user_index, p, buf.data()).status, 160);
    EXPECT_EQ(record_layer.data[users].current_position, current);
    EXPECT_EQ(find_record(user_index, key.data(), buf.data()), 101);
}

// Fails the nth write of op() for every n the operation reaches; after each
// failure the set must be as before (checked against a model).
// The files of the test directory, byte for byte.
std::vector<std::pair<std::string, std::vector<uint8_t>>> snapshot(const std::string& dir) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.emplace_back(e.path().string(), isam_test::file_bytes(e.path().string()));
    return out;
}

void restore(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    for (const auto& [name, bytes] : files) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

// Drops the engine however it was left (even by a fatal stop): every
// handle closed, its memory freed.
void drop_engine() {
    for (int16_t n = 0; n < engine.block_count; ++n)
        if (engine.files[n].handle >= 0) (void)platform::files->close(engine.files[n].handle);
    free_engine();
    engine = engine_state{};
}

void no_fatal_log(int16_t, const char*) {}

// Fails the nth write of the operation for every n it reaches, each time on
// a fresh copy of the files taken before. After each failure the data file
// must be as before (the same active records, the same count) and so must
// the indexes (the same entries, every tree sound, every index agreeing
// with the records). Index damage, and a fatal stop, is collected and
// reported once as a failure naming every write that caused it.
template <typename Test, typename Prepare, typename Op>
void every_write_fails(Test& t, int16_t set, const std::string& what, Prepare prepare, Op op,
                       int32_t& reached_writes, std::vector<std::string>& index_damage) {
    const auto files = snapshot(t.dir());
    const auto entries1 = index_entries(int16_t(set + 1));
    const auto entries2 = index_entries(int16_t(set + 2));
    const auto records = isam_test::active_records(set);
    fatal_stop.log = no_fatal_log;
    for (int32_t nth = 1;; ++nth) {
        ASSERT_LT(nth, 200) << what;
        drop_engine();
        restore(files);
        t.reopen();
        prepare();
        const int32_t writes = sim::calls(sim::file_op::write);
        sim::fail_nth(sim::file_op::write, nth, EIO);
        const std::string where = what + ", write " + std::to_string(nth) + " failing";
        bool done = false;
        try {
            const int16_t rc = op();
            const bool reached = sim::calls(sim::file_op::write) >= writes + nth;
            sim::clear_faults();
            if (!reached || rc == 0) {
                // Without a fault, or past one the operation may survive
                // (a failed pre-fill of the file's tail): done, and sound.
                ASSERT_EQ(rc, 0) << where;
                isam_test::expect_set_consistent(set, 2, where);
                done = !reached;
            } else if (rc != err::undo_failed) {
                EXPECT_TRUE(isam_test::active_records(set) == records) << where;
                EXPECT_EQ(count_records(set).value, int32_t(records.size())) << where;
                std::string damage = isam_test::set_problems(set, 2);
                if (index_entries(int16_t(set + 1)) != entries1) damage += "index 0 changed; ";
                if (index_entries(int16_t(set + 2)) != entries2) damage += "index 1 changed; ";
                if (!damage.empty()) index_damage.push_back(where + ": " + damage);
            }
        } catch (const sim::exit_called&) {
            sim::clear_faults();
            index_damage.push_back(where + ": fatal stop");
        }
        if (done) reached_writes = nth - 1;
        if (testing::Test::HasFatalFailure() || done) break;
    }
    fatal_stop.log = default_fatal_log;
}

void expect_no_index_damage(const std::vector<std::string>& damage) {
    if (damage.empty()) return;
    std::string list;
    for (const std::string& d : damage) list += "\n  " + d;
    ADD_FAILURE() << damage.size() << " failed writes left the indexes changed or stopped the "
                  << "engine:" << list;
}

class record_faults_test : public records_test {
public:
    const std::string& dir() const { return dir_; }
    void reopen() {
        ASSERT_EQ(init_isam(6, 7, 4), 0);
        ASSERT_EQ(open_file(0, path("LOCK.DAT").c_str(), mode_shared | mode_permanent), 0);
        ASSERT_EQ(open_file_set(users_), 0);
        ASSERT_EQ(open_file_set(zintra_), 0);
    }
    void add_many() {
        // Enough records that an add splits a leaf.
        for (int i = 0; i < 40; ++i) {
            auto r = user_record("U" + std::to_string(1000 + i), "Lee", int16_t(i % 7));
            ASSERT_EQ(add_record(users, r.data()), 0);
        }
    }
};

// Adds at the right end until the rightmost leaves split, so that the
// node allocation and the split's writes are among those failed.
TEST_F(record_faults_test, every_failed_write_of_an_add_leaves_the_set_as_before) {
    add_many();
    int32_t most = 0;
    std::vector<std::string> damage;
    std::vector<uint8_t> fresh;
    for (int i = 0; i < 15 && !HasFatalFailure(); ++i) {
        fresh = user_record("W" + std::to_string(100 + i), "Lee", 3);
        int32_t writes = 0;
        every_write_fails(
            *this, users, "add " + std::to_string(i), [] {},
            [&]() { return add_record(users, fresh.data()); }, writes, damage);
        most = std::max(most, writes);
    }
    EXPECT_GE(most, 7) << "no add split a node";
    expect_no_index_damage(damage);
}

TEST_F(record_faults_test, every_failed_write_of_a_rewrite_leaves_the_set_as_before) {
    add_many();
    int32_t most = 0;
    std::vector<std::string> damage;
    std::vector<uint8_t> read(652), changed;
    for (int i = 0; i < 15 && !HasFatalFailure(); ++i) {
        int32_t writes = 0;
        const std::string first = "U" + std::to_string(1000 + 2 * i);
        every_write_fails(
            *this, users, "rewrite " + std::to_string(i),
            [&]() {
                ASSERT_EQ(find_record(user_index, user_key(first, "Lee").data(), read.data()), 0);
                changed = read;
                put_i16(changed.data() + 128, int16_t(77 + i));
                changed[0] = 'X';   // both keys change; the name moves to the right end
            },
            [&]() { return rewrite_record(users, read.data(), changed.data()); }, writes, damage);
        most = std::max(most, writes);
    }
    EXPECT_GE(most, 8) << "no rewrite split a node";
    expect_no_index_damage(damage);
}

TEST_F(record_faults_test, every_failed_write_of_a_delete_leaves_the_set_as_before) {
    add_many();
    std::vector<std::string> damage;
    std::vector<uint8_t> read(652);
    for (int i = 0; i < 3 && !HasFatalFailure(); ++i) {
        int32_t writes = 0;
        const std::string first = "U" + std::to_string(1010 + i);
        every_write_fails(
            *this, users, "delete " + std::to_string(i),
            [&]() { ASSERT_EQ(find_record(user_index, user_key(first, "Lee").data(), read.data()), 0); },
            [&]() { return delete_record(users, read.data()); }, writes, damage);
        EXPECT_GE(writes, 4) << "two leaves, the mark and the header";
    }
    expect_no_index_damage(damage);
}

}  // namespace
