// tests/fuzz/support.cpp - the scratch directory, files in it, the stop.
#include "tests/fuzz/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
        // The engine makes every change durable at once; on a memory file
        // system that costs nothing, so runs go many times faster there.
        const char* base = std::getenv("ZINTRA_FUZZ_TMP");
        std::error_code ec;
        fs::path root = base && *base                  ? fs::path(base)
                        : fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                           : fs::temp_directory_path();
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

// Asking each descriptor number is much cheaper than listing the process's
// descriptor directory; the targets never come near the limit.
constexpr int descriptors_looked_at = 256;

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    for (int fd = 0; fd < descriptors_looked_at; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    return fds;
}

void close_descriptors_since(const std::vector<int>& before) {
    for (int fd : open_descriptors())
        if (!std::binary_search(before.begin(), before.end(), fd)) ::close(fd);
}

void broken(const char* what) {
    std::fprintf(stderr, "fuzz: property broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
