// tests/isam/fault_sweep_test.cpp - I/O faults at every point an operation
// reaches: the simulated files layer fails the nth write, read, lock or
// open (and create, for a new set) with ENOSPC or EIO, for every n that an
// add, a rewrite, a delete and the creation of a file set reach. Each time
// the operation must report an error (or, past a fault it may survive, do
// all it was asked), nothing may stop the engine or hang, the set must be
// as before the operation or as after it, and the check must pass - except
// after error 105, when the disagreement must concern the one record.
// ZINTRA_FAULT_VARIANTS runs the sweeps over more operations of each kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "tests/isam/reliability.h"

namespace reliability {
namespace {

using files_image = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

files_image snapshot(const std::string& dir) {
    files_image out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.emplace_back(e.path().string(), isam_test::file_bytes(e.path().string()));
    return out;
}

void restore(const std::string& dir, const files_image& files) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : files) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

void quiet_log(int16_t, const char*) {}

struct tally {
    int points = 0;        // injection points reached
    int errors = 0;        // reported an error, set as before, check passed
    int survived = 0;      // the operation completed past the fault
    int undo_failed = 0;   // 105 with the disagreement about its one record
    std::vector<std::string> faults;   // anything else
};

const char* op_name(sim::file_op op) {
    switch (op) {
        case sim::file_op::open: return "open";
        case sim::file_op::create: return "create";
        case sim::file_op::read: return "read";
        case sim::file_op::write: return "write";
        case sim::file_op::lock: return "lock";
        case sim::file_op::unlock: return "unlock";
        case sim::file_op::sync: return "sync";
        default: return "other";
    }
}

// What the set holds after an operation, compared with before and after.
enum class state { before, after, neither };

class fault_sweep_test : public sets_test {
protected:
    void SetUp() override {
        sets_test::SetUp();
        isam::fatal_stop.log = quiet_log;
    }

    // Sweeps one operation over every fault kind and both errors.
    // prepare runs with the first `sets` sets open (none: the engine only)
    // and no fault; run is the operation;
    // where tells, with the sets closed again and no fault, whether the
    // set is as before or as after the operation.
    void sweep(const std::string& what, size_t sets, const std::function<void()>& prepare,
               const std::function<int16_t()>& run, const std::function<state()>& where,
               const std::vector<sim::file_op>& kinds, bool error_may_complete = false) {
        const files_image image = snapshot(dir_);
        for (sim::file_op kind : kinds) {
            for (int err : {ENOSPC, EIO}) {
                const std::string label = what + ", " + op_name(kind) + (err == EIO ? " EIO" : " ENOSPC");
                tally& t = tallies_[what + " / " + op_name(kind)];
                for (int32_t nth = 1;; ++nth) {
                    ASSERT_LT(nth, 2000) << label;
                    const std::string at = label + " at call " + std::to_string(nth);
                    drop_engine();
                    restore(dir_, image);
                    open_sets(sets);
                    prepare();
                    if (HasFatalFailure()) return;
                    const int32_t base = sim::calls(kind);
                    sim::fail_nth(kind, nth, err);
                    int16_t rc = 0;
                    bool fatal = false;
                    try {
                        rc = run();
                        (void)isam::stop_isam();
                    } catch (const sim::exit_called&) {
                        fatal = true;
                    }
                    const bool reached = sim::calls(kind) >= base + nth;
                    sim::clear_faults();
                    drop_engine();
                    if (!reached) {
                        EXPECT_EQ(rc, 0) << at << ": failed without a fault";
                        break;
                    }
                    ++t.points;
                    if (fatal) {
                        t.faults.push_back(at + ": the engine stopped");
                        continue;
                    }
                    std::string problems;
                    bool one_record = true;
                    for (size_t set = 1; set < 3; ++set) {
                        const isamcheck::set_report r = check(set);
                        if (!r.present) continue;
                        if (!r.sound()) problems += lines(r);
                        if (!r.structural.empty() || r.positions.size() > 1) one_record = false;
                    }
                    const state s = where();
                    if (rc == isam::err::undo_failed) {
                        if (one_record)
                            ++t.undo_failed;
                        else
                            t.faults.push_back(at + ": 105 with more than one record's disagreement" + problems);
                        continue;
                    }
                    if (!problems.empty()) {
                        t.faults.push_back(at + ": error " + std::to_string(rc) + ", check:" + problems);
                        continue;
                    }
                    if (rc == 0 && s == state::after) {
                        ++t.survived;
                    } else if (rc != 0 && (s == state::before ||
                                           ((error_may_complete || kind == sim::file_op::sync) &&
                                            s == state::after))) {
                        // A failed sync is reported after the change was
                        // made: whether it is durable is what is not known.
                        ++t.errors;
                    } else {
                        t.faults.push_back(at + ": error " + std::to_string(rc) + " but the set is " +
                                           (s == state::before ? "as before"
                                                               : s == state::after ? "as after" : "neither"));
                    }
                }
            }
        }
    }

