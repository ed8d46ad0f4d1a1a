// tools/progress.h - how far a long piece of work of the sysop's tools has
// come (a list of a large set, a check or a repair), on one line of the
// terminal that is written over as the count grows: "USERS: checking
// 51200 of 100000 records". Nothing is written when the output is not a
// terminal, so that a file or a pipe gets the tool's report only.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace tools {

struct progress {
    std::FILE* out = nullptr;  // the terminal; nullptr shows nothing
    std::string what;          // the line's text before the counts
    int64_t total = 0;
    int64_t next = 0;    // the count at which the line is written again
    bool shown = false;  // a line stands on the terminal
};

// A progress line on out when out is a terminal; otherwise one that shows
// nothing.
progress terminal_progress(std::FILE* out);

// Starts a piece of work of total steps; the line first shows at step 0.
void begin_progress(progress& p, std::string what, int64_t total);
// Steps done so far. The line is written again after each hundredth of
// the total, so a large set costs a hundred writes at most.
void advance_progress(progress& p, int64_t done);
// Erases the line, leaving the cursor at the start of it.
void end_progress(progress& p);

}  // namespace tools
