// tests/isam/records_scan_test.cpp - scans through an index with
// next_record and prev_record: the records in key order in both directions,
// the same records whether the cursor is stepped or the key is searched
// again, the node reads a scan costs, and scans that other handles and
// other processes change under their feet. Then the batches of several
// records a call (isam/batch.h): the records of the single calls, changes
// between batches seen as single steps see them, a writer in another
// process beside them, no flock left held, and a peer's LOCK_EX let in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree/cursor_step.h"
#include "btree/node.h"
#include "btree/search.h"
#include "isam/batch.h"
#include "isam/records.h"
#include "platform/files.h"
#include "tests/isam/sets.h"

namespace {

using namespace isam;
using isam_test::user_key;
using isam_test::user_record;
using bytes = std::vector<uint8_t>;

constexpr int16_t users = 1, user_index = 2, level_index = 3;
// A second open of the same files, in the same engine.
constexpr int16_t users_b = 4, user_index_b = 5;

// The files layer of these tests: the simulated one with syncs that cost
// nothing (thousands of records are added) and reads counted by handle.
// Without mappings, so that every read the engine makes is one counted.
platform::file_ops counting_files{};
const platform::file_ops* base_files = nullptr;
int32_t watched_handle = -1;
int32_t watched_reads = 0;

int32_t counting_read(int32_t h, int64_t pos, uint8_t* buf, int32_t len) {
    if (h == watched_handle) ++watched_reads;
    return base_files->read_at(h, pos, buf, len);
}
int32_t free_sync(int32_t) { return 0; }

void install_counting_files() {
    base_files = platform::files;
    counting_files = *base_files;
    counting_files.read_at = counting_read;
    counting_files.sync = free_sync;
    counting_files.sync_many = nullptr;
    counting_files.map = nullptr;
    counting_files.copy_mapped = nullptr;
    platform::files = &counting_files;
    watched_handle = -1;
}

// In a child process: a fresh engine of its own with the lock file and
// the set at stem opened shared, as another program opens them. 0, or the
// exit status of the step that failed.
int open_in_child(const std::string& lock, const std::string& stem) {
    engine = engine_state{};
    sim::install();
    install_counting_files();
    if (init_isam(6, 7, 4) != 0) return 1;
    if (open_file(0, lock.c_str(), mode_shared | mode_permanent) != 0) return 2;
    isam_file_def d = isam_test::users_def(mode_shared | mode_permanent);
    d.file_name = stem.c_str();
    return open_file_set(d) != 0 ? 3 : 0;
}

std::string name_of(int i) {
    char b[17];
    std::snprintf(b, sizeof b, "S%05d", i);
    return b;
}

using model = std::map<bytes, bytes>;   // user key -> record

bytes key_of(const bytes& record) {
    bytes k(record.begin() + 16, record.begin() + 32);
    k.insert(k.end(), record.begin(), record.begin() + 16);
    return k;
}

// The record of the key after (or before) key in the model, empty at the end.
bytes expected_step(const model& m, const bytes& key, bool forward) {
    if (forward) {
        auto it = m.upper_bound(key);
        return it == m.end() ? bytes{} : it->second;
    }
    auto it = m.lower_bound(key);
    return it == m.begin() ? bytes{} : std::prev(it)->second;
}

class scan_test : public isam_test::engine_test {
protected:
    void SetUp() override {
        engine_test::SetUp();
        install_counting_files();
        open_lock_file();
        stem_ = path("USERS");
    }

    void make_set(int16_t mode, int16_t key_type = 0) {
        def_ = isam_test::users_def(mode);
        def_.file_name = stem_.c_str();
        for (int i = 0; i < 2; ++i) {
            indexes_[i] = isam_test::user_indexes[i];
            indexes_[i].key_type = key_type;
        }
        def_.index_defs = indexes_;
        ASSERT_EQ(create_file_set(def_), 0);
        ASSERT_EQ(close_file_set(def_), 0);
        ASSERT_EQ(open_file_set(def_), 0);
        ASSERT_EQ(def_.file_number_out, users);
    }

    // A fresh engine and directory, with the lock file, for the next case.
    void restart() {
        close_everything();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        model_.clear();
        ASSERT_EQ(init_isam(6, 7, 4), 0);
        open_lock_file();
    }

    // count records S00000 ... added in a random order, random levels.
    void load(int count, std::mt19937& rng) {
        std::vector<int> order(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) order[size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            bytes r = user_record("F", name_of(i), int16_t(rng() % 100));
            ASSERT_EQ(add_record(users, r.data()), 0) << name_of(i);
            model_[key_of(r)] = r;
        }
    }

    // The records of a whole scan through index, in the order met. With
    // research set the cursor is wiped before every step, so that each
    // step searches for the key from the root.
    std::vector<std::pair<int32_t, bytes>> scan(int16_t index, bool forward, bool research,
                                                int32_t* node_reads = nullptr) {
        std::vector<std::pair<int32_t, bytes>> out;
        bytes a(isam_test::user_length), b(isam_test::user_length);
        bytes* buf = &a;
        int16_t rc = forward ? first_record(index, buf->data()) : last_record(index, buf->data());
        const int32_t reads_before = watched_reads;
        while (rc == 0) {
            out.emplace_back(record_layer.data[users].current_position, *buf);
            // The step is given the current record in a buffer of its own
            // and reads the next into it; the one kept in out stays as read.
            bytes* next = buf == &a ? &b : &a;
            *next = *buf;
            buf = next;
            if (research) engine.files[index].current_node = 0;
            rc = forward ? next_record(index, buf->data()) : prev_record(index, buf->data());
        }
        EXPECT_EQ(rc, err::record_not_found) << "the scan ends with 101";
        if (node_reads != nullptr) *node_reads = watched_reads - reads_before;
        return out;
    }