    void TearDown() override {
        std::string figures, faults;
        for (const auto& [what, t] : tallies_) {
            figures += "  " + what + ": " + std::to_string(t.points) + " points, " + std::to_string(t.errors) +
                       " errors reported, " + std::to_string(t.survived) + " survived, " +
                       std::to_string(t.undo_failed) + " x 105, " + std::to_string(t.faults.size()) +
                       " faults\n";
            for (const std::string& f : t.faults) faults += "  " + f + "\n";
        }
        std::printf("%s", figures.c_str());
        EXPECT_TRUE(faults.empty()) << faults;
        sets_test::TearDown();
    }

    // A user's record as the disk holds it now: 0 found, 101 not.
    int16_t look_up(const std::vector<uint8_t>& key, std::vector<uint8_t>& out) {
        open_sets(2);
        out.assign(size_t(isamcheck::user_length), 0);
        const int16_t rc = isam::find_record(user_index, key.data(), out.data());
        close_sets();
        return rc;
    }

    std::map<std::string, tally> tallies_;
};

// How many operations of a kind are swept: the given number, or more by
// ZINTRA_FAULT_VARIANTS.
int variants(int fallback) {
    const char* v = std::getenv("ZINTRA_FAULT_VARIANTS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

const std::vector<sim::file_op> record_faults = {sim::file_op::write, sim::file_op::read,
                                                 sim::file_op::lock, sim::file_op::open,
                                                 sim::file_op::sync};

// 130 users: the indexes have inner levels, the next adds split leaves and
// grow the files.
class record_sweep : public fault_sweep_test {
protected:
    void SetUp() override {
        fault_sweep_test::SetUp();
        make_sets(2);
        open_sets(2);
        fill_users(130);
        close_sets();
    }

    // Each sweep starts from the set the adds before it left (the last run
    // of a sweep, past every fault, made its add), so that the adds grow
    // the files and the last leaves of both indexes until they split.
    void adds(int count, const std::vector<sim::file_op>& kinds) {
        for (int v = 0; v < count && !HasFatalFailure(); ++v) {
            const auto rec = user_record("U2" + std::to_string(100 + v), "Lee", 1);
            std::vector<uint8_t> buf;
            sweep("add " + std::to_string(v), 2, [] {},
                  [&] {
                      auto copy = rec;
                      isam::set_lock_mode(isam::lock_exclusive);
                      const int16_t rc = isam::add_record(users, copy.data());
                      isam::set_lock_mode(isam::lock_none);
                      return rc;
                  },
                  [&] {
                      const int16_t rc = look_up(user_key(rec), buf);
                      return rc == 101 ? state::before
                             : rc == 0 && buf == rec ? state::after
                                                     : state::neither;
                  },
                  kinds);
        }
    }

    // The rewrites and the deletes each take one user of every five: more
    // variants than that are the most there are.
    int users_of_five() const { return int(records_.size() / 5); }

    // Both keys change; the names move to the right end of the user index,
    // and each sweep starts from the rewrites before it, as the adds do.
    void rewrites(int count, const std::vector<sim::file_op>& kinds) {
        count = std::min(count, users_of_five());
        for (int v = 0; v < count && !HasFatalFailure(); ++v) {
            // Never a deleted record (n % 5 == 0), nor one the deletes take.
            const auto& old = records_[size_t(5 * v + 1 + v % 3)];
            auto changed = old;
            isam::put_i16(changed.data() + isamcheck::user_level_offset, 1);
            changed[0] = 'X';
            std::vector<uint8_t> read(static_cast<size_t>(isamcheck::user_length)), buf;
            sweep("rewrite " + std::to_string(v), 2,
                  [&] { ASSERT_EQ(isam::find_record(user_index, user_key(old).data(), read.data()), 0); },
                  [&] {
                      isam::set_lock_mode(isam::lock_exclusive);
                      const int16_t rc = isam::rewrite_record(users, read.data(), changed.data());
                      isam::set_lock_mode(isam::lock_none);
                      return rc;
                  },
                  [&] {
                      const bool old_there = look_up(user_key(old), buf) == 0 && buf == old;
                      const bool new_there = look_up(user_key(changed), buf) == 0 && buf == changed;
                      return old_there && !new_there ? state::before
                             : new_there && !old_there ? state::after
                                                       : state::neither;
                  },
                  kinds);
        }
    }

    void deletes(int count, const std::vector<sim::file_op>& kinds) {
        count = std::min(count, users_of_five());
        for (int v = 0; v < count && !HasFatalFailure(); ++v) {
            const auto& old = records_[size_t(5 * v + 4)];
            std::vector<uint8_t> read(static_cast<size_t>(isamcheck::user_length)), buf;
            sweep("delete " + std::to_string(v), 2,
                  [&] { ASSERT_EQ(isam::find_record(user_index, user_key(old).data(), read.data()), 0); },
                  [&] {
                      isam::set_lock_mode(isam::lock_exclusive);
                      const int16_t rc = isam::delete_record(users, read.data());
                      isam::set_lock_mode(isam::lock_none);
                      return rc;
                  },
                  [&] {
                      const int16_t rc = look_up(user_key(old), buf);
                      return rc == 0 && buf == old ? state::before
                             : rc == 101 ? state::after
                                         : state::neither;
                  },
                  kinds);
        }
    }
};

TEST_F(record_sweep, add) { adds(variants(6), record_faults); }
TEST_F(record_sweep, rewrite) { rewrites(variants(5), record_faults); }
TEST_F(record_sweep, delete) { deletes(variants(2), record_faults); }

// A lock byte that cannot be released after a node or a header has been
// written must not make the operation report a failure it has already
// made on disk: the caller would take back its other changes and leave
// this one behind.
TEST_F(record_sweep, unlock_failures_after_a_change_is_written) {
    adds(variants(5), {sim::file_op::unlock});
    rewrites(variants(2), {sim::file_op::unlock});
    deletes(variants(2), {sim::file_op::unlock});
}

// The door's creation of its own set: create, close, open again.
TEST_F(fault_sweep_test, creating_a_file_set) {
    make_sets(2);
    const std::string dat = file("ZINTRA.DAT"), idx = file("ZINTRA.IDX");
    sweep("create ZINTRA", 2, [] {},
          [&] {
              defs_[2] = def(isamcheck::zintra_set);
              int16_t rc = isam::create_file_set(defs_[2]);
              if (rc == 0) rc = isam::close_file_set(defs_[2]);
              if (rc == 0) rc = isam::open_file_set(defs_[2]);
              return rc;
          },
          [&] {
              const bool d = std::filesystem::exists(dat), i = std::filesystem::exists(idx);
              if (!d && !i) return state::before;
              if (!d || !i) return state::neither;
              const isamcheck::set_report r = check(isamcheck::zintra_set);
              return r.sound() && r.records == 0 ? state::after : state::neither;
          },
          {sim::file_op::create, sim::file_op::write, sim::file_op::read, sim::file_op::open},
          // A failure after the set was made (its closing or its opening
          // again) leaves a sound empty set that the next run opens.
          true);
}

// The door's opening of its three sets (the headers' modes are rewritten
// at the first open after their creation). Whatever fails, each file is
// byte for byte as before the open or as a clean open leaves it.
TEST_F(fault_sweep_test, opening_the_door_s_sets) {
    make_sets(3);
    const auto open_all = [&] {
        for (size_t i = 0; i < 3; ++i) {
            defs_[i] = def(i);
            if (int16_t rc = isam::open_file_set(defs_[i])) return rc;
        }
        return int16_t(0);
    };
    const auto files = [&] {
        std::map<std::string, std::vector<uint8_t>> out;
        for (auto& [name, bytes] : snapshot(dir_)) out[name] = std::move(bytes);
        return out;
    };
    const files_image made = snapshot(dir_);
    const auto before = files();
    open_sets(0);
    ASSERT_EQ(open_all(), 0);
    close_sets();
    drop_engine();
    const auto after = files();
    restore(dir_, made);
    sweep(
        "open sets", 0, [] {}, open_all,
        [&] {
            // The modes are rewritten a file at a time, so that an open
            // cut short leaves some files rewritten and the rest as they
            // were: as before, file by file.
            const auto now = files();
            if (now == after) return state::after;
            if (now.size() != before.size()) return state::neither;
            for (const auto& [name, bytes] : now)
                if (!before.count(name) || (bytes != before.at(name) && bytes != after.at(name)))
                    return state::neither;
            return state::before;
        },
        {sim::file_op::open, sim::file_op::read, sim::file_op::write, sim::file_op::lock}, true);
}

}  // namespace
}  // namespace reliability
