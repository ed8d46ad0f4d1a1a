// tools/isamcheck/check.h - checking and repairing the door's file sets in a
// directory: the logic of the isamcheck tool, kept apart from its command
// line so that the tests run it in-process.
//
// A check opens the lock file DUMMYLOK as file number 0 as the door does,
// and each set read-only beside the door and the BBS (it changes no byte;
// a set another process holds exclusively is reported as in use), and
// looks at:
//   - the headers of the data file and of every index: format, file type,
//     record length, key lengths and types against the door's definitions,
//     capacities, header regions, logical and physical ends, root positions;
//   - the deleted-record chain: no cycle, every member inside the file and
//     marked, and the header's active_count equal to the records found;
//   - every tree, through the index checker (btree/validate.h);
//   - that every active record has exactly its non-null keys in every index
//     and that the indexes hold nothing else.
// Findings are of two kinds. Structural ones (a header, the chain, a tree)
// are never left by an interrupted operation. Disagreements between the
// records, the keys and the counts name the record positions they concern:
// an operation cut short by a crash leaves at most those of its one record.
//
// A repair rebuilds a set's index file from its data file into a new file
// and puts it in place of the old one only when it is complete; a record
// whose unique key is already held by an earlier record is reported and
// left out of that index. When the data file's own header disagrees with
// its records (the active count, the deleted chain, slots marked deleted
// that the chain does not reach) the chain is rebuilt from the marked slots
// and the count set to the records found. A repair needs the set to itself:
// it opens the files exclusively and refuses while any other process has
// them open.
//
// Both need the engine uninitialised and leave it so.
#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/isamcheck/sets.h"
#include "tools/progress.h"

namespace isamcheck {

// A disagreement between one record and one index: the record lacks its
// key (missing), or the key names a record that does not carry it.
struct key_finding {
    int16_t member = 0;
    bool missing = false;
    std::array<uint8_t, isam::max_key_length> key{};  // key_length bytes, zeros after
    int32_t position = 0;
    bool record_active = true;  // for an extra key: the record it names is active
    auto operator<=>(const key_finding&) const = default;
};

struct set_report {
    std::string name;
    bool present = false;       // its data file exists
    bool in_use = false;        // could not be opened: another process holds it
    bool not_files = false;     // a file of it is no regular file (structural says which)
    int32_t records = 0;        // active records found
    int32_t deleted = 0;        // records on the deleted chain
    int32_t header_count = 0;   // the header's active_count
    std::vector<int32_t> index_keys;          // entries of each index walked
    std::vector<std::string> structural;      // headers, chain, trees
    std::vector<std::string> disagreements;   // records against keys and counts
    std::set<int32_t> positions;              // record positions they concern
    // The key disagreements in full (disagreements shows the first of each
    // index), the data file's slots named, and whether every index could be
    // compared with the records.
    std::vector<key_finding> key_findings;
    std::set<int32_t> slot_positions;
    bool keys_compared = false;
    // Findings of a look that a second look no longer showed: the set was
    // changing while it was read (not damage).
    int32_t changes_seen = 0;
    // States a crash may leave that the format allows (an extension cut
    // short, a node allocated but never written, a root split cut short):
    // not damage, but a repair tidies them.
    std::vector<std::string> notes;
    // Why the door's engine refuses a well-formed set, empty when it opens it.
    std::string door_refuses;
    // The record positions each index walked names (for a repair's choice
    // between two records that claim one unique key).
    std::vector<std::set<int32_t>> indexed;
    bool sound() const {
        return !in_use && structural.empty() && disagreements.empty() && door_refuses.empty();
    }
};

struct check_report {
    std::vector<set_report> sets;   // the sets present, in table order
    bool sound() const;
    std::string text() const;       // what the tool prints
};

// One look at a set.
void check_set(const std::string& dir, const set_shape& shape, set_report& out);
// A check beside writers: what one look finds is damage only when it is
// still there on further looks. A key disagreement must hold on each of
// three rereads of its record and key; every other finding must be found
// alike by three looks in a row. What goes away is counted in
// changes_seen. Sleeps between looks (look_pause_ms and more).
constexpr int32_t look_pause_ms = 200;
void check_set_settled(const std::string& dir, const set_shape& shape, set_report& out);
// With a progress line, each set's scan of its records shows on it. Each
// set is checked settled.
void check_directory(const std::string& dir, check_report& out, tools::progress* progress = nullptr);

struct set_repair {
    std::string name;
    bool present = false;
    bool refused = false;            // in use by another process
    bool data_fixed = false;         // the data file's count or chain was rebuilt
    bool index_rebuilt = false;
    std::vector<int32_t> index_keys;
    std::vector<std::string> notes;  // what was done, collisions left out, failures
    set_report after;                // the check that followed (none when refused)
    bool done() const { return !refused && after.present && after.sound(); }
};

struct repair_report {
    std::vector<set_repair> sets;
    bool sound() const;
    std::string text() const;
};

void repair_set(const std::string& dir, const set_shape& shape, set_repair& out);
// With a progress line, the scans and the building of each index show on it.
void repair_directory(const std::string& dir, repair_report& out, tools::progress* progress = nullptr);

}  // namespace isamcheck
