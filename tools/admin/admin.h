// tools/admin/admin.h - zintra-admin, the sysop's tool over the door's
// verification records: who was verified at which number, searched by
// name or number, the records deleted or a caller upgraded by hand, and a
// node's caller log decoded. It works on a BBS directory while the BBS and
// the doors of other nodes keep running (see tools/admin/store.h).
//
//   zintra-admin [--dir DIR] [--json] COMMAND ...
//     list [--verified | --unverified]
//     show NAME              find NUMBER
//     reset NAME             release NUMBER
//     verify NAME NUMBER [--level N] [--force]
//     log [--node N] [--last K]
//   changes: --dry-run shows what would be done; on a terminal each change
//   is asked for first (--yes answers it).
//
// Exit status 0 done, 1 refused or failed (one line on the error stream
// saying which file and what), 2 wrong usage.
#pragma once
#include <cstdint>
#include <cstdio>

namespace admin {

constexpr int exit_done = 0, exit_failed = 1, exit_usage = 2;

// Where the tool talks. The command line's main passes stdout, stderr and
// stdin and asks the platform which of them are terminals; the tests pass
// files of their own.
struct admin_io {
    std::FILE* out = nullptr;  // the report: a table, or JSON lines
    std::FILE* err = nullptr;  // the one line of a failure or a refusal
    std::FILE* in = nullptr;   // the answers to the questions
    bool terminal = false;     // out is a terminal: progress lines on it
    bool ask = false;          // a person answers: a change is asked for first
};

// Runs one command line (argv[0] is the program's name); the exit status.
// The engine must not be running; it is stopped again afterwards.
int run_admin(int argc, const char* const* argv, const admin_io& io);

}  // namespace admin
