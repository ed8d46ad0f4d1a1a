// tools/stress/stress.cpp - the stress driver (see stress.h).
#include "tools/stress/stress.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "btree/state.h"
#include "isam/batch.h"
#include "isam/engine.h"
#include "isam/file_set.h"
#include "isam/records.h"
#include "pager/bytes.h"
#include "pager/frame.h"
#include "platform/platform.h"
#include "tools/isamcheck/check.h"
#include "tools/isamcheck/sets.h"

namespace stress {

namespace {

using isamcheck::door_sets;
// Every file set definition in this driver is opened with this mode, in the parent as in the
// workers.
constexpr int16_t mode_door = isam::mode_shared | isam::mode_permanent;

// Workers stamp their logs with this clock and run() compares the stamps across processes. That
// works because the monotonic clock is one for the whole system and does not jump when the time of
// day is set. Seconds are widened to 64 bits before the multiplication.
int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Worker 3 gets STRESS03.LOG and worker 100 gets STRESS100.LOG. The worker, read_logs() and the
// cleanup in run() must agree on this name.
std::string log_path(const std::string& dir, int proc) {
    char b[32];
    std::snprintf(b, sizeof b, "/STRESS%02d.LOG", proc);
    return dir + b;
}

// A user record of worker proc: first name "P<proc>", a surname that
// spreads the records over the whole user index, the level, and a filler
// that names the record so that a record put in the wrong place shows.
std::vector<uint8_t> make_record(int proc, const std::string& surname, int16_t level) {
    // The bytes depend on nothing but proc, surname and level, so a worker and the final
    // comparison in run() can rebuild the expected record instead of keeping a copy.
    std::vector<uint8_t> r(size_t(isamcheck::user_length), 0);
    std::memset(r.data(), ' ', 32);
    char first[16];
    std::snprintf(first, sizeof first, "P%02d", proc);
    std::memcpy(r.data(), first, std::strlen(first));
    std::memcpy(r.data() + 16, surname.data(), std::min<size_t>(surname.size(), 16));
    isam::put_i16(r.data() + isamcheck::user_level_offset, level);
    // The surname must not be empty, as its length is the divisor. The sum wraps at 256: with a
    // 13-character surname starting with '0', byte 208 takes character 208 % 13 = 0, and 48 + 208
    // = 256 is stored as 0.
    for (size_t i = 200; i < r.size(); ++i) r[i] = uint8_t(surname[i % surname.size()] + i);
    return r;
}

// The user index key puts the surname before the first name, the reverse of their order in the
// record; both halves keep their blank padding to 16 bytes.
std::vector<uint8_t> user_key(const std::vector<uint8_t>& rec) {
    std::vector<uint8_t> k(32);
    std::memcpy(k.data(), rec.data() + 16, 16);
    std::memcpy(k.data() + 16, rec.data(), 16);
    return k;
}

// The door's engine makes index nodes of this many 128-byte sectors.
constexpr int16_t door_node_sectors = 4;

// The stems are strings of the caller because the definitions are made from pointers into them;
// keep them unchanged while the definitions are in use. The first error is returned at once
// without stopping the engine, which is left to the caller.
int16_t open_sets(const std::string& dir, std::string& lock_stem, std::string& users_stem,
                  isam::isam_file_def& lock, isam::isam_file_def& users,
                  int16_t engine_sectors = door_node_sectors) {
    lock_stem = dir + "/" + door_sets[isamcheck::lock_set].name;
    users_stem = dir + "/" + door_sets[isamcheck::users_set].name;
    lock = isamcheck::make_def(door_sets[isamcheck::lock_set], lock_stem.c_str(), mode_door);
    users = isamcheck::make_def(door_sets[isamcheck::users_set], users_stem.c_str(), mode_door);
    if (int16_t rc = isam::init_isam(6, 7, engine_sectors)) return rc;
    if (int16_t rc = isam::open_file_set(lock)) return rc;
    return isam::open_file_set(users);
}

// What the worker believes the set holds for one of its records. It is changed after the engine
// reports success, so a refused rewrite or delete leaves the expectation as it was.
struct own_record {
    std::string surname;
    int32_t position = 0;
    int16_t level = 0;
    bool live = true;
};

// One worker: operations random operations on its own records, each change
// under lock mode 2 and logged once committed. Exit status 0, or 1 when a
// find returned something other than what this worker had committed.
int32_t lock_nothing(int32_t, int64_t, int64_t) { return 0; }
// The two sync replacements report success without writing anything through; worker() installs
// them together with lock_nothing when the run is to go without locks.
int32_t no_sync(int32_t) { return 0; }
int32_t no_sync_many(const int32_t*, int32_t) { return 0; }

// Runs in a forked child, and its return value becomes the exit status. Beside 0 and 1 there are 2
// when the log cannot be created and 3 when the sets cannot be opened; run() reports any value but
// 0 as a problem.
int worker(const options& opt, int proc) {
    platform::use_linux();
    if (opt.without_locks) {
        // A copy of the current table, so that the operations not replaced below still work. It is
        // static because platform::files goes on pointing at it after this block ends.
        static platform::file_ops racing = *platform::files;
        racing.lock = lock_nothing;
        racing.unlock = lock_nothing;
        racing.sync = no_sync;
        racing.sync_many = no_sync_many;
        platform::files = &racing;
    }
    // The parent has already used the engine in create_sets(), and fork copied that memory, so the
    // child starts from a reset engine and tree before it opens anything.
    isam::reset_engine();
    btree::reset_tree();
    FILE* log = std::fopen(log_path(opt.dir, proc).c_str(), "w");
    if (log == nullptr) return 2;
    std::string ls, us;
    isam::isam_file_def lock, users;
    // With node_sectors 1, workers 1 and 3 run with nodes of 128 bytes and workers 0 and 2 with
    // nodes of 512 bytes, on the same index.
    const int16_t sectors = proc % 2 != 0 ? int16_t(opt.node_sectors) : door_node_sectors;
    if (int16_t rc = open_sets(opt.dir, ls, us, lock, users, sectors)) {
        std::fprintf(log, "X open %d\n", rc);
        std::fclose(log);
        return 3;
    }
    const int16_t s = users.file_number_out, user_index = int16_t(s + 1);
    // Each worker gets its own number stream: seed 1 gives 7919 for worker 0 and 7922 for worker
    // 3. A repeated seed repeats the streams, but not the way the processes interleave.
    std::mt19937 rng(opt.seed * 7919u + uint32_t(proc));
    std::vector<own_record> own;
    // Holds indexes into own, not pointers, since own grows. Entries of own are never erased, so a
    // deletion leaves the other indexes valid.
    std::vector<size_t> live;
    std::vector<uint8_t> read_buf(static_cast<size_t>(isamcheck::user_length));
    std::vector<uint8_t> write_buf = read_buf, add_buf;
    int status = 0;
    // Needs a live record, or the remainder would divide by zero; the test for an empty list in
    // the add branch below sees to that.
    auto pick_live = [&]() -> size_t { return live[rng() % live.size()]; };
    auto drop_live = [&](size_t i) { live.erase(std::find(live.begin(), live.end(), i)); };
    for (int n = 0; n < opt.operations; ++n) {
        const uint32_t r = uint32_t(rng() % 100);
        // Of 100 draws about 35 add (0-34), 25 find (35-59), 25 rewrite (60-84) and 15 delete
        // (85-99). Without a live record the draw is overridden and a record is added.
        if (r < 35 || live.empty()) {
            char name[24];
            // Eight hex digits scatter the keys, and the operation number keeps them distinct
            // within the worker: 1AB at operation 7 gives 000001AB00007. With the worker's first
            // name in the key, no two workers share one either.
            std::snprintf(name, sizeof name, "%08X%05d", unsigned(rng()), n);
            own_record o{name, 0, int16_t(1 + rng() % 99), true};
            add_buf = make_record(proc, o.surname, o.level);
            isam::set_lock_mode(isam::lock_exclusive);
            const int16_t rc = isam::add_record(s, add_buf.data());
            // Taken before any other engine call can move the current position; the log and all
            // later checks identify the record by it.
            o.position = isam::current_position(s);
            isam::set_lock_mode(isam::lock_none);
            if (rc == 0) {
                // The time is read after the add has returned, so it is never earlier than the
                // moment the position was taken.
                std::fprintf(log, "A %lld %d %s %d\n", (long long)now_ns(), o.position,
                             o.surname.c_str(), o.level);
                live.push_back(own.size());
                own.push_back(o);
            } else {
                std::fprintf(log, "E add %d\n", rc);
            }
        } else if (r < 60) {
            const bool mine = rng() % 4 != 0;
            own_record& o = own[pick_live()];
            std::vector<uint8_t> want = make_record(proc, o.surname, o.level);
            // Pairs a randomly drawn worker's first name with this worker's surname, which
            // normally matches no record, so that the search also runs for absent keys. The draw
            // may hit this worker itself; then the record is found, which counts as a find too.
            if (!mine) want = make_record(int(rng() % uint32_t(opt.processes)), o.surname, o.level);
            const int16_t rc = isam::find_record(user_index, user_key(want).data(), read_buf.data());
            // No other worker changes this record, so whatever the others do meanwhile, the search
            // must return exactly the last committed bytes at the same position.
            if (mine && (rc != 0 || read_buf != want || isam::current_position(s) != o.position)) {
                std::fprintf(log, "X find of %s at %d: %d\n", o.surname.c_str(), o.position, rc);
                status = 1;
            } else if (!mine && rc != 0 && rc != isam::err::record_not_found &&
                       rc != isam::err::record_changed) {
                std::fprintf(log, "E find %d\n", rc);
            } else {
                std::fprintf(log, "F\n");
            }
        } else {
            const size_t i = pick_live();
            own_record& o = own[i];
            const std::vector<uint8_t> want = make_record(proc, o.surname, o.level);
            // Besides checking the record, this fills read_buf with its present contents, which
            // the rewrite and the delete below hand to the engine.
            int16_t rc = isam::find_record(user_index, user_key(want).data(), read_buf.data());
            if (rc != 0 || read_buf != want) {
                std::fprintf(log, "X find before a change of %s at %d: %d\n", o.surname.c_str(),
                             o.position, rc);
                status = 1;
                continue;
            }
            if (r < 85) {
                const int16_t level = int16_t(1 + rng() % 99);
                // Surname and worker stay the same, so the user index key does not change and
                // later searches still find the record; the level is what moves.
                write_buf = make_record(proc, o.surname, level);
                isam::set_lock_mode(isam::lock_exclusive);
                rc = isam::rewrite_record(s, read_buf.data(), write_buf.data());
                isam::set_lock_mode(isam::lock_none);
                if (rc == 0) {
                    std::fprintf(log, "R %lld %d %d\n", (long long)now_ns(), o.position, level);
                    o.level = level;
                } else {
                    std::fprintf(log, "E rewrite %d\n", rc);
                }
            } else {
                // Read before the delete, unlike the time of an add. Suppose the position is freed
                // at 120, another worker's add is stamped 130 and this call returns at 140: a
                // stamp of 140 would look like two records living there at once.
                const int64_t before = now_ns();
                isam::set_lock_mode(isam::lock_exclusive);
                rc = isam::delete_record(s, read_buf.data());
                isam::set_lock_mode(isam::lock_none);
                if (rc == 0) {
                    std::fprintf(log, "D %lld %d\n", (long long)before, o.position);
                    o.live = false;
                    drop_live(i);
                } else {
                    std::fprintf(log, "E delete %d\n", rc);
                }
            }
        }
        // A worker killed at the deadline loses what is still in its stdio buffer, so the log is
        // pushed out as the operations go.
        std::fflush(log);
    }
    (void)isam::stop_isam();
    std::fclose(log);
    return status;
}

// Runs in the parent before any fork. Each step is skipped once one has failed, yet the engine is
// stopped in either case after a successful init, and the first error is returned.
int16_t create_sets(const std::string& dir, int16_t node_sectors) {
    std::string ls, us;
    isam::isam_file_def lock, users;
    ls = dir + "/" + door_sets[isamcheck::lock_set].name;
    us = dir + "/" + door_sets[isamcheck::users_set].name;
    lock = isamcheck::make_def(door_sets[isamcheck::lock_set], ls.c_str(), mode_door);
    users = isamcheck::make_def(door_sets[isamcheck::users_set], us.c_str(), mode_door);
    if (int16_t rc = isam::init_isam(6, 7, node_sectors)) return rc;
    int16_t rc = isam::create_file_set(lock);
    if (rc == 0) rc = isam::close_file_set(lock);
    if (rc == 0) rc = isam::create_file_set(users);
    if (rc == 0) rc = isam::close_file_set(users);
    (void)isam::stop_isam();
    return rc;
}

// One record's stay at a position, from its add to its delete; a position that is reused has
// several.
struct life {
    int proc = 0;
    int64_t added = 0, deleted = -1;   // times; -1 while alive
    std::string surname;
    int16_t level = 0;
};

// Reads the logs into the lives of every position; counts into res.
std::map<int32_t, std::vector<life>> read_logs(const options& opt, result& res) {
    // The logs are read one worker after another, so a position's list is not in order of time;
    // run() sorts it.
    std::map<int32_t, std::vector<life>> lives;
    for (int proc = 0; proc < opt.processes; ++proc) {
        std::ifstream in(log_path(opt.dir, proc));
        if (!in) {
            res.problems.push_back("worker " + std::to_string(proc) + " left no log");
            continue;
        }
        // The value is an index into lives[pos], which stays right while other workers' lives are
        // appended and the vector moves.
        std::map<int32_t, size_t> mine;   // this worker's live record at each position
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string kind;
            ls >> kind;
            long long ts = 0;
            int32_t pos = 0;
            if (kind == "A") {
                life l;
                int level = 0;
                ls >> ts >> pos >> l.surname >> level;
                l.proc = proc;
                l.added = ts;
                l.level = int16_t(level);
                if (mine.count(pos))
                    res.problems.push_back("worker " + std::to_string(proc) + " was given position " +
                                           std::to_string(pos) + " while it still held a record there");
                lives[pos].push_back(l);
                mine[pos] = lives[pos].size() - 1;
                ++res.adds;
            } else if (kind == "R" || kind == "D") {
                ls >> ts >> pos;
                auto it = mine.find(pos);
                if (it == mine.end()) {
                    res.problems.push_back("worker " + std::to_string(proc) + " log: " + line +
                                           " names no record of its own");
                    continue;
                }
                life& l = lives[pos][it->second];
                if (kind == "R") {
                    int level = 0;
                    ls >> level;
                    // Log lines stand in the order of the commits, so the last rewrite leaves the
                    // level expected on disk.
                    l.level = int16_t(level);
                    ++res.rewrites;
                } else {
                    l.deleted = ts;
                    // The life stays in the list for the overlap test in run(), while the position
                    // becomes free for a later add by the same worker.
                    mine.erase(it);
                    ++res.deletes;
                }
            } else if (kind == "F") {
                ++res.finds;
            } else if (kind == "E") {
                std::string op;
                int rc = 0;
                ls >> op >> rc;
                // The operation's name is read just to reach the number; refusals are tallied by
                // error number across all kinds of operation.
                ++res.errors[rc];
            } else if (kind == "X") {
                res.problems.push_back("worker " + std::to_string(proc) + ": " + line.substr(2));
            }
        }
    }
    return lives;
}

// The active records of the USERS set on disk by position.
std::map<int32_t, std::vector<uint8_t>> disk_records(const options& opt, std::string& error) {
    // Opening fails with error set and an empty map, which run() reports as a problem.
    std::map<int32_t, std::vector<uint8_t>> out;
    std::string ls, us;
    isam::isam_file_def lock, users;
    if (int16_t rc = open_sets(opt.dir, ls, us, lock, users)) {
        error = "the set cannot be opened after the run: " + std::to_string(rc);
        (void)isam::stop_isam();
        return out;
    }
    const int16_t s = users.file_number_out;
    // A run of records a call, back to back.
    constexpr size_t run = 16;
    const auto length = static_cast<size_t>(isamcheck::user_length);
    std::vector<uint8_t> room(run * length);
    std::vector<int32_t> at(run);
    // The records of a batch are stored before its status is looked at, so those that arrive
    // together with the final nonzero status are kept.
    for (isam::records_read got = isam::first_records(s, room, at);;
         got = isam::next_records(s, nullptr, room, at)) {
        for (size_t i = 0; i < size_t(got.count); ++i) {
            const auto from = room.begin() + long(i * length);
            out[at[i]] = std::vector<uint8_t>(from, from + long(length));
        }
        if (got.status != 0) break;
    }
    (void)isam::stop_isam();
    return out;
}

}  // namespace

