// tests/fuzz/driver.cpp - runs a fuzz target without libFuzzer, for the
// test suite: every file of the corpus directories first, then a seeded
// loop of random mutations of them for a bounded time. There is no
// coverage feedback; the loop only shakes the seeds.
//
//   <target> [--seconds S] [--seed N] [--max-len L] DIR...
//
// An input that aborts (a sanitizer report, a broken property) or runs
// longer than the watchdog allows is written to crash-<seed>-<n> in the
// directory the driver started in, and the driver fails.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/support.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

constexpr unsigned watchdog_seconds = 20;

// The input being run, for the crash file.
bytes current;
std::string crash_path;

void save_current() {
    // Only async-signal-safe calls: this runs in signal handlers.
    int fd = ::open(crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        size_t done = 0;
        while (done < current.size()) {
            ssize_t n = ::write(fd, current.data() + done, current.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::close(fd);
    }
    const char msg[] = "fuzz driver: input written to ";
    (void)!::write(2, msg, sizeof msg - 1);
    (void)!::write(2, crash_path.c_str(), crash_path.size());
    (void)!::write(2, "\n", 1);
}

void on_death() { save_current(); }

void on_signal(int sig) {
    if (sig == SIGALRM) {
        const char msg[] = "fuzz driver: input ran longer than the watchdog allows\n";
        (void)!::write(2, msg, sizeof msg - 1);
    }
    save_current();
    ::signal(sig, SIG_DFL);
    ::raise(sig == SIGALRM ? SIGABRT : sig);
}

void run(const bytes& input) {
    current = input;
    ::alarm(watchdog_seconds);
    LLVMFuzzerTestOneInput(current.data(), current.size());
    ::alarm(0);
}

bytes read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

struct mutator {
    std::mt19937_64 rng;
    size_t max_len;

    size_t below(size_t n) { return n == 0 ? 0 : size_t(rng() % n); }

    void once(bytes& b, const std::vector<bytes>& corpus) {
        static constexpr uint8_t interesting[] = {0,   1,    0x7f, 0x80, 0xff, '\n', '\r',
                                                  ' ', 0x1a, '{',  '@',  '0',  '9',  'N',
                                                  'Y', 0x1b, 11,   24,   0xfe, 0x40};
        switch (below(9)) {
        case 0:   // flip a bit
            if (!b.empty()) b[below(b.size())] ^= uint8_t(1u << below(8));
            break;
        case 1:   // any byte
            if (!b.empty()) b[below(b.size())] = uint8_t(rng());
            break;
        case 2:   // a byte that means something to some reader
            if (!b.empty()) b[below(b.size())] = interesting[below(sizeof interesting)];
            break;
        case 3: {  // insert a few bytes
            size_t at = below(b.size() + 1), n = 1 + below(8);
            bytes ins(n);
            for (uint8_t& c : ins) c = below(2) ? uint8_t(rng()) : interesting[below(sizeof interesting)];
            b.insert(b.begin() + ptrdiff_t(at), ins.begin(), ins.end());
            break;
        }
        case 4: {  // erase a run
            if (b.empty()) break;
            size_t at = below(b.size()), n = 1 + below(std::min<size_t>(16, b.size() - at));
            b.erase(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
            break;
        }
        case 5: {  // copy a run elsewhere
            if (b.size() < 2) break;
            size_t from = below(b.size()), n = 1 + below(std::min<size_t>(32, b.size() - from));
            bytes run(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(from + n));
            size_t to = below(b.size() + 1);
            b.insert(b.begin() + ptrdiff_t(to), run.begin(), run.end());
            break;
        }
        case 6: {  // a 16- or 32-bit value at some place, little-endian
            static constexpr uint32_t values[] = {0,      1,          0xffffffffu, 0x7fff,
                                                  0x8000, 0x7fffffff, 0x80000000u, 64,
                                                  128,    512,        0xffff,      97};
            size_t w = below(2) ? 2 : 4;
            if (b.size() < w) break;
            size_t at = below(b.size() - w + 1);
            uint32_t v = values[below(sizeof values / sizeof values[0])];
            for (size_t i = 0; i < w; ++i) b[at + i] = uint8_t(v >> (8 * i));
            break;
        }
        case 7: {  // splice with another corpus entry
            const bytes& other = corpus[below(corpus.size())];
            if (other.empty()) break;
            size_t cut = below(b.size() + 1), from = below(other.size());
            b.resize(cut);
            b.insert(b.end(), other.begin() + ptrdiff_t(from), other.end());
            break;
        }
        default:   // cut the end off
            if (!b.empty()) b.resize(below(b.size()));
            break;
        }
        if (b.size() > max_len) b.resize(max_len);
    }
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    uint64_t seed = 0;
    bool seeded = false;
    size_t max_len = 0;
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 0), seeded = true;
        else if (a == "--max-len" && i + 1 < argc) max_len = size_t(std::atol(argv[++i]));
        else dirs.push_back(fs::absolute(a));
    }
    if (!seeded) seed = uint64_t(std::random_device{}()) << 32 | std::random_device{}();

    std::vector<bytes> corpus;
    for (const fs::path& d : dirs) {
        std::vector<fs::path> files;
        std::error_code ec;
        if (fs::is_directory(d, ec)) {
            for (const auto& e : fs::directory_iterator(d))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (fs::is_regular_file(d, ec)) {
            files.push_back(d);
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) corpus.push_back(read_all(f));
    }
    if (corpus.empty()) corpus.emplace_back();
    size_t longest = 0;
    for (const bytes& b : corpus) longest = std::max(longest, b.size());
    if (max_len == 0) max_len = std::max<size_t>(4096, 2 * longest);

    crash_path = (fs::current_path() / ("crash-" + std::to_string(seed))).string();
    // Under the sanitizers their own handlers report a fault and then call
    // the death callback; without them the driver catches the signals.
    ::signal(SIGALRM, on_signal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_death);
    else
        for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);

    auto start = std::chrono::steady_clock::now();
    for (const bytes& b : corpus) run(b);
    size_t replayed = corpus.size(), mutated = 0;

    mutator m{std::mt19937_64(seed), max_len};
    auto deadline = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        bytes b = corpus[m.below(corpus.size())];
        for (size_t n = 1 + m.below(4); n > 0; --n) m.once(b, corpus);
        run(b);
        ++mutated;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("replayed %zu inputs, ran %zu mutated inputs in %.1f s (seed %llu)\n", replayed,
                mutated, took, static_cast<unsigned long long>(seed));
    return 0;
}
