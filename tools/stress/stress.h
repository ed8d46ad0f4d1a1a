// tools/stress/stress.h - many processes on one shared USERS-shaped file
// set: each adds, finds, rewrites (changing the level, and so its key in
// the duplicates index) and deletes its own records under lock mode 2 as
// the door does, and logs every change it committed with the time it took
// effect. The set's index nodes may be smaller than the door's: then half
// the processes run an engine of the set's node size, as the BBS beside
// the doors would. Afterwards the set must pass the check, the records on disk must
// be exactly those the logs leave, and no record position may have been
// handed to two records alive at the same time.
//
// This is a test driver, like the tests themselves: it forks the worker
// processes and waits for them with the system's own calls.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace stress {

struct options {
    std::string dir;          // created when missing; the sets are made afresh
    int processes = 8;
    int operations = 2000;    // per process
    uint32_t seed = 1;
    int timeout_seconds = 600;
    // Index nodes of node_sectors x 128 bytes, at most the door's 4: the
    // sets are made with them, the odd-numbered workers run an engine of
    // that node size, the others the door's engine of 512-byte nodes.
    int node_sectors = 4;
    // For the driver's own test: the workers' region locks always succeed
    // and place nothing, so that the processes race, as a broken engine
    // would let them; the run must then fail.
    bool without_locks = false;
};

struct result {
    int processes = 0;
    int operations = 0;
    uint32_t seed = 0;
    int node_size = 0;                 // bytes of the set's index nodes
    int64_t adds = 0, rewrites = 0, deletes = 0, finds = 0;   // committed
    std::map<int, int64_t> errors;     // uncommitted operations by error number
    int64_t records_expected = 0;      // alive by the logs at the end
    int64_t records_on_disk = 0;
    double seconds = 0;
    bool check_passed = false;
    std::string check_text;
    std::vector<std::string> problems; // anything that is not as it must be
    bool passed() const { return check_passed && problems.empty(); }
    std::string text() const;
};

result run(const options& opt);

}  // namespace stress
