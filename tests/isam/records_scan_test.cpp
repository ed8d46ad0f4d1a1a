// tests/isam/records_scan_test.cpp - scans through an index with
// next_record and prev_record: the records in key order in both directions,
// the same records whether the cursor is stepped or the key is searched
// again, the node reads a scan costs, and scans that other handles and
// other processes change under their feet.
#include <gtest/gtest.h>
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

#include "btree/node.h"
#include "btree/search.h"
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
        close_everything();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        model_.clear();
        ASSERT_EQ(init_isam(6, 7, 4), 0);
        open_lock_file();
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
        engine = engine_state{};
        sim::install();
        install_counting_files();
        if (init_isam(6, 7, 4) != 0) return 1;
        if (open_file(0, lock.c_str(), mode_shared | mode_permanent) != 0) return 2;
        isam_file_def d = isam_test::users_def(mode_shared | mode_permanent);
        d.file_name = stem.c_str();
        if (open_file_set(d) != 0) return 3;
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

}  // namespace
