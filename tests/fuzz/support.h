// tests/fuzz/support.h - what every fuzz target shares: a scratch directory
// of the process as its current directory, a fresh simulated machine per
// input, a reader that takes the input apart, and the stop for a broken
// property (which the fuzzer reports like a crash).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Makes the process's scratch directory the current directory (creating it
// on the first call) and installs a fresh simulated machine. The directory
// is removed when the process ends normally.
void fresh_machine();

// Files of the scratch directory.
void write_file(const char* name, std::span<const uint8_t> bytes);
void write_file(const char* name, std::string_view bytes);
std::string read_file(const char* name);
void remove_file(const char* name);

// The process's open descriptors, and closing every one not in an earlier
// list: a run that ends through the simulated exit leaves the files it had
// open (a real exit would close them), and they must not pile up from
// input to input.
std::vector<int> open_descriptors();
void close_descriptors_since(const std::vector<int>& before);

// Takes an input apart front to back; past the end every read gives 0 or
// nothing.
struct reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool empty() const { return pos >= size; }
    size_t left() const { return empty() ? 0 : size - pos; }
    uint8_t byte() { return empty() ? 0 : data[pos++]; }
    uint16_t u16() {
        uint16_t lo = byte();
        return uint16_t(lo | uint16_t(byte()) << 8);
    }
    std::span<const uint8_t> take(size_t n) {
        if (n > left()) n = left();
        std::span<const uint8_t> s(data + pos, n);
        pos += n;
        return s;
    }
    std::span<const uint8_t> rest() { return take(left()); }
};

// A property of the code under test does not hold: says which and aborts,
// so that both drivers keep the input.
[[noreturn]] void broken(const char* what);
inline void require(bool holds, const char* what) {
    if (!holds) broken(what);
}

}  // namespace fuzz