// Creates the sets, forks the workers, waits for them, then compares three views: the logs among
// themselves, the structure check, and the logs against the records on disk. Problems are
// collected rather than ending the run, except when the sets cannot be created.
result run(const options& opt) {
    result res;
    res.processes = opt.processes;
    res.operations = opt.operations;
    res.seed = opt.seed;
    res.node_size = opt.node_sectors * 128;
    std::filesystem::create_directories(opt.dir);
    for (const char* f : {"DUMMYLOK.DAT", "USERS.DAT", "USERS.IDX"})
        std::filesystem::remove(opt.dir + "/" + f);
    // A log left by an earlier run would otherwise be read as this run's if its worker never
    // started.
    for (int proc = 0; proc < opt.processes; ++proc) std::filesystem::remove(log_path(opt.dir, proc));
    if (int16_t rc = create_sets(opt.dir, int16_t(opt.node_sectors))) {
        res.problems.push_back("the sets cannot be created: " + std::to_string(rc));
        return res;
    }
    const int64_t start = now_ns();
    std::vector<pid_t> pids;
    for (int proc = 0; proc < opt.processes; ++proc) {
        const pid_t pid = ::fork();
        // _exit keeps the child from running the parent's exit handlers and from writing out stdio
        // buffers copied by the fork.
        if (pid == 0) ::_exit(worker(opt, proc));
        if (pid < 0) {
            // Workers already started are still waited for; those not started show up again in
            // read_logs() as having left no log.
            res.problems.push_back("fork failed");
            break;
        }
        pids.push_back(pid);
    }
    const int64_t deadline = start + int64_t(opt.timeout_seconds) * 1'000'000'000;
    size_t running = pids.size();
    std::vector<bool> done(pids.size(), false);
    while (running > 0) {
        for (size_t i = 0; i < pids.size(); ++i) {
            if (done[i]) continue;
            int status = 0;
            // WNOHANG returns 0 for a worker still running, so one that hangs cannot keep the loop
            // from reaching the deadline test.
            if (::waitpid(pids[i], &status, WNOHANG) != pids[i]) continue;
            done[i] = true;
            --running;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                res.problems.push_back("worker " + std::to_string(i) + " ended with " +
                                       (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                          : "signal " + std::to_string(WTERMSIG(status))));
        }
        if (running == 0) break;
        // The remaining workers are killed and reaped before the logs and the set are read, so
        // nothing changes underneath the comparison.
        if (now_ns() > deadline) {
            for (size_t i = 0; i < pids.size(); ++i)
                if (!done[i]) {
                    ::kill(pids[i], SIGKILL);
                    ::waitpid(pids[i], nullptr, 0);
                }
            res.problems.push_back("workers still running after " + std::to_string(opt.timeout_seconds) + " s");
            break;
        }
        ::usleep(2000);
    }
    res.seconds = double(now_ns() - start) / 1e9;

    const auto lives = read_logs(opt, res);
    // Points into lives, which must therefore stay unchanged until the comparison with the disk is
    // done.
    std::map<int32_t, const life*> alive;
    for (const auto& [pos, list] : lives) {
        std::vector<const life*> order;
        for (const life& l : list) order.push_back(&l);
        std::sort(order.begin(), order.end(), [](const life* a, const life* b) { return a->added < b->added; });
        // Neighbours in time are enough to show an overlap. A record added at 100 and deleted at
        // 200 clashes with one added at 150 but not with one added at 250; one never deleted
        // clashes with any successor.
        for (size_t i = 0; i + 1 < order.size(); ++i)
            if (order[i]->deleted < 0 || order[i]->deleted > order[i + 1]->added)
                res.problems.push_back("position " + std::to_string(pos) + " was handed out to worker " +
                                       std::to_string(order[i + 1]->proc) + " while worker " +
                                       std::to_string(order[i]->proc) + "'s record still lived there");
        if (!order.empty() && order.back()->deleted < 0) alive[pos] = order.back();
    }
    res.records_expected = int64_t(alive.size());

    isamcheck::check_report report;
    isamcheck::check_directory(opt.dir, report);
    res.check_passed = report.sound();
    res.check_text = report.text();

    std::string error;
    const auto disk = disk_records(opt, error);
    if (!error.empty()) res.problems.push_back(error);
    res.records_on_disk = int64_t(disk.size());
    size_t wrong = 0;
    for (const auto& [pos, l] : alive) {
        auto it = disk.find(pos);
        // Compares the whole record, filler included, so a right key with another record's
        // contents is noticed too.
        if (it == disk.end() || it->second != make_record(l->proc, l->surname, l->level)) {
            // Counts each difference but describes the first ten; the loop below shares the count.
            // With 12 differences, ten are listed and a closing line gives 12.
            if (++wrong <= 10)
                res.problems.push_back("position " + std::to_string(pos) + ": the disk does not hold " +
                                       "what worker " + std::to_string(l->proc) + " committed");
        }
    }
    for (const auto& [pos, rec] : disk)
        if (!alive.count(pos) && ++wrong <= 10)
            res.problems.push_back("position " + std::to_string(pos) +
                                   ": a record on disk that no log leaves alive");
    if (wrong > 10) res.problems.push_back("... " + std::to_string(wrong) + " positions differ in all");
    return res;
}

std::string result::text() const {
    std::ostringstream t;
    t << "stress: " << processes << " processes x " << operations << " operations, seed " << seed
      << ", index nodes of " << node_size << " bytes, " << seconds << " s\n";
    t << "committed: " << adds << " adds, " << rewrites << " rewrites, " << deletes << " deletes; "
      << finds << " finds\n";
    t << "records: " << records_expected << " by the logs, " << records_on_disk << " on disk\n";
    if (!errors.empty()) {
        // Refusals are shown for information: they do not enter problems, so by themselves they do
        // not make the run fail.
        t << "refused operations:";
        for (const auto& [rc, n] : errors) t << " error " << rc << " x" << n;
        t << "\n";
    }
    t << "check: " << (check_passed ? "passed" : "FAILED") << "\n" << check_text;
    for (const std::string& p : problems) t << "problem: " << p << "\n";
    t << (passed() ? "stress passed\n" : "stress FAILED\n");
    return t.str();
}

}  // namespace stress
