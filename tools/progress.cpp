// tools/progress.cpp - the one updating progress line of the tools.
#include "tools/progress.h"

#include "platform/process.h"

namespace tools {

namespace {

// Work of fewer steps is over before a line would be read.
constexpr int64_t smallest_shown = 1000;

void write_line(progress& p, int64_t done) {
    // CR goes back to the start of the line, ESC [ K clears what a longer
    // earlier text left behind it.
    std::fprintf(p.out, "\r%s %lld of %lld records\x1b[K", p.what.c_str(), (long long)done,
                 (long long)p.total);
    std::fflush(p.out);
    p.shown = true;
}

}  // namespace

progress terminal_progress(std::FILE* out) {
    progress p;
    if (platform::is_terminal(out)) p.out = out;
    return p;
}

void begin_progress(progress& p, std::string what, int64_t total) {
    end_progress(p);
    p.what = std::move(what);
    p.total = total;
    p.next = 0;
    advance_progress(p, 0);
}

void advance_progress(progress& p, int64_t done) {
    if (p.out == nullptr || p.total < smallest_shown || done < p.next) return;
    write_line(p, done < p.total ? done : p.total);
    p.next = done + (p.total + 99) / 100;
}

void end_progress(progress& p) {
    if (p.out == nullptr || !p.shown) return;
    std::fputs("\r\x1b[K", p.out);
    std::fflush(p.out);
    p.shown = false;
}

}  // namespace tools
