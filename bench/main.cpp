// bench/main.cpp - zintra-bench: times our engine, SQLite as it comes,
// SQLite tuned and LMDB on the same work in one run and prints, for every
// operation and mode, the four times per operation and the engine's ratio
// to each; the floors of a coherent shared find and of a durable add with
// the engine's ratio to them; how long the DOS side waits for the files'
// flocks beside our shared work; and the targets.
//
// Groups: for every size N (10,000 and 100,000; more with --sizes or
// --large) and every mode (shared, durable, exclusive) a fresh directory
// holds all four stores. In each group the benchmarks run in this order,
// the four sides of an operation one after the other so that drift of the
// machine touches them alike:
//   add      shared, exclusive: N records added one by one to empty files
//            (Google Benchmark runs exactly N iterations);
//            durable: the group is first filled to N without flushing,
//            then further records are added, each made durable, for as
//            many iterations as Google Benchmark chooses
//   find     random exact finds by user key, the record copied out
//   floor    the flocks and copies of a coherent shared find, bare
//            (bench/find_floor.h): floor without an index flock, floor_hold
//            with one hold of the index's flock (shared and durable groups)
//   rewrite  random finds by user key, each followed by a rewrite that
//            changes the level (so level_index changes); durable: flushed
//   scan     every record in user_index order, one per iteration
//   dos      (shared groups, last) the DOS side's waits for the files' flocks
//            (bench/dos_peer.h) while the engine sleeps (the control), finds,
//            scans and adds: the benchmarks idle/dos, find/dos, scan/dos and
//            add/dos, in that order, each for a fixed time (--dos-seconds)
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/dos_peer.h"
#include "bench/engine_side.h"
#include "bench/find_floor.h"
#include "bench/flush_floor.h"
#include "bench/lmdb_side.h"
#include "bench/sqlite_side.h"
#include "bench/workload.h"

