// tests/fuzz/support.cpp - the scratch directory, files in it, the stop.
#include "tests/fuzz/support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/sim/sim.h"

namespace fuzz {

namespace {

namespace fs = std::filesystem;

fs::path scratch;

void remove_scratch() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(ec), ec);
    fs::remove_all(scratch, ec);
}

}  // namespace

void fresh_machine() {
    if (scratch.empty()) {
        const char* base = std::getenv("ZINTRA_FUZZ_TMP");
        fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
        scratch = root / ("zintra-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        std::atexit(remove_scratch);
    }
    // sim::install goes back to the directory it first saw; make that the
    // scratch directory from the first input on.
    fs::current_path(scratch);
    sim::install();
}

void write_file(const char* name, std::span<const uint8_t> bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_file(const char* name, std::string_view bytes) {
    write_file(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              bytes.size()));
}

std::string read_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void remove_file(const char* name) {
    std::error_code ec;
    fs::remove(name, ec);
}

void broken(const char* what) {
    std::fprintf(stderr, "fuzz: property broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
