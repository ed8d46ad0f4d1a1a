// btree/validate.h - the index checker: walks every member of an index file
// level by level and reports every broken invariant it finds. It reads the
// nodes from the file itself and decodes them on its own, so a damaged
// node is reported, never a stop of the engine.
//
// What is checked, for the file: that its logical end ends a node, and
// that every node reached starts on the file's grid of nodes (node size
// bytes each, behind the header region, before the logical end).
// Per member: the member byte and the leaf flag of every
// node by its level; the entry encoding (lead and trail bytes within the
// key, the first entry without a lead, no lead reaching into the
// predecessor's pad run) and the bytes used against the decoded entries and
// the node's byte limit; strictly ascending keys within each node and along
// each level; the right and left links agreeing; leaf high keys bounding
// their leaves; inner entries bounding their subtrees; the all-0xFF key at
// the right end of each level. A node that its parent does not name yet is
// sound when its left neighbour's right link reaches it: that is what a
// split leaves until the parent is told. The root is the only node of its
// level, but for a root split cut short before the header named the new
// root: the old root and the one node split off it (a note, not a
// problem). More nodes beside the root, or a root with a left neighbour,
// mean the header names a node of a lower level or the links are damaged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace btree {

struct member_summary {
    int32_t keys = 0;       // entries of all leaves
    int32_t nodes = 0;      // nodes reached
    int16_t levels = 0;     // levels, leaves included; 0 for an empty index
};

struct validate_report {
    std::vector<member_summary> members;     // by member number
    std::vector<std::string> problems;       // one line per broken invariant
    // States a crash may leave that the engine works with: a root split
    // cut short before the header named the new root.
    std::vector<std::string> notes;
    bool sound() const { return problems.empty(); }
};

// Checks the open index file numbered file (its first index) and all its
// members. 0, or a file error when a node or header cannot be read (the
// report then holds what was found before).
[[nodiscard]] int16_t validate_index_file(int16_t file, validate_report& report);

}  // namespace btree