namespace bench {
namespace {

// The tuned SQLite maps this much of its database file.
constexpr int64_t tuned_mmap_bytes = int64_t(1) << 30;

// A SQLite column: the connection and the level each record has in it.
struct sqlite_peer {
    sqlite_side side;
    std::vector<int16_t> levels;   // by record number
};

struct group {
    uint32_t size = 0;
    run_mode mode = run_mode::shared;
    std::string dir;
    engine_side engine;
    sqlite_peer sql, tuned;
    lmdb_side lmdb;
    bool opened = false;
    std::vector<int16_t> engine_levels, lmdb_levels;   // by record number
    key_sample find_keys, rewrite_keys;
    find_floor floor;
    bool floor_ready = false;
    flush_floor flush;
    bool flush_ready = false;
    // Buffers the engine may keep a reference to between operations.
    record found{}, work{}, scanned{}, made{};
};

// Which sides a benchmark needs filled to the group's size.
constexpr unsigned engine_bit = 1, sqlite_bit = 2, tuned_bit = 4, lmdb_bit = 8;

struct options {
    std::vector<uint32_t> sizes{10'000, 100'000};
    std::vector<run_mode> modes{run_mode::shared, run_mode::durable, run_mode::exclusive};
    std::string dir;
    bool keep = false;
    uint32_t iterations = 0;   // nonzero: every benchmark runs exactly this often
    double dos_seconds = 2;    // each run beside the DOS side (0: Google Benchmark's own)
};

std::vector<std::unique_ptr<group>> groups;
group* active = nullptr;
std::string base_dir;
// "N/mode" -> the shape of user_index the floor found.
struct tree_shape {
    int16_t depth = 0;
    int64_t leaves = 0;
};
std::map<std::string, tree_shape> shapes;

// The key under which find_floor files the tree depth. print_summary builds the same text by hand,
// so the two must keep the same form, for example 10000/shared.
std::string group_name(const group& g) {
    return std::to_string(g.size) + "/" + mode_name(g.mode);
}

std::string sqlite_path(const group& g, const sqlite_peer& p) {
    return g.dir + (&p == &g.tuned ? "/users-tuned.db" : "/users.db");
}

void close_group(group& g) {
    if (!g.opened) return;
    floor_close(g.floor);
    g.floor_ready = false;
    flush_floor_close(g.flush);
    g.flush_ready = false;
    engine_remove(g.engine);
    for (sqlite_peer* p : {&g.sql, &g.tuned}) {
        sqlite_remove(p->side);
        p->levels.clear();
    }
    lmdb_remove(g.lmdb);
    std::error_code ec;
    std::filesystem::remove_all(g.dir, ec);
    g.engine_levels.clear();
    g.lmdb_levels.clear();
    g.opened = false;
}

bool open_engine(group& g) {
    if (int16_t rc = engine_open(g.engine, g.dir, g.mode)) {
        std::fprintf(stderr, "engine: opening the file sets in %s failed: %d (file %d)\n",
                     g.dir.c_str(), rc, int(isam::isam_error_file));
        return false;
    }
    return true;
}

bool open_sqlite(group& g, sqlite_peer& p) {
    return sqlite_open(p.side, sqlite_path(g, p), g.mode);
}

bool open_lmdb(group& g) { return lmdb_open(g.lmdb, g.dir + "/users.mdb", g.mode, g.size); }

// Makes g the group whose files are open; the previous group's files are
// removed. false after a failure (printed).
bool activate(group& g) {
    if (active == &g && g.opened) return true;
    if (active != nullptr) close_group(*active);
    active = &g;
    g.dir = base_dir + "/" + std::to_string(g.size) + "-" + mode_name(g.mode);
    std::error_code ec;
    std::filesystem::create_directories(g.dir, ec);
    set_durable_writes(false);
    // The tuned SQLite may cache as much as the engine's node pool can hold.
    g.tuned.side.cache_kib = engine_pool_bytes() / 1024;
    g.tuned.side.mmap_bytes = tuned_mmap_bytes;
    g.tuned.side.keyed_on_name = true;
    if (!open_engine(g)) return false;
    if (!open_sqlite(g, g.sql) || !open_sqlite(g, g.tuned)) return false;
    if (!open_lmdb(g)) return false;
    g.find_keys = make_sample(g.size, 1);
    g.rewrite_keys = make_sample(g.size, 2);
    g.opened = true;
    return true;
}

// Empties one side of the group, for an add from nothing.
bool reset_engine(group& g) {
    // engine_remove sets the record count to 0, and clearing the levels keeps them in step. The
    // floor has to be closed too, since it would go on reading the deleted files; find_floor opens
    // it again on the new ones.
    engine_remove(g.engine);
    g.engine_levels.clear();
    g.floor_ready = false;
    floor_close(g.floor);
    return open_engine(g);
}

bool reset_sqlite(group& g, sqlite_peer& p) {
    sqlite_remove(p.side);
    p.levels.clear();
    return open_sqlite(g, p);
}

bool reset_lmdb(group& g) {
    lmdb_remove(g.lmdb);
    g.lmdb_levels.clear();
    return open_lmdb(g);
}

bool add_engine_record(group& g) {
    // The count doubles as the number of the next record: with 3 records stored, numbers 0 to 2
    // exist and this builds number 3. Count and level list advance only after the engine accepted
    // the record, so a failed add leaves both unchanged.
    const uint32_t i = g.engine.count;
    const int16_t level = initial_level(i);
    make_record(i, level, g.made.data());
    if (engine_add(g.engine, g.made.data()) != 0) return false;
    g.engine_levels.push_back(level);
    ++g.engine.count;
    return true;
}

bool add_sqlite_record(group& g, sqlite_peer& p) {
    const uint32_t i = p.side.count;
    const int16_t level = initial_level(i);
    make_record(i, level, g.made.data());
    if (!sqlite_add(p.side, g.made.data())) return false;
    p.levels.push_back(level);
    ++p.side.count;
    return true;
}

bool add_lmdb_record(group& g) {
    const uint32_t i = g.lmdb.count;
    const int16_t level = initial_level(i);
    make_record(i, level, g.made.data());
    if (!lmdb_add(g.lmdb, g.made.data())) return false;
    g.lmdb_levels.push_back(level);
    ++g.lmdb.count;
    return true;
}

// Fills a side to the group's size, untimed and without flushing (when its
// own add benchmark was filtered out, or before durable adds).
bool fill_engine(group& g) {
    // The flush stays off after filling. A benchmark that times durable writes must therefore
    // switch it on after ready, not before.
    set_durable_writes(false);
    // Filling continues from the current count and does nothing at or above the group's size.
    // Durable adds can push a group of 10,000 to 10,500 records; later benchmarks then use it as
    // it is, with keys still sampled for 10,000.
    while (g.engine.count < g.size)
        if (!add_engine_record(g)) return false;
    return true;
}

bool fill_sqlite(group& g, sqlite_peer& p) {
    while (p.side.count < g.size)
        if (!add_sqlite_record(g, p)) return false;
    return true;
}

bool fill_lmdb(group& g) {
    while (g.lmdb.count < g.size)
        if (!add_lmdb_record(g)) return false;
    return true;
}

bool ready(benchmark::State& state, group& g, unsigned sides) {
    if (!activate(g)) {
        state.SkipWithError("cannot open the group's files");
        return false;
    }
    if ((sides & engine_bit) != 0 && !fill_engine(g)) {
        state.SkipWithError("engine: filling failed");
        return false;
    }
    if ((sides & sqlite_bit) != 0 && !fill_sqlite(g, g.sql)) {
        state.SkipWithError("sqlite: filling failed");
        return false;
    }
    if ((sides & tuned_bit) != 0 && !fill_sqlite(g, g.tuned)) {
        state.SkipWithError("sqlite tuned: filling failed");
        return false;
    }
    if ((sides & lmdb_bit) != 0 && !fill_lmdb(g)) {
        state.SkipWithError("lmdb: filling failed");
        return false;
    }
    return true;
}

void engine_error(benchmark::State& state, const char* what) {
    static char text[96];
    // The error number and file come from the engine's globals, so this must run before another
    // engine call can change them. A text longer than 95 characters is cut to fit.
    std::snprintf(text, sizeof text, "engine: %s: error %d (file %d)", what, int(isam::isam_error),
                  int(isam::isam_error_file));
    state.SkipWithError(text);
}

// The SQLite benchmarks are made for either column from one definition.
template <sqlite_peer group::*column>
constexpr unsigned bit_of = column == &group::tuned ? tuned_bit : sqlite_bit;

// ---------------------------------------------------------------------------
// The benchmarks.

void add_engine(benchmark::State& state, group* g) {
    const bool durable = g->mode == run_mode::durable;
    if (!ready(state, *g, durable ? engine_bit : 0)) return;
    if (!durable && g->engine.count != 0 && !reset_engine(*g)) {
        state.SkipWithError("engine: reset failed");
        return;
    }
    set_durable_writes(durable);
    for (auto _ : state)
        if (!add_engine_record(*g)) {
            engine_error(state, "add");
            break;
        }
    set_durable_writes(false);
}

template <sqlite_peer group::*column>
void add_sqlite(benchmark::State& state, group* g) {
    sqlite_peer& p = g->*column;
    const bool durable = g->mode == run_mode::durable;
    if (!ready(state, *g, durable ? bit_of<column> : 0)) return;
    if (!durable && p.side.count != 0 && !reset_sqlite(*g, p)) {
        state.SkipWithError("sqlite: reset failed");
        return;
    }
    if (durable && !sqlite_set_durable(p.side, true)) return state.SkipWithError("sqlite: pragma");
    for (auto _ : state)
        if (!add_sqlite_record(*g, p)) {
            state.SkipWithError(sqlite_message(p.side));
            break;
        }
    if (durable) (void)sqlite_set_durable(p.side, false);
}

void add_lmdb(benchmark::State& state, group* g) {
    const bool durable = g->mode == run_mode::durable;
    if (!ready(state, *g, durable ? lmdb_bit : 0)) return;
    if (!durable && g->lmdb.count != 0 && !reset_lmdb(*g)) {
        state.SkipWithError("lmdb: reset failed");
        return;
    }
    if (durable && !lmdb_set_durable(g->lmdb, true)) return state.SkipWithError("lmdb: sync");
    for (auto _ : state)
        if (!add_lmdb_record(*g)) {
            state.SkipWithError(lmdb_message(g->lmdb));
            break;
        }
    if (durable) (void)lmdb_set_durable(g->lmdb, false);
}

// A found record must be the one asked for.
bool same_names(const uint8_t* rec, const user_key& key) {
    // A user key is the surname followed by the first name, name_bytes each, while the record
    // holds them at offsets of their own. Only the names are compared, so a level changed by a
    // rewrite does not matter.
    return std::memcmp(rec + surname_offset, key.data(), size_t(name_bytes)) == 0 &&
           std::memcmp(rec + first_offset, key.data() + name_bytes, size_t(name_bytes)) == 0;
}

const user_key& last_key(const key_sample& s, size_t k) {
    return s.keys[(k + sample_size - 1) & (sample_size - 1)];
}

void find_engine(benchmark::State& state, group* g) {
    if (!ready(state, *g, engine_bit)) return;
    const key_sample& s = g->find_keys;
    size_t k = 0;
    for (auto _ : state) {
        if (engine_find(g->engine, s.keys[k].data(), g->found.data()) != 0) {
            engine_error(state, "find");
            break;
        }
        k = (k + 1) & (sample_size - 1);
    }
    if (!same_names(g->found.data(), last_key(s, k)))
        state.SkipWithError("engine: find returned another record");
}

template <sqlite_peer group::*column>
void find_sqlite(benchmark::State& state, group* g) {
    sqlite_peer& p = g->*column;
    if (!ready(state, *g, bit_of<column>)) return;
    const key_sample& s = g->find_keys;
    size_t k = 0;
    for (auto _ : state) {
        if (!sqlite_find(p.side, s.keys[k].data(), g->found.data())) {
            state.SkipWithError(sqlite_message(p.side));
            break;
        }
        k = (k + 1) & (sample_size - 1);
    }
    if (!same_names(g->found.data(), last_key(s, k)))
        state.SkipWithError("sqlite: find returned another record");
}

void find_lmdb(benchmark::State& state, group* g) {
    if (!ready(state, *g, lmdb_bit)) return;
    const key_sample& s = g->find_keys;
    size_t k = 0;
    for (auto _ : state) {
        if (!lmdb_find(g->lmdb, s.keys[k].data(), g->found.data())) {
            state.SkipWithError(lmdb_message(g->lmdb));
            break;
        }
        k = (k + 1) & (sample_size - 1);
    }
    if (!same_names(g->found.data(), last_key(s, k)))
        state.SkipWithError("lmdb: find returned another record");
}

bool open_floor(benchmark::State& state, group& g) {
    if (!ready(state, g, engine_bit)) return false;
    if (!g.floor_ready) {
        if (!floor_open(g.floor, users_index_path(g.engine), users_data_path(g.engine))) {
            state.SkipWithError("floor: cannot read the files");
            return false;
        }
        g.floor_ready = true;
    }
    shapes[group_name(g)] = {g.floor.depth, g.floor.leaves};
    state.counters["depth"] = g.floor.depth;
    return true;
}

template <bool (*one_find)(find_floor&)>
void find_floor_run(benchmark::State& state, group* g) {
    if (!open_floor(state, *g)) return;
    for (auto _ : state)
        if (!one_find(g->floor)) {
            state.SkipWithError("floor: a flock failed");
            break;
        }
}

// The floor of a durable add (bench/flush_floor.h), with files as large as
// the engine's.
void add_floor(benchmark::State& state, group* g) {
    if (!ready(state, *g, engine_bit)) return;
    if (!g->flush_ready) {
        std::error_code ec;
        const auto index_bytes = std::filesystem::file_size(users_index_path(g->engine), ec);
        const int64_t nodes = ec ? 1 : std::max<int64_t>(1, int64_t(index_bytes) / 512 - 1);
        if (!flush_floor_open(g->flush, g->dir, int64_t(g->engine.count), record_bytes, 512, nodes)) {
            state.SkipWithError("floor: cannot write its files");
            return;
        }
        g->flush_ready = true;
    }
    for (auto _ : state)
        if (!flush_floor_add(g->flush)) {
            state.SkipWithError("floor: a write or flush failed");
            break;
        }
}

void rewrite_engine(benchmark::State& state, group* g) {
    if (!ready(state, *g, engine_bit)) return;
    const key_sample& s = g->rewrite_keys;
    set_durable_writes(g->mode == run_mode::durable);
    size_t k = 0;
    uint64_t draws = 0;
    for (auto _ : state) {
        const uint32_t n = s.numbers[k];
        const int16_t level = other_level(g->engine_levels[n], mix(++draws));
        if (engine_rewrite(g->engine, s.keys[k].data(), level, g->found.data(), g->work.data()) !=
            0) {
            engine_error(state, "rewrite");
            break;
        }
        g->engine_levels[n] = level;
        k = (k + 1) & (sample_size - 1);
    }
    set_durable_writes(false);
}

template <sqlite_peer group::*column>
void rewrite_sqlite(benchmark::State& state, group* g) {
    sqlite_peer& p = g->*column;
    if (!ready(state, *g, bit_of<column>)) return;
    const key_sample& s = g->rewrite_keys;
    const bool durable = g->mode == run_mode::durable;
    if (durable && !sqlite_set_durable(p.side, true)) return state.SkipWithError("sqlite: pragma");
    size_t k = 0;
    uint64_t draws = 0;
    for (auto _ : state) {
        const uint32_t n = s.numbers[k];
        const int16_t level = other_level(p.levels[n], mix(++draws));
        make_record(n, level, g->work.data());
        if (!sqlite_rewrite(p.side, s.keys[k].data(), g->work.data())) {
            state.SkipWithError(sqlite_message(p.side));
            break;
        }
        p.levels[n] = level;
        k = (k + 1) & (sample_size - 1);
    }
    if (durable) (void)sqlite_set_durable(p.side, false);
}

void rewrite_lmdb(benchmark::State& state, group* g) {
    if (!ready(state, *g, lmdb_bit)) return;
    const key_sample& s = g->rewrite_keys;
    const bool durable = g->mode == run_mode::durable;
    if (durable && !lmdb_set_durable(g->lmdb, true)) return state.SkipWithError("lmdb: sync");
    size_t k = 0;
    uint64_t draws = 0;
    for (auto _ : state) {
        const uint32_t n = s.numbers[k];
        const int16_t level = other_level(g->lmdb_levels[n], mix(++draws));
        if (!lmdb_rewrite(g->lmdb, s.keys[k].data(), level, g->work.data())) {
            state.SkipWithError(lmdb_message(g->lmdb));
            break;
        }
        g->lmdb_levels[n] = level;
        k = (k + 1) & (sample_size - 1);
    }
    if (durable) (void)lmdb_set_durable(g->lmdb, false);
}

void scan_engine(benchmark::State& state, group* g) {
    if (!ready(state, *g, engine_bit)) return;
    engine_scan scan;
    for (auto _ : state) {
        const uint8_t* record = nullptr;
        if (engine_scan_next(g->engine, scan, record) != 0) {
            engine_error(state, "scan");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
}

template <sqlite_peer group::*column>
void scan_sqlite(benchmark::State& state, group* g) {
    sqlite_peer& p = g->*column;
    if (!ready(state, *g, bit_of<column>)) return;
    bool started = false;
    for (auto _ : state) {
        bool ok = started && sqlite_next(p.side, g->scanned.data());
        if (!ok) ok = sqlite_first(p.side, g->scanned.data());
        started = true;
        if (!ok) {
            state.SkipWithError(sqlite_message(p.side));
            break;
        }
    }
    sqlite_end_scan(p.side);
}

void scan_lmdb(benchmark::State& state, group* g) {
    if (!ready(state, *g, lmdb_bit)) return;
    bool started = false;
    for (auto _ : state) {
        bool ok = started && lmdb_next(g->lmdb, g->scanned.data());
        if (!ok) ok = lmdb_first(g->lmdb, g->scanned.data());
        started = true;
        if (!ok) {
            state.SkipWithError(lmdb_message(g->lmdb));
            break;
        }
    }
    lmdb_end_scan(g->lmdb);
}

// The engine's shared work with the DOS side beside it; the peer's waits
// become the run's counters (milliseconds). idle is the control: the engine
// does nothing (each iteration sleeps a millisecond), so what the peer waits
// then is its own cost and the machine's, not ours.
enum class dos_work : uint8_t { idle, find, scan, add };

void beside_dos(benchmark::State& state, group* g, dos_work work) {
    if (!ready(state, *g, engine_bit)) return;
    dos_peer peer;
    if (!dos_peer_start(peer, {users_data_path(g->engine), users_index_path(g->engine)})) {
        state.SkipWithError("dos peer: cannot start");
        return;
    }
    const key_sample& s = g->find_keys;
    size_t k = 0;
    bool failed = false;
    engine_scan scan;
    for (auto _ : state) {
        int16_t rc = 0;
        switch (work) {
        case dos_work::idle: {
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
            break;
        }
        case dos_work::find:
            rc = engine_find(g->engine, s.keys[k].data(), g->found.data());
            k = (k + 1) & (sample_size - 1);
            break;
        case dos_work::scan: {
            const uint8_t* record = nullptr;
            rc = engine_scan_next(g->engine, scan, record);
            benchmark::DoNotOptimize(record);
            break;
        }
        case dos_work::add: rc = add_engine_record(*g) ? 0 : 1; break;
        }
        if (rc != 0) {
            failed = true;
            break;
        }
    }
    dos_waits w;
    const bool peer_ok = dos_peer_stop(peer, w);
    if (failed) return engine_error(state, "beside the DOS side");
    if (!peer_ok) return state.SkipWithError("dos peer: a flock or read failed");
    state.counters["waits"] = double(w.count);
    state.counters["p99_ms"] = w.p99_ms;
    state.counters["longest_ms"] = w.longest_ms;
}

void idle_beside_dos(benchmark::State& state, group* g) { beside_dos(state, g, dos_work::idle); }
void find_beside_dos(benchmark::State& state, group* g) { beside_dos(state, g, dos_work::find); }
void scan_beside_dos(benchmark::State& state, group* g) { beside_dos(state, g, dos_work::scan); }
void add_beside_dos(benchmark::State& state, group* g) { beside_dos(state, g, dos_work::add); }

// ---------------------------------------------------------------------------
// Collecting the times, and the summary at the end.

std::map<std::string, std::vector<double>> seconds_per_op;
// "name#counter" -> the counter's value in each repetition.
std::map<std::string, std::vector<double>> counter_values;

// Google Benchmark's console output, plus the times kept for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    explicit summary_reporter(bool colour)
        : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
                seconds_per_op[r.run_name.function_name].push_back(
                    r.real_accumulated_time / double(r.iterations));
                for (const auto& [counter, value] : r.counters)
                    counter_values[r.run_name.function_name + "#" + counter].push_back(value);
            }
    }
};

// The median over repetitions, in microseconds; negative when not run.
double median_of(const std::map<std::string, std::vector<double>>& values, const std::string& name) {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double micros(const std::string& name) {
    const double s = median_of(seconds_per_op, name);
    return s < 0 ? s : s * 1e6;
}

// A counter of a benchmark: the median over repetitions, or the largest
// value of any repetition; negative when not run.
double counter_median(const std::string& name, const char* counter) {
    return median_of(counter_values, name + "#" + counter);
}

double counter_max(const std::string& name, const char* counter) {
    auto it = counter_values.find(name + "#" + counter);
    if (it == counter_values.end() || it->second.empty()) return -1;
    return *std::max_element(it->second.begin(), it->second.end());
}

std::string cell(double us, int width) {
    char text[32];
    if (us < 0)
        std::snprintf(text, sizeof text, "%*s", width, "-");
    else
        std::snprintf(text, sizeof text, "%*.2f", width, us);
    return text;
}

std::string ratio_cell(double a, double b, int width) {
    char text[32];
    if (a < 0 || b <= 0)
        std::snprintf(text, sizeof text, "%*s", width, "-");
    else
        std::snprintf(text, sizeof text, "%*.2f", width, a / b);
    return text;
}

// The peers, by the side names of the benchmarks and the summary's titles.
struct peer {
    const char* side;
    const char* title;
};
constexpr peer sqlite_peers[] = {{"sqlite", "SQLite"}, {"sqlite_tuned", "SQLite tuned"}};
constexpr peer lmdb_peers[] = {{"lmdb", "LMDB"}};
constexpr peer all_peers[] = {sqlite_peers[0], sqlite_peers[1], lmdb_peers[0]};

// The fastest of some peers at one operation ("N/mode/op/"): its time, or
// negative when none of them ran, and its title.
template <size_t count>
std::pair<double, const char*> best_of(const std::string& op, const peer (&peers)[count]) {
    std::pair<double, const char*> best{-1, ""};
    for (const peer& p : peers) {
        const double t = micros(op + p.side);
        if (t > 0 && (best.first < 0 || t < best.first)) best = {t, p.title};
    }
    return best;
}

// One line of the targets: the engine's ratio to a peer or a floor, or a
// figure of its own, and the most it may be.
struct verdict_line {
    std::string what;
    std::string against;
    double ratio;
    double limit;
    bool ms = false;  // a time in milliseconds, not a ratio
};

void print_summary(const options& o) {
    constexpr const char* operations[] = {"add", "find", "rewrite", "scan"};
    std::printf("\nTimes per operation in microseconds (median over repetitions); the engine's\n"
                "ratio to each peer (below 1: the engine is faster), and to the best of them.\n\n");
    std::printf("%9s  %-9s  %-8s %10s %10s %10s %10s %8s %8s %8s  %s\n", "records", "mode", "op",
                "engine", "SQLite", "tuned", "LMDB", "/SQLite", "/tuned", "/LMDB", "/best");
    for (uint32_t n : o.sizes)
        for (run_mode m : o.modes) {
            const std::string p = std::to_string(n) + "/" + mode_name(m) + "/";
            for (const char* op : operations) {
                const std::string at = p + op + "/";
                const double e = micros(at + "engine");
                const double s = micros(at + "sqlite"), t = micros(at + "sqlite_tuned"),
                             l = micros(at + "lmdb");
                if (e < 0 && s < 0 && t < 0 && l < 0) continue;
                const auto best = best_of(at, all_peers);
                std::printf("%9u  %-9s  %-8s %s %s %s %s %s %s %s %s %s\n", n, mode_name(m), op,
                            cell(e, 10).c_str(), cell(s, 10).c_str(), cell(t, 10).c_str(),
                            cell(l, 10).c_str(), ratio_cell(e, s, 8).c_str(),
                            ratio_cell(e, t, 8).c_str(), ratio_cell(e, l, 8).c_str(),
                            ratio_cell(e, best.first, 6).c_str(), e >= 0 ? best.second : "");
            }
        }

    std::printf(
        "\nThe floor of a coherent shared find (bench/find_floor.h): the index's\n"
        "headers and a leaf copied without a flock, the record copied under the\n"
        "data file's flock (1 flock pair); floor_hold: the same with the index's\n"
        "flock held once around its two copies (2 flock pairs). ratio = our find /\n"
        "the floor.\n\n");
    std::printf("%9s  %-9s  %5s %8s %10s %10s %10s %8s %8s\n", "records", "mode", "depth", "leaves",
                "find", "floor", "floor_hold", "/floor", "/hold");
    for (uint32_t n : o.sizes)
        for (run_mode m : o.modes) {
            const std::string p = std::to_string(n) + "/" + mode_name(m) + "/";
            const double e = micros(p + "find/engine");
            const double f = micros(p + "find/floor"), h = micros(p + "find/floor_hold");
            if (f < 0 && h < 0) continue;
            const auto shape = shapes.find(std::to_string(n) + "/" + mode_name(m));
            const tree_shape t = shape == shapes.end() ? tree_shape{} : shape->second;
            std::printf("%9u  %-9s  %5d %8lld %s %s %s %s %s\n", n, mode_name(m), int(t.depth),
                        static_cast<long long>(t.leaves), cell(e, 10).c_str(), cell(f, 10).c_str(),
                        cell(h, 10).c_str(), ratio_cell(e, f, 8).c_str(), ratio_cell(e, h, 8).c_str());
        }

    std::printf(
        "\nThe floor of a durable add: the record appended to the data file, its\n"
        "header, two leaves and the index headers written, both files flushed at\n"
        "once (bench/flush_floor.h); ratio = our durable add / the floor.\n\n");
    std::printf("%9s  %-9s  %12s %12s %9s\n", "records", "mode", "add", "floor", "ratio");
    for (uint32_t n : o.sizes) {
        const std::string p = std::to_string(n) + "/durable/add/";
        const double e = micros(p + "engine");
        const double f = micros(p + "floor");
        if (f < 0) continue;
        std::printf("%9u  %-9s  %s %s %s\n", n, "durable", cell(e, 12).c_str(), cell(f, 12).c_str(),
                    ratio_cell(e, f, 9).c_str());
    }

    constexpr const char* dos_operations[] = {"idle", "find", "scan", "add"};
    std::printf(
        "\nThe DOS side's wait (bench/dos_peer.h): a peer process reads 512 bytes of\n"
        "USERS.DAT and USERS.IDX every millisecond, each read inside a blocking\n"
        "flock LOCK_EX, while the engine finds, scans or adds in shared mode; how\n"
        "long its flock calls waited, in ms (p99: median over repetitions; longest:\n"
        "of all repetitions), and the engine's time per operation meanwhile. idle:\n"
        "the engine sleeping meanwhile, the peer's own cost and the machine's.\n\n");
    std::printf("%9s  %-8s %10s %10s %10s %10s\n", "records", "op", "engine", "waits", "p99 ms",
                "longest ms");
    for (uint32_t n : o.sizes)
        for (const char* op : dos_operations) {
            const std::string name = std::to_string(n) + "/shared/" + op + "/dos";
            const double waits = counter_median(name, "waits");
            if (waits < 0) continue;
            const bool idle = std::strcmp(op, "idle") == 0;
            std::printf("%9u  %-8s %s %10.0f %10.3f %10.3f\n", n, op,
                        cell(idle ? -1 : micros(name), 10).c_str(), waits,
                        counter_median(name, "p99_ms"), counter_max(name, "longest_ms"));
        }

    // The targets: each against the best of the peers it names (the
    // engine's ratio), or a figure of its own.
    std::vector<verdict_line> verdicts;
    const auto against = [&verdicts](const std::string& op, double limit, const auto& peers,
                                     const char* whom) {
        const double e = micros(op + "engine");
        const auto best = best_of(op, peers);
        if (e < 0 || best.first <= 0) return;
        char text[24];
        std::snprintf(text, sizeof text, " <= %.1f x ", limit);
        const bool several = std::size(peers) > 1;
        verdicts.push_back({op.substr(0, op.size() - 1) + text + whom,
                            several ? std::string("(") + best.second + ")" : "", e / best.first, limit});
    };
    const auto against_floor = [&verdicts](const std::string& op, const char* floor, double limit,
                                           const char* whom) {
        const double e = micros(op + "engine"), f = micros(op + floor);
        char text[24];
        std::snprintf(text, sizeof text, " <= %.1f x ", limit);
        if (e >= 0 && f > 0)
            verdicts.push_back({op.substr(0, op.size() - 1) + text + whom, "", e / f, limit});
    };
    for (uint32_t n : o.sizes) {
        const std::string shared = std::to_string(n) + "/shared/";
        const std::string exclusive = std::to_string(n) + "/exclusive/";
        const std::string durable = std::to_string(n) + "/durable/";
        if (n == 10'000) {
            // At the smaller size, every shared operation against each SQLite.
            for (const char* op : operations)
                against(shared + op + "/", 1.0, sqlite_peers, "each SQLite");
            continue;
        }
        against(exclusive + "find/", 0.9, lmdb_peers, "LMDB");
        against(exclusive + "scan/", 0.9, lmdb_peers, "LMDB");
        against(exclusive + "add/", 0.6, lmdb_peers, "LMDB");
        against_floor(shared + "find/", "floor", 1.1, "its floor");
        against(shared + "find/", 2.0, lmdb_peers, "LMDB");
        against(shared + "scan/", 1.5, lmdb_peers, "LMDB");
        against(shared + "scan/", 0.5, sqlite_peers, "best SQLite");
        against(shared + "add/", 1.8, lmdb_peers, "LMDB");
        against(shared + "add/", 0.5, sqlite_peers, "best SQLite");
        against(shared + "rewrite/", 1.5, lmdb_peers, "LMDB");
        for (const char* op : dos_operations) {
            if (std::strcmp(op, "idle") == 0) continue;
            const std::string name = shared + op + "/dos";
            const double p99 = counter_median(name, "p99_ms");
            const double longest = counter_max(name, "longest_ms");
            if (p99 < 0) continue;
            verdicts.push_back({shared + op + ": DOS side's wait p99 <= 0.5 ms", "ms", p99, 0.5, true});
            verdicts.push_back(
                {shared + op + ": DOS side's longest wait <= 5 ms", "ms", longest, 5.0, true});
        }
        against_floor(durable + "add/", "floor", 1.1, "its two-flush floor");
    }
    std::printf(
        "\nTargets (the engine's ratio, against several peers to the fastest of them;\n"
        "the DOS side's waits in ms):\n");
    for (const verdict_line& v : verdicts) {
        std::printf(v.ms ? "  %-52s %-14s %6.3f" : "  %-52s %-14s %6.2f", v.what.c_str(),
                    v.against.c_str(), v.ratio);
        const bool met = v.ratio <= v.limit;
        std::printf("  %s, %.0f %% %s\n", met ? "met" : "MISSED", std::fabs(v.ratio / v.limit - 1) * 100,
                    met ? "under" : "over");
    }
}

// ---------------------------------------------------------------------------
// Options and the directory the files go to.

const char* usage =
    "zintra-bench [options] [Google Benchmark options]\n"
    "  --sizes=N,N,...   record counts (default 10000,100000; ZINTRA_BENCH_SIZES)\n"
    "  --large           add 1000000 to the sizes\n"
    "  --modes=M,M,...   shared, durable, exclusive (default all three)\n"
    "  --dir=PATH        where the temporary files go (default $TMPDIR or /tmp,\n"
    "                    unless that is a tmpfs: then the current directory)\n"
    "  --keep            leave the temporary directory behind\n"
    "  --serial-syncs    for comparison: the engine's flush syncs its files one\n"
    "                    after the other instead of overlapping them\n"
    "  --lmdb-writemap   for comparison: LMDB writes through a writable mapping\n"
    "                    (MDB_WRITEMAP) instead of pwrite\n"
    "  --iterations=K    run every find, floor, rewrite and durable add exactly\n"
    "                    K times (for counting system calls per operation)\n"
    "  --dos-seconds=S   how long each run beside the DOS side lasts (default 2;\n"
    "                    0 or --benchmark_min_time: Google Benchmark decides)\n";

std::vector<uint32_t> parse_sizes(const char* text) {
    std::vector<uint32_t> v;
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        // strtoul leaves end at p when there is no number, and parsing stops with what was
        // collected so far. Zero and values above 8,000,000 are dropped without ending the list,
        // so 1000,0,5000 gives 1000 and 5000.
        if (end == p) break;
        if (n > 0 && n <= 8'000'000) v.push_back(uint32_t(n));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',') break;
    }
    return v;
}