    // The leaves of index, counted along the right links.
    int32_t leaf_count(int16_t index) {
        uint8_t key[64];
        (void)btree::first_key(index, key).position;
        int32_t n = 0;
        for (int32_t pos = engine.files[index].current_node; pos != 0; ++n) {
            btree::node_buffer* nb =
                btree::get_node(pos, engine.files[index], btree::read_mode::agreed).value;
            if (nb == nullptr) return -1;
            pos = nb->right;
        }
        return n;
    }

    // Reads one node access costs (a shared file may read a node twice to
    // make sure no write was under way).
    int32_t reads_per_node(int16_t index) {
        uint8_t key[64];
        (void)btree::first_key(index, key).position;
        const int32_t before = watched_reads;
        (void)btree::get_node(engine.files[index].current_node, engine.files[index],
                              btree::read_mode::agreed)
            .value;
        return watched_reads - before;
    }

    std::string stem_;
    isam_file_def def_;
    isam_index_def indexes_[2];
    model model_;
};

struct scan_case {
    const char* what;
    int16_t mode;
    int16_t key_type;
};
constexpr scan_case scan_cases[] = {
    {"shared", mode_shared | mode_permanent, 0},
    {"exclusive", mode_permanent, 0},
    {"shared, keys compressed at both ends", mode_shared | mode_permanent, 12},
};

TEST_F(scan_test, both_directions_give_every_record_in_key_order_as_the_search_does) {
    for (const scan_case& c : scan_cases) {
        SCOPED_TRACE(c.what);
        restart();
        make_set(c.mode, c.key_type);
        const uint32_t seed = testing::UnitTest::GetInstance()->random_seed() + 11u;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        load(3000, rng);
        watched_handle = engine.files[user_index].handle;

        for (int16_t index : {user_index, level_index}) {
            SCOPED_TRACE(index == user_index ? "user_index" : "level_index");
            // Index order: the positions of the index's entries.
            std::vector<int32_t> want;
            for (const auto& e : isam_test::index_entries(index)) want.push_back(e.second);
            ASSERT_EQ(want.size(), 3000u);

            int32_t stepped_reads = 0, searched_reads = 0;
            const auto forward = scan(index, true, false, &stepped_reads);
            const auto searched = scan(index, true, true, &searched_reads);
            const auto backward = scan(index, false, false);
            const auto back_searched = scan(index, false, true);
            ASSERT_EQ(forward.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(forward[i].first, want[i]) << "record " << i;
                ASSERT_EQ(forward[i].second, model_.at(key_of(forward[i].second))) << "record " << i;
            }
            EXPECT_TRUE(forward == searched) << "stepping and searching give the same records";
            auto reversed = backward;
            std::reverse(reversed.begin(), reversed.end());
            EXPECT_TRUE(reversed == forward) << "backwards: the same records in reverse";
            EXPECT_TRUE(back_searched == backward);
            if (index == user_index) {
                // Against the model: the user key order and the very records.
                size_t i = 0;
                for (const auto& [k, r] : model_) {
                    if (i >= forward.size()) break;
                    EXPECT_EQ(forward[i].second, r) << "record " << i;
                    ++i;
                }

                // The node reads of the stepped scan (index file only).
                const int32_t leaves = leaf_count(index);
                const int32_t per_node = reads_per_node(index);
                ASSERT_GT(leaves, 10);
                if (c.mode & mode_shared) {
                    // Every step reads its leaf again (once: the bytes are
                    // those it had), and the next leaf at the end of one:
                    // no header, no inner node.
                    EXPECT_EQ(stepped_reads, 3000 + per_node * (leaves - 1));
                    EXPECT_GT(searched_reads, 2 * stepped_reads);
                    std::printf("shared scan of 3000 records, %d leaves: %d index reads "
                                "stepping, %d searching\n",
                                leaves, stepped_reads, searched_reads);
                } else {
                    // The pool keeps the leaf: one read per leaf at most.
                    EXPECT_LE(stepped_reads, leaves);
                }
            }
        }
    }
}

TEST_F(scan_test, a_scan_skips_emptied_leaves_and_follows_a_rewritten_current_record) {
    make_set(mode_shared | mode_permanent);
    std::mt19937 rng(5);
    load(400, rng);
    // Empty a run of leaves in the middle: delete S00100 ... S00299.
    bytes buf(isam_test::user_length);
    for (int i = 100; i < 300; ++i) {
        ASSERT_EQ(find_record(user_index, user_key("F", name_of(i)).data(), buf.data()), 0);
        ASSERT_EQ(delete_record(users, buf.data()), 0);
        model_.erase(user_key("F", name_of(i)));
    }
    bytes a(isam_test::user_length), b(isam_test::user_length);
    // Each step is given the current record and reads the next into it.
    ASSERT_EQ(find_record(user_index, user_key("F", name_of(99)).data(), a.data()), 0);
    b = a;
    ASSERT_EQ(next_record(user_index, b.data()), 0);
    EXPECT_EQ(key_of(b), user_key("F", name_of(300))) << "over the emptied leaves";
    a = b;
    ASSERT_EQ(prev_record(user_index, a.data()), 0);
    EXPECT_EQ(key_of(a), user_key("F", name_of(99))) << "and back over them";

    // The current record rewritten under another name: the scan goes on
    // from its new key.
    bytes renamed = a;
    std::memcpy(renamed.data() + 16, "S00350          ", 16);
    std::memcpy(renamed.data(), "G               ", 16);
    ASSERT_EQ(rewrite_record(users, a.data(), renamed.data()), 0);
    b = renamed;
    ASSERT_EQ(next_record(user_index, b.data()), 0);
    EXPECT_EQ(key_of(b), user_key("F", name_of(351)));
    a = b;
    ASSERT_EQ(prev_record(user_index, a.data()), 0);
    EXPECT_EQ(key_of(a), key_of(renamed));
    b = a;
    ASSERT_EQ(prev_record(user_index, b.data()), 0);
    EXPECT_EQ(key_of(b), user_key("F", name_of(350)));
}

// --- changes between the steps ----------------------------------------------

// One change made between two steps of a scan, chosen around the key the
// scan stands on (so that its leaf changes often) or anywhere.
struct change {
    enum kind_t : uint8_t { add, remove, relevel } kind;
    bytes record;   // add: the new record; remove, relevel: the record as it is
    int16_t level = 0;
};

change plan_change(std::mt19937& rng, const model& m, const bytes& at) {
    const uint32_t pick = rng() % 8;
    auto random_record = [&]() {
        auto it = m.begin();
        std::advance(it, long(rng() % m.size()));
        return it->second;
    };
    if (pick <= 2 || m.size() < 20) {
        // A new first name just after (or anywhere near) the current key.
        bytes base = pick == 0 && !m.empty() ? random_record() : m.count(at) ? m.at(at) : bytes{};
        if (base.empty()) base = random_record();
        bytes r = base;
        for (int i = 1; i < 16; ++i) {
            if (r[size_t(i)] == ' ') {
                r[size_t(i)] = uint8_t('a' + rng() % 26);
                if (m.count(key_of(r)) == 0) break;
            }
        }
        isam::put_i16(r.data() + 128, int16_t(rng() % 100));
        if (m.count(key_of(r)) != 0) return {change::relevel, base, int16_t(rng() % 100)};
        return {change::add, r, 0};
    }
    if (pick <= 4) {
        // The key after the current one, or the current record itself.
        auto it = m.upper_bound(at);
        if (pick == 4 && m.count(at)) return {change::remove, m.at(at), 0};
        if (it != m.end()) return {change::remove, it->second, 0};
        return {change::remove, random_record(), 0};
    }
    if (pick == 5) return {change::remove, random_record(), 0};
    return {change::relevel, m.count(at) ? m.at(at) : random_record(), int16_t(rng() % 100)};
}

void apply_to_model(model& m, const change& c) {
    if (c.kind == change::add) {
        m[key_of(c.record)] = c.record;
    } else if (c.kind == change::remove) {
        m.erase(key_of(c.record));
    } else {
        bytes& r = m[key_of(c.record)];
        isam::put_i16(r.data() + 128, c.level);
    }
}

// Makes the change through the file set whose data file is data; 0 or the
// failing step's error.
int16_t make_change(int16_t data, int16_t index, const change& c) {
    static bytes found(isam_test::user_length), changed(isam_test::user_length);
    if (c.kind == change::add) {
        changed = c.record;
        return add_record(data, changed.data());
    }
    const bytes key = key_of(c.record);
    if (int16_t rc = find_record(index, key.data(), found.data())) return rc;
    if (c.kind == change::remove) return delete_record(data, found.data());
    changed = found;
    isam::put_i16(changed.data() + 128, c.level);
    return rewrite_record(data, found.data(), changed.data());
}

std::string show_key(const bytes& key) {
    std::string s;
    for (uint8_t ch : key) s += ch >= 32 && ch < 127 ? char(ch) : '.';
    return s;
}
std::string show(const bytes& record) { return record.empty() ? "(end)" : show_key(key_of(record)); }

// Steps a scan through user_index in a random direction and checks each
// record met against the model; between two steps changer(at) makes
// changes and brings the model up to date.
template <typename Changer>
void checked_scan(model& m, std::mt19937& rng, int steps, Changer changer) {
    bytes a(isam_test::user_length), b(isam_test::user_length);
    bytes* buf = &a;
    ASSERT_EQ(first_record(user_index, buf->data()), 0);
    ASSERT_EQ(*buf, m.begin()->second);
    bytes at = key_of(*buf);
    for (int step = 0; step < steps; ++step) {
        changer(at);
        const bool forward = rng() % 4 != 0;
        bytes* other = buf == &a ? &b : &a;
        *other = *buf;  // the step starts from the current record
        const int16_t rc = forward ? next_record(user_index, other->data())
                                   : prev_record(user_index, other->data());
        const bytes want = expected_step(m, at, forward);
        if (want.empty()) {
            ASSERT_EQ(rc, err::record_not_found) << "step " << step;
            // Start again from the end the scan ran off.
            ASSERT_EQ(forward ? last_record(user_index, buf->data())
                              : first_record(user_index, buf->data()), 0);
            at = key_of(*buf);
            continue;
        }
        ASSERT_EQ(rc, 0) << "step " << step;
        ASSERT_EQ(*other, want) << "step " << step << (forward ? " forward from " : " back from ")
                                << show_key(at) << " got "
                                << show(*other) << ", want " << show(want);
        buf = other;
        at = key_of(*buf);
    }
}

TEST_F(scan_test, changes_through_a_second_handle_between_steps_are_seen) {
    make_set(mode_shared | mode_permanent);
    const uint32_t seed = testing::UnitTest::GetInstance()->random_seed() + 23u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    load(300, rng);
    isam_file_def second = isam_test::users_def(mode_shared | mode_permanent);
    second.file_name = stem_.c_str();
    ASSERT_EQ(open_file_set(second), 0);
    ASSERT_EQ(second.file_number_out, users_b);
    std::mt19937 changes(seed ^ 0x5a5a5a5au);
    checked_scan(model_, rng, 1500, [&](const bytes& at) {
        const int n = int(changes() % 3);
        for (int i = 0; i < n; ++i) {
            const change c = plan_change(changes, model_, at);
            ASSERT_EQ(make_change(users_b, user_index_b, c), 0);
            apply_to_model(model_, c);
        }
    });
    (void)close_file_set(second);
    isam_test::expect_set_consistent(users, 2, "after the scan");
}

TEST_F(scan_test, changes_by_another_process_between_steps_are_seen) {
    make_set(mode_shared | mode_permanent);
    const uint32_t seed = testing::UnitTest::GetInstance()->random_seed() + 31u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    load(300, rng);
    const int rounds = 600;
    const std::string lock = path("LOCK.DAT"), stem = stem_;
    const model start = model_;
    // The child makes the changes of each round as the parent asks, from
    // the same generator and the same model as the parent, so both know
    // what was changed.
    isam_test::child_process child = isam_test::start_child([&](isam_test::child_process& c) {
        if (int rc = open_in_child(lock, stem)) return rc;
        model m = start;
        std::mt19937 changes(seed ^ 0xa5a5a5a5u);
        bytes at(32);
        for (int r = 0; r < rounds; ++r) {
            if (::read(c.to_child[0], at.data(), at.size()) != ssize_t(at.size())) return 4;
            const int n = int(changes() % 3);
            for (int i = 0; i < n; ++i) {
                const change ch = plan_change(changes, m, at);
                if (make_change(users, user_index, ch) != 0) return 10 + int(ch.kind);
                apply_to_model(m, ch);
            }
            isam_test::child_signal(c);
        }
        return 0;
    });
    std::mt19937 changes(seed ^ 0xa5a5a5a5u);
    checked_scan(model_, rng, rounds, [&](const bytes& at) {
        ASSERT_EQ(::write(child.to_child[1], at.data(), at.size()), ssize_t(at.size()));
        isam_test::parent_wait(child);
        const int n = int(changes() % 3);
        for (int i = 0; i < n; ++i) apply_to_model(model_, plan_change(changes, model_, at));
    });
    if (testing::Test::HasFatalFailure()) ::kill(child.pid, SIGKILL);
    EXPECT_EQ(isam_test::parent_reap(child), 0);
    isam_test::expect_set_consistent(users, 2, "after the scan");
}

// --- batches of several records a call ----------------------------------------

using walk = std::vector<std::pair<int32_t, bytes>>;  // positions and records, as met

// A whole scan and the answer that ended it.
struct walked {
    walk records;
    int16_t end = 0;
    bool operator==(const walked&) const = default;
};

// file (an index, or the data file data by position) by the single calls.
walked single_walk(int16_t file, int16_t data, bool forward) {
    walked w;
    bytes a(isam_test::user_length), b(isam_test::user_length);
    bytes* buf = &a;
    int16_t rc = forward ? first_record(file, buf->data()) : last_record(file, buf->data());
    while (rc == 0) {
        w.records.emplace_back(current_position(data), *buf);
        bytes* next = buf == &a ? &b : &a;
        *next = *buf;  // the step starts from the current record
        buf = next;
        rc = forward ? next_record(file, buf->data()) : prev_record(file, buf->data());
    }
    w.end = rc;
    return w;
}

// A caller's room for a batch of n records.
struct batch_room {
    explicit batch_room(size_t n) : records(n * size_t(isam_test::user_length)), positions(n) {}
    bytes records;
    std::vector<int32_t> positions;
};

// One batch call from an end (start) or on from the current record (by
// default the last one out holds); the records it delivered appended to
// out. A batch is full unless it failed, and its last record is the
// current one.
records_read one_batch(int16_t file, int16_t data, bool forward, bool start, batch_room& room, walk& out,
                       const uint8_t* current = nullptr) {
    if (current == nullptr && !out.empty()) current = out.back().second.data();
    const records_read got = start ? (forward ? first_records : last_records)(file, room.records,
                                                                              room.positions)
                                   : (forward ? next_records : prev_records)(file, current, room.records,
                                                                             room.positions);
    EXPECT_EQ(isam_error, got.status);
    EXPECT_LE(size_t(got.count), room.positions.size());
    if (got.status == 0) {
        EXPECT_EQ(size_t(got.count), room.positions.size()) << "full unless it failed";
    }
    const auto length = long(isam_test::user_length);
    for (int16_t i = 0; i < got.count; ++i) {
        const auto at = room.records.begin() + i * length;
        out.emplace_back(room.positions[size_t(i)], bytes(at, at + length));
    }
    if (got.count > 0) {
        EXPECT_EQ(current_position(data), room.positions[size_t(got.count - 1)]);
    }
    return got;
}

walked batch_walk(int16_t file, int16_t data, bool forward, size_t room_size) {
    walked w;
    batch_room room(room_size);
    records_read got = one_batch(file, data, forward, true, room, w.records);
    // On from the current record as the room holds it, in its last slot.
    while (got.status == 0) {
        const uint8_t* current = room.records.data() + size_t(got.count - 1) * isam_test::user_length;
        got = one_batch(file, data, forward, false, room, w.records, current);
    }
    w.end = got.status;
    return w;
}

struct batch_case {
    const char* what;
    int records;
    bool deletes;  // S00200 ... S00399 (emptied leaves) and every seventh record deleted
    int16_t mode;
    int16_t key_type;
};
constexpr int16_t shared_mode = mode_shared | mode_permanent;
constexpr batch_case batch_cases[] = {
    {"empty", 0, false, shared_mode, 0},
    {"one record", 1, false, shared_mode, 0},
    {"a run's records: the run ends on the last", btree::max_run_steps, false, shared_mode, 0},
    {"one record more than a run", btree::max_run_steps + 1, false, shared_mode, 0},
    {"many leaves", 700, false, shared_mode, 0},
    {"many leaves after deletes", 700, true, shared_mode, 0},
    {"exclusive, after deletes", 700, true, mode_permanent, 0},
    {"keys compressed at both ends, after deletes", 700, true, shared_mode, 12},
};

TEST_F(scan_test, batches_give_the_records_and_the_end_of_the_single_calls) {
    for (const batch_case& c : batch_cases) {
        SCOPED_TRACE(c.what);
        restart();
        make_set(c.mode, c.key_type);
        std::mt19937 rng(7);
        load(c.records, rng);
        if (c.deletes) {
            bytes buf(isam_test::user_length);
            for (int i = 0; i < c.records; ++i) {
                if ((i < 200 || i >= 400) && i % 7 != 0) continue;
                ASSERT_EQ(find_record(user_index, user_key("F", name_of(i)).data(), buf.data()), 0);
                ASSERT_EQ(delete_record(users, buf.data()), 0);
                model_.erase(user_key("F", name_of(i)));
            }
        }
        // By position, through the unique index and through the duplicates
        // index, each both ways, in rooms smaller than a run, of a run, and
        // of more than one.
        for (int16_t file : {users, user_index, level_index}) {
            for (bool forward : {true, false}) {
                SCOPED_TRACE(std::string(file == users        ? "data file"
                                         : file == user_index ? "user_index"
                                                              : "level_index") +
                             (forward ? " forward" : " back"));
                const walked want = single_walk(file, users, forward);
                ASSERT_EQ(want.end, err::record_not_found);
                ASSERT_EQ(want.records.size(), model_.size());
                constexpr size_t run = size_t(btree::max_run_steps);
                for (size_t room : {size_t(1), size_t(16), run, run + 1, 2 * run + 8}) {
                    EXPECT_TRUE(batch_walk(file, users, forward, room) == want) << "room " << room;
                }
            }
        }
        EXPECT_EQ(next_records(users, nullptr, {}, {}).status, err::no_buffer) << "no room";
    }
}

// A read that fails in a batch is its answer, with the records before it:
// never the end of the scan, which would pass for a scan that met every
// record. (A node read that fails only ends a run of steps early: the next
// run, or the search, reads the node again and answers, as after a single
// step.)
TEST_F(scan_test, a_read_that_fails_ends_a_batch_with_its_error_not_the_end) {
    make_set(shared_mode);
    std::mt19937 rng(5);
    load(40, rng);
    int record_reads_failed = 0;
    for (int16_t file : {users, user_index}) {
        for (int32_t nth : {1, 2, 5, 12}) {
            SCOPED_TRACE(std::string(file == users ? "by position" : "by key") + ", read " +
                         std::to_string(nth) + " fails");
            const walked all = single_walk(file, users, true);
            ASSERT_EQ(all.records.size(), 40u);
            batch_room room(16);
            walk met;
            ASSERT_EQ(one_batch(file, users, true, true, room, met).status, 0);
            sim::fail_nth(sim::file_op::read, nth, EIO);
            const records_read r = one_batch(file, users, true, false, room, met);
            sim::clear_faults();
            if (file == users || r.status != 0) {
                EXPECT_EQ(r.status, err::read_failed);
                EXPECT_LT(r.count, 16);
                record_reads_failed += file == user_index;
            }
            ASSERT_LE(met.size(), all.records.size());
            EXPECT_TRUE(std::equal(met.begin(), met.end(), all.records.begin()));
            // The scan goes on from the last record delivered.
            while (one_batch(file, users, true, false, room, met).status == 0) {
            }
            EXPECT_TRUE(met == all.records);
        }
    }
    EXPECT_GT(record_reads_failed, 0) << "by key, a record's read failed too";
}

// Emptied leaves whose right links loop (a damaged index): a scan that
// steps over them stops with the damage, one record a call or a run a
// call, instead of walking the loop for ever.
TEST_F(scan_test, a_loop_of_emptied_leaves_is_damage_not_an_endless_step) {
    make_set(shared_mode);
    std::mt19937 rng(11);
    load(300, rng);
    uint8_t key[64];
    (void)btree::first_key(user_index, key);
    std::vector<int32_t> leaves;
    for (int32_t pos = engine.files[user_index].current_node; pos != 0;) {
        leaves.push_back(pos);
        pos = btree::get_node(pos, engine.files[user_index], btree::read_mode::agreed).value->right;
    }
    ASSERT_GT(leaves.size(), 6u);
    // Empty the fourth and fifth leaves.
    std::vector<bytes> gone;
    for (size_t l : {3, 4}) {
        btree::node_buffer* nb =
            btree::get_node(leaves[l], engine.files[user_index], btree::read_mode::agreed).value;
        for (int16_t e = 1; e <= nb->key_count; ++e) {
            const uint8_t* k = btree::locate_entry(*nb, e);
            gone.emplace_back(k, k + 32);
        }
    }
    bytes buf(isam_test::user_length);
    for (const bytes& k : gone) {
        ASSERT_EQ(find_record(user_index, k.data(), buf.data()), 0);
        ASSERT_EQ(delete_record(users, buf.data()), 0);
    }
    // The fifth leaf's right link back to the fourth.
    isam_test::patch_bytes(stem_ + ".IDX", leaves[4],
                           {uint8_t(leaves[3]), uint8_t(leaves[3] >> 8), uint8_t(leaves[3] >> 16),
                            uint8_t(leaves[3] >> 24)});
    // The last record of the third leaf, then on.
    btree::node_buffer* third =
        btree::get_node(leaves[2], engine.files[user_index], btree::read_mode::agreed).value;
    const uint8_t* last = btree::locate_entry(*third, third->key_count);
    const bytes last_key(last, last + 32);
    ASSERT_EQ(find_record(user_index, last_key.data(), buf.data()), 0);
    bytes next = buf;
    EXPECT_EQ(next_record(user_index, next.data()), err::index_damaged);
    ASSERT_EQ(find_record(user_index, last_key.data(), buf.data()), 0);
    batch_room room(16);
    walk met;
    EXPECT_EQ(one_batch(user_index, users, true, false, room, met, buf.data()).status,
              err::index_damaged);
    EXPECT_TRUE(met.empty());
}

// The records of a batch against the model, from key at: each the record
// a single step from the one before would give; 101 where the model holds
// no more. The key of the last record met.
bytes expect_batch(const model& m, bytes at, bool forward, const walk& got, records_read r) {
    for (size_t i = 0; i < got.size(); ++i) {
        const bytes want = expected_step(m, at, forward);
        EXPECT_EQ(got[i].second, want)
            << "record " << i << (forward ? " forward from " : " back from ") << show_key(at) << ": got "
            << show(got[i].second) << ", want " << show(want);
        if (want.empty() || got[i].second != want) return at;
        at = key_of(want);
    }
    if (r.status == err::record_not_found) {
        EXPECT_TRUE(expected_step(m, at, forward).empty());
    } else {
        EXPECT_EQ(r.status, 0);
    }
    return at;
}

// New records with keys just after at (or anywhere near it): enough of
// them split the leaf the cursor stands on and move its upper keys right.
void add_beside(model& m, const bytes& at, std::mt19937& rng, int count, int16_t data, int16_t index) {
    bytes base = m.count(at) != 0 ? m.at(at) : m.begin()->second;
    for (int j = 0; j < count; ++j) {
        bytes r = base;
        for (int k = 1; k < 4; ++k) r[size_t(k)] = uint8_t('a' + rng() % 26);
        if (m.count(key_of(r)) != 0) continue;
        const change c{change::add, r, 0};
        ASSERT_EQ(make_change(data, index, c), 0);
        apply_to_model(m, c);
    }
}

TEST_F(scan_test, changes_between_batches_are_seen_as_single_steps_see_them) {
    make_set(shared_mode);
    const uint32_t seed = testing::UnitTest::GetInstance()->random_seed() + 41u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    load(300, rng);
    isam_file_def second = isam_test::users_def(shared_mode);
    second.file_name = stem_.c_str();
    ASSERT_EQ(open_file_set(second), 0);
    ASSERT_EQ(second.file_number_out, users_b);
    std::mt19937 changes(seed ^ 0x3c3c3c3cu);
    bytes first(isam_test::user_length);
    ASSERT_EQ(first_record(user_index, first.data()), 0);
    bytes at = key_of(first), current = first;
    std::vector<batch_room> rooms;
    for (size_t n : {1, 3, 16, 17, 40}) rooms.emplace_back(n);
    for (int round = 0; round < 400; ++round) {
        // Through the second handle: records added, deleted and changed
        // around the cursor, and now and then enough new keys beside it
        // to split its leaf.
        for (int i = int(changes() % 3); i > 0; --i) {
            const change c = plan_change(changes, model_, at);
            ASSERT_EQ(make_change(users_b, user_index_b, c), 0);
            apply_to_model(model_, c);
        }
        if (round % 10 == 0) add_beside(model_, at, changes, 40, users_b, user_index_b);
        const bool forward = rng() % 4 != 0;
        walk got;
        const records_read r = one_batch(user_index, users, forward, false, rooms[rng() % rooms.size()],
                                         got, current.data());
        if (!got.empty()) current = got.back().second;
        SCOPED_TRACE("round " + std::to_string(round));
        at = expect_batch(model_, at, forward, got, r);
        if (testing::Test::HasFailure()) return;
        if (r.status == err::record_not_found) {
            // Start again from the end the scan ran off.
            got.clear();
            ASSERT_EQ(one_batch(user_index, users, !forward, true, rooms.back(), got).status, 0);
            ASSERT_FALSE(got.empty());
            ASSERT_EQ(got.front().second, forward ? model_.rbegin()->second : model_.begin()->second);
            at = key_of(got.back().second);
            current = got.back().second;
        }
    }
    (void)close_file_set(second);
    isam_test::expect_set_consistent(users, 2, "after the scan");
}

// A stable record's body as the writer leaves it: every byte from 200 on
// the same (rewritten) or the pattern it was added with. Anything else is
// a record read half written.
bool whole_body(const bytes& r) {
    bool pattern = true, same = true;
    for (size_t i = 200; i < r.size(); ++i) {
        pattern = pattern && r[i] == uint8_t(i);
        same = same && r[i] == r[200];
    }
    return pattern || same;
}

TEST_F(scan_test, batches_beside_a_writer_in_another_process_meet_every_record_once) {
    make_set(shared_mode);
    std::mt19937 rng(13);
    load(400, rng);  // S00000 ... S00399: never deleted, their bodies rewritten
    const std::string lock = path("LOCK.DAT"), stem = stem_;
    isam_test::child_process child = isam_test::start_child([&](isam_test::child_process& c) {
        if (int rc = open_in_child(lock, stem)) return rc;
        (void)::fcntl(c.to_child[0], F_SETFL, O_NONBLOCK);
        isam_test::child_signal(c);
        std::mt19937 r(17);
        std::vector<bytes> added;  // records of its own, beside the stable ones
        bytes found(isam_test::user_length);
        char stop;
        int n = 0;
        for (; ::read(c.to_child[0], &stop, 1) != 1; ++n) {
            const int s = int(r() % 400);
            const uint32_t pick = r() % 4;
            if (pick == 0 && !added.empty()) {
                const size_t k = r() % added.size();
                const bytes key = key_of(added[k]);
                if (find_record(user_index, key.data(), found.data()) != 0) return 4;
                if (delete_record(users, found.data()) != 0) return 5;
                added.erase(added.begin() + long(k));
            } else if (pick == 1) {
                // Beside a stable key, in the leaf a scan may stand on.
                char first[17];
                std::snprintf(first, sizeof first, "Fv%05d", n);
                bytes rec = user_record(first, name_of(s), int16_t(r() % 100));
                if (add_record(users, rec.data()) != 0) return 6;
                added.push_back(rec);
            } else {
                if (find_record(user_index, user_key("F", name_of(s)).data(), found.data()) != 0)
                    return 7;
                bytes changed = found;
                std::fill(changed.begin() + 200, changed.end(), uint8_t(n % 250 + 1));
                isam::put_i16(changed.data() + 128, int16_t(r() % 100));
                if (rewrite_record(users, found.data(), changed.data()) != 0) return 8;
            }
        }
        return ::write(c.to_parent[1], &n, sizeof n) == ssize_t(sizeof n) ? 0 : 9;
    });
    isam_test::parent_wait(child);
    int changed_meanwhile = 0;
    for (int pass = 0; pass < 60; ++pass) {
        const bool forward = pass % 2 == 0;
        const int16_t file = pass % 3 == 2 ? users : user_index;
        SCOPED_TRACE("pass " + std::to_string(pass) + (file == users ? ", by position" : ", by key"));
        batch_room room(pass % 4 < 2 ? 16 : 40);
        walk met;
        records_read r = one_batch(file, users, forward, true, room, met);
        while (r.status == 0 || r.status == err::record_changed) {
            // 160: a record deleted or changed between its step and its
            // read; the scan goes on from the last record delivered.
            changed_meanwhile += r.status == err::record_changed;
            r = one_batch(file, users, forward, false, room, met);
        }
        ASSERT_EQ(r.status, err::record_not_found);
        std::map<std::string, int> stable;
        for (size_t i = 0; i < met.size(); ++i) {
            const bytes& rec = met[i].second;
            ASSERT_TRUE(whole_body(rec)) << "record " << i << " read half written";
            if (i > 0) {
                const bool ordered = file == users
                                         ? (met[i - 1].first < met[i].first) == forward
                                         : (key_of(met[i - 1].second) < key_of(rec)) == forward;
                ASSERT_TRUE(ordered) << "record " << i << ", " << show(rec) << ", out of order";
            }
            if (rec[1] == ' ') ++stable[show(rec)];
        }
        EXPECT_EQ(stable.size(), 400u) << "every stable record met";
        for (const auto& [name, times] : stable) EXPECT_EQ(times, 1) << name;
    }
    isam_test::parent_signal(child);
    int writes = 0;
    EXPECT_EQ(::read(child.to_parent[0], &writes, sizeof writes), ssize_t(sizeof writes));
    EXPECT_EQ(isam_test::parent_reap(child), 0);
    EXPECT_GT(writes, 20) << "the writer wrote while the scans ran";
    std::printf("60 passes beside %d writes: %d batches met a record changed meanwhile\n", writes,
                changed_meanwhile);
    isam_test::expect_set_consistent(users, 2, "after the scans");
}

// --- the flock beside batches ---------------------------------------------------

int32_t holds_taken = 0;
int32_t counting_hold(int32_t h, bool exclusive) {
    ++holds_taken;
    return base_files->hold_transfer(h, exclusive);
}

// Whether another description of the file gets LOCK_EX at once, as the
// DOS side's transfer asks for it.
bool others_get_the_flock(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
}

TEST_F(scan_test, a_batch_holds_each_file_once_a_run_and_returns_without_the_flock) {
    make_set(shared_mode);
    std::mt19937 rng(3);
    load(700, rng);
    counting_files.hold_transfer = counting_hold;
    const std::string dat = stem_ + ".DAT", idx = stem_ + ".IDX";
    for (int16_t file : {user_index, users}) {
        for (bool forward : {true, false}) {
            SCOPED_TRACE(std::string(file == users ? "by position" : "by key") +
                         (forward ? " forward" : " back"));
            batch_room room(16);
            walk met;
            records_read r = one_batch(file, users, forward, true, room, met);
            int batches = 0;
            while (r.status == 0) {
                holds_taken = 0;
                r = one_batch(file, users, forward, false, room, met);
                if (r.status == 0) {
                    // Sixteen records: one hold of the index for the steps
                    // and one of the data file for the records (by
                    // position, the data file's alone), where one by one
                    // they take two flocks a record.
                    EXPECT_EQ(holds_taken, file == users ? 1 : 2) << "batch " << batches;
                }
                ++batches;
                ASSERT_EQ(engine.files[users].flock_held, 0);
                ASSERT_EQ(engine.files[user_index].flock_held, 0);
                ASSERT_TRUE(others_get_the_flock(dat)) << "batch " << batches;
                ASSERT_TRUE(others_get_the_flock(idx)) << "batch " << batches;
            }
            EXPECT_EQ(r.status, err::record_not_found);
            EXPECT_EQ(met.size(), 700u);
        }
    }
}

int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void on_alarm(int) {}

TEST_F(scan_test, a_peer_waiting_for_lock_ex_beside_batches_is_let_in) {
    make_set(shared_mode);
    std::mt19937 rng(19);
    load(2000, rng);
    const std::string files[] = {stem_ + ".DAT", stem_ + ".IDX"};
    // The DOS side under its emulator: its own descriptions of the files,
    // LOCK_EX around a read of each every millisecond, for a second. A wait
    // that lasts two seconds is cut off by the alarm: starved.
    isam_test::child_process peer = isam_test::start_child([&](isam_test::child_process& c) {
        int fds[2];
        for (int k = 0; k < 2; ++k)
            if ((fds[k] = ::open(files[k].c_str(), O_RDWR)) < 0) return 1;
        struct sigaction sa {};
        sa.sa_handler = on_alarm;  // no SA_RESTART: the flock returns EINTR
        ::sigaction(SIGALRM, &sa, nullptr);
        isam_test::child_signal(c);
        isam_test::child_wait(c);
        int64_t longest = 0;
        uint8_t block[512];
        for (const int64_t end = now_ns() + 1'000'000'000; now_ns() < end;) {
            for (int fd : fds) {
                const int64_t asked = now_ns();
                ::alarm(2);
                if (::flock(fd, LOCK_EX) != 0) return 2;
                ::alarm(0);
                longest = std::max(longest, now_ns() - asked);
                if (::pread(fd, block, sizeof block, 0) != ssize_t(sizeof block)) return 3;
                ::flock(fd, LOCK_UN);
            }
            const timespec ms{0, 1'000'000};
            ::nanosleep(&ms, nullptr);
        }
        if (::write(c.to_parent[1], &longest, sizeof longest) != ssize_t(sizeof longest)) return 4;
        return 0;
    });
    isam_test::parent_wait(peer);
    (void)::fcntl(peer.to_parent[0], F_SETFL, O_NONBLOCK);
    isam_test::parent_signal(peer);
    // Scans through the name index from end to end until the peer reports.
    int64_t longest = -1;
    int batches = 0;
    batch_room room(16);
    walk met;
    records_read r = one_batch(user_index, users, true, true, room, met);
    while (::read(peer.to_parent[0], &longest, sizeof longest) != ssize_t(sizeof longest)) {
        ASSERT_TRUE(r.status == 0 || r.status == err::record_not_found) << r.status;
        const bool again = r.status != 0;
        bytes current = again ? bytes{} : met.back().second;
        met.clear();
        r = one_batch(user_index, users, true, again, room, met, current.data());
        ++batches;
    }
    EXPECT_EQ(isam_test::parent_reap(peer), 0) << "2: a wait for LOCK_EX lasted two seconds";
    EXPECT_GT(batches, 100) << "the scan ran beside the peer";
    // A millisecond's wait is already a sign of trouble (it holds one
    // read's worth for microseconds); the bound leaves room for a loaded
    // machine that keeps the peer from running.
    EXPECT_LT(longest, 100'000'000) << "longest wait " << longest << " ns";
    std::printf("the peer's longest wait for LOCK_EX beside %d batches: %.3f ms\n", batches,
                double(longest) / 1e6);
}

}  // namespace
