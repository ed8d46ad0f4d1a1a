// bench/main.cpp - zintra-bench: times our engine and SQLite on the same
// work in one run and prints, for every operation and mode, both times per
// operation and their ratio; and the floor of a shared find with our find's
// ratio to it.
//
// Groups: for every size N (10,000 and 100,000; more with --sizes or
// --large) and every mode (shared, durable, exclusive) a fresh directory
// holds both stores. In each group the benchmarks run in this order, the
// engine's and SQLite's side by side so that drift of the machine touches
// both alike:
//   add      shared, exclusive: N records added one by one to empty files
//            (Google Benchmark runs exactly N iterations);
//            durable: the group is first filled to N without flushing,
//            then further records are added, each made durable, for as
//            many iterations as Google Benchmark chooses
//   find     random exact finds by user key, the record copied out
//   floor    the bare reads of a shared find (bench/syscall_floor.h)
//   rewrite  random finds by user key, each followed by a rewrite that
//            changes the level (so level_index changes); durable: flushed
//   scan     every record in user_index order, one per iteration
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine_side.h"
#include "bench/sqlite_side.h"
#include "bench/syscall_floor.h"
#include "bench/workload.h"

namespace bench {
namespace {

constexpr int16_t not_found = 101;   // the engine's "no such record"

// One size and mode with both of its stores. Groups are kept behind unique_ptr because registered
// benchmarks hold a raw pointer to them and the engine's file definitions point into strings
// stored in engine.
struct group {
    uint32_t size = 0;
    run_mode mode = run_mode::shared;
    std::string dir;
    engine_side engine;
    sqlite_side sql;
    bool opened = false;
    // The level each stored record has now. An entry is appended together with each step of the
    // side's count, and a rewrite replaces it, so the vector's length equals that count while the
    // side is in use.
    std::vector<int16_t> engine_levels, sqlite_levels;   // by record number
    key_sample find_keys, rewrite_keys;
    syscall_floor floor;
    bool floor_ready = false;
    // Buffers the engine may keep a reference to between operations.
    record found{}, work{}, scanned{}, made{};
};

struct options {
    std::vector<uint32_t> sizes{10'000, 100'000};
    std::vector<run_mode> modes{run_mode::shared, run_mode::durable, run_mode::exclusive};
    std::string dir;
    bool keep = false;
    uint32_t iterations = 0;   // nonzero: every benchmark runs exactly this often
};

std::vector<std::unique_ptr<group>> groups;
// At most one group has its files open. This is null until the first benchmark calls activate, and
// after the run it still names the last group, which main then closes.
group* active = nullptr;
std::string base_dir;
std::map<std::string, int16_t> depths;   // "N/mode" -> user_index depth

// The key under which find_floor files the tree depth. print_summary builds the same text by hand,
// so the two must keep the same form, for example 10000/shared.
std::string group_name(const group& g) {
    return std::to_string(g.size) + "/" + mode_name(g.mode);
}

void close_group(group& g) {
    if (!g.opened) return;
    // The floor reads the engine's own files through handles of its own, so it lets go of them
    // before engine_remove deletes those files.
    floor_close(g.floor);
    g.floor_ready = false;
    engine_remove(g.engine);
    sqlite_remove(g.sql);
    std::error_code ec;
    std::filesystem::remove_all(g.dir, ec);
    g.engine_levels.clear();
    g.sqlite_levels.clear();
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

// Makes g the group whose files are open; the previous group's files are
// removed. false after a failure (printed).
bool activate(group& g) {
    // Google Benchmark may call a benchmark function several times while it looks for an iteration
    // count, and each call comes through here. For the group already open this returns at once and
    // keeps its records.
    if (active == &g && g.opened) return true;
    if (active != nullptr) close_group(*active);
    active = &g;
    g.dir = base_dir + "/" + std::to_string(g.size) + "-" + mode_name(g.mode);
    std::error_code ec;
    std::filesystem::create_directories(g.dir, ec);
    // Creating the files is not part of a timing, so the flush is off here. A durable benchmark
    // turns it on itself once ready has returned.
    set_durable_writes(false);
    if (!open_engine(g)) return false;
    if (!sqlite_open(g.sql, g.dir + "/users.db", g.mode)) return false;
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

bool reset_sqlite(group& g) {
    // sqlite_remove zeroes the count as well, so the next add starts again at record number 0 with
    // an empty level list.
    sqlite_remove(g.sql);
    g.sqlite_levels.clear();
    return sqlite_open(g.sql, g.dir + "/users.db", g.mode);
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

bool add_sqlite_record(group& g) {
    // Number and initial level come from the same functions as on the engine's side, so record i
    // is built alike for both stores.
    const uint32_t i = g.sql.count;
    const int16_t level = initial_level(i);
    make_record(i, level, g.made.data());
    if (!sqlite_add(g.sql, g.made.data())) return false;
    g.sqlite_levels.push_back(level);
    ++g.sql.count;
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

bool fill_sqlite(group& g) {
    while (g.sql.count < g.size)
        if (!add_sqlite_record(g)) return false;
    return true;
}

bool ready(benchmark::State& state, group& g, bool engine_side_needed, bool sqlite_side_needed) {
    // Opening and filling both happen before the caller enters its timed loop. Each failure is
    // reported through SkipWithError, so a caller that gets false has only to return.
    if (!activate(g)) {
        state.SkipWithError("cannot open the group's files");
        return false;
    }
    if (engine_side_needed && !fill_engine(g)) {
        state.SkipWithError("engine: filling failed");
        return false;
    }
    if (sqlite_side_needed && !fill_sqlite(g)) {
        state.SkipWithError("sqlite: filling failed");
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

// ---------------------------------------------------------------------------
// The benchmarks.

void add_engine(benchmark::State& state, group* g) {
    const bool durable = g->mode == run_mode::durable;
    // In the modes without durability the engine side is not asked for, because filling it would
    // use up the records this benchmark is to add.
    if (!ready(state, *g, durable, false)) return;
    // A second call, as with repetitions, finds the N records of the first. Starting over here,
    // outside the timed loop, makes every repetition grow the files from empty; the first call
    // normally finds a count of 0 and skips the reset.
    if (!durable && g->engine.count != 0 && !reset_engine(*g)) {
        state.SkipWithError("engine: reset failed");
        return;
    }
    // This has to follow ready, whose filling turns the flush off.
    set_durable_writes(durable);
    for (auto _ : state)
        if (!add_engine_record(*g)) {
            engine_error(state, "add");
            break;
        }
    set_durable_writes(false);
}

void add_sqlite(benchmark::State& state, group* g) {
    const bool durable = g->mode == run_mode::durable;
    if (!ready(state, *g, false, durable)) return;
    if (!durable && g->sql.count != 0 && !reset_sqlite(*g)) {
        state.SkipWithError("sqlite: reset failed");
        return;
    }
    if (durable && !sqlite_set_durable(g->sql, true)) return state.SkipWithError("sqlite: pragma");
    for (auto _ : state)
        if (!add_sqlite_record(*g)) {
            state.SkipWithError(sqlite_message(g->sql));
            break;
        }
    if (durable) (void)sqlite_set_durable(g->sql, false);
}

// A found record must be the one asked for.
bool same_names(const uint8_t* rec, const user_key& key) {
    // A user key is the surname followed by the first name, name_bytes each, while the record
    // holds them at offsets of their own. Only the names are compared, so a level changed by a
    // rewrite does not matter.
    return std::memcmp(rec + surname_offset, key.data(), size_t(name_bytes)) == 0 &&
           std::memcmp(rec + first_offset, key.data() + name_bytes, size_t(name_bytes)) == 0;
}

void find_engine(benchmark::State& state, group* g) {
    if (!ready(state, *g, true, false)) return;
    const key_sample& s = g->find_keys;
    size_t k = 0;
    for (auto _ : state) {
        if (engine_find(g->engine, s.keys[k].data(), g->found.data()) != 0) {
            engine_error(state, "find");
            break;
        }
        // The mask replaces a division and needs sample_size to be a power of two. With a size of
        // 8, for example, k goes from 7 to 8 & 7, which is 0, and the sample starts over.
        k = (k + 1) & (sample_size - 1);
    }
    // k has already moved past the last key used, so adding sample_size - 1 under the mask steps
    // back by one: with a size of 8, k = 0 gives 7. Only this last result is checked, after the
    // loop, to keep the comparison out of the timing.
    if (!same_names(g->found.data(), s.keys[(k + sample_size - 1) & (sample_size - 1)]))
        state.SkipWithError("engine: find returned another record");
}

void find_sqlite(benchmark::State& state, group* g) {
    if (!ready(state, *g, false, true)) return;
    // The sample is the one find_engine walks, also from its start, so both stores are asked for
    // the same keys in the same order.
    const key_sample& s = g->find_keys;
    size_t k = 0;
    for (auto _ : state) {
        if (!sqlite_find(g->sql, s.keys[k].data(), g->found.data())) {
            state.SkipWithError(sqlite_message(g->sql));
            break;
        }
        k = (k + 1) & (sample_size - 1);
    }
    if (!same_names(g->found.data(), s.keys[(k + sample_size - 1) & (sample_size - 1)]))
        state.SkipWithError("sqlite: find returned another record");
}

void find_floor(benchmark::State& state, group* g) {
    if (!ready(state, *g, true, false)) return;
    // The floor needs the engine's files filled, which ready has seen to, and is then opened once
    // and kept across calls. Opening stays outside the timed loop; reset_engine and close_group
    // clear the flag.
    if (!g->floor_ready) {
        if (!floor_open(g->floor, users_index_path(g->engine), users_data_path(g->engine))) {
            state.SkipWithError("floor: cannot read the files");
            return;
        }
        g->floor_ready = true;
    }
    depths[group_name(*g)] = g->floor.depth;
    for (auto _ : state)
        if (!floor_find(g->floor)) {
            state.SkipWithError("floor: short read");
            break;
        }
    state.counters["depth"] = g->floor.depth;
}

void rewrite_engine(benchmark::State& state, group* g) {
    if (!ready(state, *g, true, false)) return;
    const key_sample& s = g->rewrite_keys;
    // Switched on only now, because ready may have filled the engine and left the flush off.
    set_durable_writes(g->mode == run_mode::durable);
    size_t k = 0;
    uint64_t draws = 0;
    for (auto _ : state) {
        const uint32_t n = s.numbers[k];
        // The level is chosen against the one the record has now, so that the level_index entry
        // really has to move. draws starts at 0 in each call, which makes the sequence of numbers
        // fed to mix repeatable.
        const int16_t level = other_level(g->engine_levels[n], mix(++draws));
        if (engine_rewrite(g->engine, s.keys[k].data(), level, g->found.data(), g->work.data()) !=
            0) {
            engine_error(state, "rewrite");
            break;
        }
        // Noted only after the rewrite succeeded. A stale entry would let a later draw pick the
        // level the record already has.
        g->engine_levels[n] = level;
        k = (k + 1) & (sample_size - 1);
    }
    set_durable_writes(false);
}

void rewrite_sqlite(benchmark::State& state, group* g) {
    if (!ready(state, *g, false, true)) return;
    const key_sample& s = g->rewrite_keys;
    const bool durable = g->mode == run_mode::durable;
    if (durable && !sqlite_set_durable(g->sql, true)) return state.SkipWithError("sqlite: pragma");
    size_t k = 0;
    uint64_t draws = 0;
    for (auto _ : state) {
        const uint32_t n = s.numbers[k];
        const int16_t level = other_level(g->sqlite_levels[n], mix(++draws));
        // The whole record is built from its number instead of being read first, since the UPDATE
        // finds its row by key. Building it is part of the timed work here, as the find and the
        // copy are on the engine's side.
        make_record(n, level, g->work.data());
        if (!sqlite_rewrite(g->sql, s.keys[k].data(), g->work.data())) {
            state.SkipWithError(sqlite_message(g->sql));
            break;
        }
        g->sqlite_levels[n] = level;
        k = (k + 1) & (sample_size - 1);
    }
    if (durable) (void)sqlite_set_durable(g->sql, false);
}

void scan_engine(benchmark::State& state, group* g) {
    if (!ready(state, *g, true, false)) return;
    bool started = false;
    for (auto _ : state) {
        // The scan wraps round: before the first record and after the last one, rc becomes
        // not_found and the next line starts at the beginning. With 3 records, 5 iterations read
        // 0, 1, 2, 0, 1 in index order, and the fourth makes two engine calls.
        int16_t rc = started ? engine_next(g->engine, g->scanned.data()) : not_found;
        if (rc == not_found) rc = engine_first(g->engine, g->scanned.data());
        started = true;
        // Errors other than not_found from engine_next arrive here unchanged. On an empty file
        // engine_first fails too, so the loop ends instead of spinning.
        if (rc != 0) {
            engine_error(state, "scan");
            break;
        }
    }
}

void scan_sqlite(benchmark::State& state, group* g) {
    if (!ready(state, *g, false, true)) return;
    bool started = false;
    for (auto _ : state) {
        // sqlite_next gives false both at the end and on an error. Either way the scan is
        // restarted once, and only a failure of that restart is reported.
        bool ok = started && sqlite_next(g->sql, g->scanned.data());
        if (!ok) ok = sqlite_first(g->sql, g->scanned.data());
        started = true;
        if (!ok) {
            state.SkipWithError(sqlite_message(g->sql));
            break;
        }
    }
    // A scan stopped between rows keeps its statement active and its read transaction open.
    // Resetting it lets later writes and checkpoints go ahead without an old reader.
    sqlite_end_scan(g->sql);
}

// ---------------------------------------------------------------------------
// Collecting the times, and the summary at the end.

std::map<std::string, std::vector<double>> seconds_per_op;

// Google Benchmark's console output, plus the times kept for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    explicit summary_reporter(bool colour)
        : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        // The base class prints first; the loop then picks out single runs, leaving aggregates
        // such as mean and median aside so they are not counted as measurements. Total seconds are
        // divided by iterations: 0.05 s over 10,000 iterations gives 0.000005 s. Each repetition
        // adds one entry.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                seconds_per_op[r.run_name.function_name].push_back(
                    r.real_accumulated_time / double(r.iterations));
    }
};

// The median over repetitions, in microseconds; negative when not run.
double micros(const std::string& name) {
    auto it = seconds_per_op.find(name);
    if (it == seconds_per_op.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    // With an even number of repetitions this takes the upper of the two middle values: of 4
    // sorted times it is index 2, the third smallest. The factor turns seconds into microseconds.
    return v[v.size() / 2] * 1e6;
}

std::string cell(double us) {
    char text[32];
    if (us < 0)
        std::snprintf(text, sizeof text, "%12s", "-");
    else
        std::snprintf(text, sizeof text, "%12.2f", us);
    return text;
}

std::string ratio_cell(double a, double b) {
    char text[32];
    // A negative time means not run, and a divisor of zero is refused with it. The dash is padded
    // to the same width as a number to keep the columns straight.
    if (a < 0 || b <= 0)
        std::snprintf(text, sizeof text, "%9s", "-");
    else
        std::snprintf(text, sizeof text, "%9.2f", a / b);
    return text;
}

struct verdict_line {
    std::string what;
    double ratio;
    double limit;
};

void print_summary(const options& o) {
    constexpr const char* operations[] = {"add", "find", "rewrite", "scan"};
    std::printf("\nTimes per operation in microseconds (median over repetitions);\n"
                "ratio = engine / SQLite (below 1: the engine is faster).\n\n");
    std::printf("%9s  %-9s  %-8s %12s %12s %9s\n", "records", "mode", "op", "engine", "SQLite",
                "ratio");
    std::vector<verdict_line> verdicts;
    for (uint32_t n : o.sizes)
        for (run_mode m : o.modes) {
            // The names are put together from the same parts as in main when the benchmarks are
            // registered. A change to either form would leave micros without a match, and the
            // table would lose its rows.
            const std::string p = std::to_string(n) + "/" + mode_name(m) + "/";
            for (const char* op : operations) {
                const double e = micros(p + op + "/engine");
                const double s = micros(p + op + "/sqlite");
                // A row appears as soon as one side was run; the other side and the ratio then
                // show a dash.
                if (e < 0 && s < 0) continue;
                std::printf("%9u  %-9s  %-8s %s %s %s\n", n, mode_name(m), op, cell(e).c_str(),
                            cell(s).c_str(), ratio_cell(e, s).c_str());
                const bool writes = std::strcmp(op, "add") == 0 || std::strcmp(op, "rewrite") == 0;
                // Which results count as targets: all four operations when shared, add and rewrite
                // when durable, find and rewrite when exclusive. The others are still listed in
                // the table, without a verdict.
                const bool target = m == run_mode::shared ||
                                    (m == run_mode::durable && writes) ||
                                    (m == run_mode::exclusive &&
                                     (std::strcmp(op, "find") == 0 ||
                                      std::strcmp(op, "rewrite") == 0));
                if (target && e >= 0 && s > 0)
                    verdicts.push_back({p + op + ": engine <= SQLite", e / s, 1.0});
            }
        }

    std::printf("\nThe floor of a find: the bare reads for the tree's depth (1 header read,\n"
                "1 per level, 1 record read); ratio = our find / the floor.\n\n");
    std::printf("%9s  %-9s  %5s %5s %12s %12s %9s\n", "records", "mode", "depth", "reads",
                "find", "floor", "ratio");
    for (uint32_t n : o.sizes)
        for (run_mode m : o.modes) {
            const std::string p = std::to_string(n) + "/" + mode_name(m) + "/";
            const double e = micros(p + "find/engine");
            const double f = micros(p + "find/floor");
            if (f < 0) continue;
            auto d = depths.find(std::to_string(n) + "/" + mode_name(m));
            const int depth = d == depths.end() ? 0 : d->second;
            std::printf("%9u  %-9s  %5d %5d %s %s %s\n", n, mode_name(m), depth, depth + 2,
                        cell(e).c_str(), cell(f).c_str(), ratio_cell(e, f).c_str());
            // Only shared finds are held to a limit against the floor. With a floor of 5.00
            // microseconds, a find of up to 6.00 meets it.
            if (m == run_mode::shared && e >= 0 && f > 0)
                verdicts.push_back({p + "find: engine <= 1.2 x floor", e / f, 1.2});
        }

    // Growth: a find at a million records against one at a tenth of that.
    const bool has_million =
        std::find(o.sizes.begin(), o.sizes.end(), 1'000'000u) != o.sizes.end() &&
        std::find(o.sizes.begin(), o.sizes.end(), 100'000u) != o.sizes.end();
    // The comparison needs both sizes in the same run. If a find takes 4.0 microseconds at 100,000
    // records, up to 5.2 at 1,000,000 stays within the limit of 1.3.
    if (has_million)
        for (run_mode m : o.modes) {
            const std::string name = mode_name(m);
            const double big = micros("1000000/" + name + "/find/engine");
            const double base = micros("100000/" + name + "/find/engine");
            if (big >= 0 && base > 0)
                verdicts.push_back({name + " find at 1000000 <= 1.3 x at 100000", big / base, 1.3});
        }
    std::printf("\nTargets (ratio, limit, result):\n");
    for (const verdict_line& v : verdicts)
        std::printf("  %-46s %6.2f  <= %.1f  %s\n", v.what.c_str(), v.ratio, v.limit,
                    v.ratio <= v.limit ? "met" : "MISSED");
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
    "  --iterations=K    run every find, floor, rewrite and durable add exactly\n"
    "                    K times (for counting system calls per operation)\n";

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
    // The environment is read before the arguments, so --sizes replaces it. Arguments take effect
    // in order: --large adds to the sizes known at that point, and a later --sizes replaces the
    // whole list.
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
        } else if (a == "--serial-syncs") {
            set_serial_syncs(true);
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (o.sizes.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    // Options not handled above were collected in rest behind the program name. Initialize takes
    // out the ones it knows and lowers the count, and whatever is left over ends the run with 2.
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
    // The table's order is the order of registration within a group, and the work depends on it:
    // adds come first so that the shared and exclusive ones start from empty files, and the later
    // steps reuse the records they left.
    constexpr step steps[] = {
        {"add", "engine", add_engine},         {"add", "sqlite", add_sqlite},
        {"find", "engine", find_engine},       {"find", "sqlite", find_sqlite},
        {"find", "floor", find_floor},         {"rewrite", "engine", rewrite_engine},
        {"rewrite", "sqlite", rewrite_sqlite}, {"scan", "engine", scan_engine},
        {"scan", "sqlite", scan_sqlite},
    };
    for (uint32_t n : o.sizes)
        for (run_mode m : o.modes) {
            groups.push_back(std::make_unique<group>());
            group* g = groups.back().get();
            g->size = n;
            g->mode = m;
            for (const step& s : steps) {
                const std::string name = std::to_string(n) + "/" + mode_name(m) + "/" + s.op +
                                         "/" + s.side;
                auto* b = benchmark::RegisterBenchmark(name.c_str(), s.run, g);
                // Wall time is measured, because waiting for a disk flush takes hardly any
                // processor time and would otherwise vanish from the result.
                b->UseRealTime()->Unit(benchmark::kMicrosecond);
                // Scans, and adds outside the durable mode, get exactly N iterations, whatever
                // --iterations says: an add must end at N records and a scan is meant to read N.
                // For the rest Google Benchmark chooses unless --iterations gives a number.
                const bool whole = std::strcmp(s.op, "scan") == 0 ||
                                   (std::strcmp(s.op, "add") == 0 && m != run_mode::durable);
                if (whole)
                    b->Iterations(benchmark::IterationCount(n));
                else if (o.iterations != 0)
                    b->Iterations(benchmark::IterationCount(o.iterations));
            }
        }

    summary_reporter reporter(::isatty(1) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // activate closes a group only when another one takes over, so the last one is still open
    // here. Its files must be closed before the base directory is removed below.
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