bool parse_modes(const char* text, std::vector<run_mode>& out) {
    out.clear();
    std::string s = text;
    size_t at = 0;
    // The bound includes the end of the string so that an empty last piece is looked at too. For
    // "shared," at becomes 7, equal to the size, the piece is empty and the function returns
    // false.
    while (at <= s.size()) {
        const size_t comma = std::min(s.find(',', at), s.size());
        const std::string m = s.substr(at, comma - at);
        if (m == "shared") out.push_back(run_mode::shared);
        else if (m == "durable") out.push_back(run_mode::durable);
        else if (m == "exclusive") out.push_back(run_mode::exclusive);
        else return false;
        at = comma + 1;
    }
    return !out.empty();
}

const char* filesystem_name(const std::string& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext2/3/4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x6969: return "nfs";
    default: return "other";
    }
}

std::string choose_base(const options& o) {
    std::string parent = o.dir;
    // A directory given with --dir is used as it is, even on a tmpfs; only the default is moved to
    // the current directory.
    if (parent.empty()) {
        const char* t = std::getenv("TMPDIR");
        parent = t != nullptr && *t != '\0' ? t : "/tmp";
        // Files in memory would hide the cost of the disk.
        if (std::strcmp(filesystem_name(parent), "tmpfs") == 0) parent = ".";
    }
    std::string pattern = parent + "/zintra-bench.XXXXXX";
    // mkdtemp writes the generated name over the X characters, so it gets a writable copy with its
    // own terminator. If it fails, the empty string returned tells main to stop.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return {};
    return std::filesystem::absolute(buf.data()).string();
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    options o;
    if (const char* env = std::getenv("ZINTRA_BENCH_SIZES"); env != nullptr && *env != '\0')
        o.sizes = parse_sizes(env);
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--sizes=", 0) == 0) {
            o.sizes = parse_sizes(argv[i] + 8);
        } else if (a == "--large") {
            if (std::find(o.sizes.begin(), o.sizes.end(), 1'000'000u) == o.sizes.end())
                o.sizes.push_back(1'000'000);
        } else if (a.rfind("--modes=", 0) == 0) {
            if (!parse_modes(argv[i] + 8, o.modes)) {
                std::fputs(usage, stderr);
                return 2;
            }
        } else if (a.rfind("--dir=", 0) == 0) {
            o.dir = a.substr(6);
        } else if (a.rfind("--iterations=", 0) == 0) {
            o.iterations = uint32_t(std::strtoul(argv[i] + 13, nullptr, 10));
        } else if (a.rfind("--dos-seconds=", 0) == 0) {
            o.dos_seconds = std::strtod(argv[i] + 14, nullptr);
        } else if (a == "--serial-syncs") {
            set_serial_syncs(true);
        } else if (a == "--lmdb-writemap") {
            lmdb_use_writemap(true);
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else {
            // A minimum time given to Google Benchmark holds for the runs
            // beside the DOS side too.
            if (a.rfind("--benchmark_min_time", 0) == 0) o.dos_seconds = 0;
            rest.push_back(argv[i]);
        }
    }
    if (o.sizes.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    int rest_count = int(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;

    install_platform();
    base_dir = choose_base(o);
    if (base_dir.empty()) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::printf("files in %s (%s)\n", base_dir.c_str(), filesystem_name(base_dir));
    std::fflush(stdout);

    using fn = void (*)(benchmark::State&, group*);
    struct step {
        const char* op;
        const char* side;
        fn run;
    };
    constexpr step steps[] = {
        {"add", "engine", add_engine},
        {"add", "sqlite", add_sqlite<&group::sql>},
        {"add", "sqlite_tuned", add_sqlite<&group::tuned>},
        {"add", "lmdb", add_lmdb},
        {"add", "floor", add_floor},
        {"find", "engine", find_engine},
        {"find", "sqlite", find_sqlite<&group::sql>},
        {"find", "sqlite_tuned", find_sqlite<&group::tuned>},
        {"find", "lmdb", find_lmdb},
        {"find", "floor", find_floor_run<floor_find>},
        {"find", "floor_hold", find_floor_run<floor_find_one_hold>},
        {"rewrite", "engine", rewrite_engine},
        {"rewrite", "sqlite", rewrite_sqlite<&group::sql>},
        {"rewrite", "sqlite_tuned", rewrite_sqlite<&group::tuned>},
        {"rewrite", "lmdb", rewrite_lmdb},
        {"scan", "engine", scan_engine},
        {"scan", "sqlite", scan_sqlite<&group::sql>},
        {"scan", "sqlite_tuned", scan_sqlite<&group::tuned>},
        {"scan", "lmdb", scan_lmdb},
        // Last, as the adds grow the engine's files beyond the group's size.
        {"idle", "dos", idle_beside_dos},
        {"find", "dos", find_beside_dos},
        {"scan", "dos", scan_beside_dos},
        {"add", "dos", add_beside_dos},
    };
    for (uint32_t n : o.sizes)
        for (run_mode m : o.modes) {
            groups.push_back(std::make_unique<group>());
            group* g = groups.back().get();
            g->size = n;
            g->mode = m;
            for (const step& s : steps) {
                const bool floor = std::strncmp(s.side, "floor", 5) == 0;
                const bool dos = std::strcmp(s.side, "dos") == 0;
                const bool add = std::strcmp(s.op, "add") == 0;
                // The floor of an add is the floor of a durable one; the
                // floors of a find are those of a shared one (the durable
                // group's finds are shared finds too); the DOS side waits
                // for nothing but shared work.
                if (floor && (add ? m != run_mode::durable : m == run_mode::exclusive)) continue;
                if (dos && m != run_mode::shared) continue;
                const std::string name = std::to_string(n) + "/" + mode_name(m) + "/" + s.op + "/" +
                                         s.side;
                auto* b = benchmark::RegisterBenchmark(name.c_str(), s.run, g);
                b->UseRealTime()->Unit(benchmark::kMicrosecond);
                const bool whole = !dos &&
                                   (std::strcmp(s.op, "scan") == 0 || (add && m != run_mode::durable));
                if (dos) {
                    if (o.dos_seconds > 0) b->MinTime(o.dos_seconds);
                } else if (whole) {
                    b->Iterations(benchmark::IterationCount(n));
                } else if (o.iterations != 0) {
                    b->Iterations(benchmark::IterationCount(o.iterations));
                }
            }
        }

    summary_reporter reporter(::isatty(1) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (active != nullptr) close_group(*active);
    benchmark::Shutdown();
    print_summary(o);
    std::printf("\nfiles were in %s (%s)\n", base_dir.c_str(), filesystem_name(base_dir));
    if (!o.keep) {
        std::error_code ec;
        std::filesystem::remove_all(base_dir, ec);
    }
    return 0;
}
