// btree/validate.cpp - the index checker.
#include "btree/validate.h"

#include <array>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "btree/node.h"
#include "btree/state.h"
#include "pager/bytes.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"

namespace btree {

namespace {

using key = std::array<uint8_t, max_key_length>;

// One node decoded in full. keys and pointers run in parallel, one element for each entry decoded,
// so both can be shorter than count when load gave up on a damaged entry. The key arrays are
// complete keys with their compression undone, which lets the checks compare entries of different
// nodes directly.
struct checked_node {
    int32_t pos = 0, right = 0, left = 0;
    int16_t count = 0, used = 0;
    uint8_t leaf = 0, member = 0;
    std::vector<key> keys;
    std::vector<int32_t> pointers;   // record or child positions
    key high{};                      // leaves: the high key
};

// The check of one member's tree. run walks it level by level, load decodes and checks each node
// by itself, and check_children compares two neighbouring levels. Nodes are read through host,
// while the root, key type and byte limits come from the member's own header in fc.
struct member_check {
    isam::file_control* fc = nullptr;
    isam::file_control* host = nullptr;
    // kl is the whole key length and k the part that compression applies to. In an index with
    // duplicates the last four bytes of the key are the record position, so kl = 12 gives k = 8.
    int16_t member = 0, kl = 0, k = 0, type = 0;
    bool dups = false, lead = false, trail = false;
    validate_report* report = nullptr;
    std::vector<uint8_t> image, second;
    int32_t max_nodes = 0;
    // The file's nodes: node_size bytes each, from the end of the header
    // region to the logical end.
    int32_t node_size = 0, first_node = 0, logical_end = 0;

    // A pos of 0 marks a problem of the member as a whole, and the line then names no node.
    void problem(int32_t pos, std::string_view what) {
        std::string line = "member " + std::to_string(member);
        if (pos != 0) line += ", node " + std::to_string(pos);
        line += ": ";
        line += what;
        report->problems.push_back(line);
    }

    void note(std::string line) { report->notes.push_back(std::move(line)); }

    // Gives only the sign of the order, not the magnitude that compare_keys returns. All kl bytes
    // take part, so with duplicates two equal key values still differ by their record positions.
    int cmp(const key& a, const key& b) const {
        if (type == compare_right_to_left) {
            for (int j = kl - 1; j >= 0; --j)
                if (a[size_t(j)] != b[size_t(j)]) return a[size_t(j)] < b[size_t(j)] ? -1 : 1;
            return 0;
        }
        return std::memcmp(a.data(), b.data(), size_t(kl));
    }

    bool all_ff(const key& a) const {
        for (int16_t i = 0; i < kl; ++i)
            if (a[size_t(i)] != 0xFF) return false;
        return true;
    }

    // Reads and decodes the node at pos; false when it cannot be read.
    bool load(int32_t pos, checked_node& out, int16_t& rc) {
        // Returns false only when the read fails, with its status in rc. Damage is reported and
        // answered with true, the node keeping what was decoded until then, so run can still go on
        // to the right sibling.
        const int32_t size = node_size;
        image.assign(size_t(size), 0);
        second.assign(size_t(size), 0);
        // Other processes may be writing the node as it is read: a node of
        // a shared file is read until two reads agree.
        rc = read_node_image(*host, pos, image.data(), int16_t(size),
                             isam::opened_shared(*host) ? second.data() : nullptr);
        if (rc != 0) return false;
        const uint8_t* p = image.data();
        out = checked_node{};
        out.pos = pos;
        // The links are taken before any check that may give up on the node, because run needs
        // right to continue along the level.
        out.right = isam::get_i32(p);
        out.left = isam::get_i32(p + 4);
        out.count = isam::get_i16(p + 8);
        out.used = isam::get_i16(p + 10);
        out.leaf = p[12];
        out.member = p[13];
        if (out.member != member) problem(pos, "member byte " + std::to_string(out.member));
        if (out.leaf > 1) problem(pos, "leaf flag " + std::to_string(out.leaf));
        if (out.count < 0) {
            problem(pos, "negative key count");
            return true;
        }
        const int area = size - node_header_size;
        const int limit = out.leaf ? fc->header.leaf_max_bytes : fc->header.inner_max_bytes;
        // The entry loop tests every offset against used, so used itself has to be within the
        // limit for this kind of node first.
        if (out.used < 0 || out.used > limit) {
            problem(pos, "bytes used " + std::to_string(out.used) + " beyond the limit " +
                             std::to_string(limit));
            return true;
        }
        const uint8_t* e = p + node_header_size;
        const entry_kind kind = entry_kind_of(out.leaf != 0, dups);
        // A leaf entry with duplicates has no pointer in front, as its record position is the end
        // of the key. Every kind but unique carries four uncompressed key bytes behind the stored
        // part, counted by plain.
        const int ptr = kind == entry_kind::duplicates_leaf ? 0 : pointer_size;
        const int plain = kind == entry_kind::unique ? 0 : pointer_size;
        int off = 0, prev_t = 0;
        // Kept from one entry to the next: the L leading bytes an entry leaves out are still here
        // from the entry before it. With k = 6, a previous key ABCDEF and L = 3, T = 1, the stored
        // bytes XY give ABCXY and one fill_char.
        key cur{};
        for (int16_t n = 1; n <= out.count; ++n) {
            const int start = off;
            int header = ptr + (lead ? 1 : 0) + (trail ? 1 : 0);
            if (off + header > out.used) {
                problem(pos, "entry " + std::to_string(n) + " runs past the bytes used");
                return true;
            }
            const int32_t pointer = ptr ? isam::get_i32(e + off) : 0;
            off += ptr;
            const int L = lead ? e[off++] : 0;
            const int T = trail ? e[off++] : 0;
            // Without this the stored length below could turn negative, as k = 8 with L = 5 and T
            // = 4 gives -1, and memcpy would take it as a huge size.
            if (L + T > k) {
                problem(pos, "entry " + std::to_string(n) + ": lead and trail exceed the key");
                return true;
            }
            if (n == 1 && L != 0) problem(pos, "first entry has a lead");
            // An entry may share only the real bytes of its predecessor, not its trailing fill.
            // With k = 10 and a previous T of 4, L may be 6 at most. Decoding goes on, since cur
            // holds the fill bytes too.
            if (trail && n > 1 && L > k - prev_t)
                problem(pos, "entry " + std::to_string(n) + ": lead reaches into the pad run before it");
            const int stored = k - L - T;
            if (off + stored + plain > out.used) {
                problem(pos, "entry " + std::to_string(n) + " runs past the bytes used");
                return true;
            }
            // The stored bytes belong between the shared lead and the fill: k = 10, L = 3, T = 2
            // leaves five bytes for places 3 to 7.
            std::memcpy(cur.data() + L, e + off, size_t(stored));
            off += stored;
            std::memset(cur.data() + k - T, fill_char, size_t(T));
            if (plain) {
                std::memcpy(cur.data() + k, e + off, 4);
                off += 4;
            }
            (void)start;
            prev_t = T;
            out.keys.push_back(cur);
            // In a leaf with duplicates the record position is read big-endian from the end of the
            // key, bytes 8 to 11 when kl = 12. Other entries use the pointer read from their
            // front.
            out.pointers.push_back(
                kind == entry_kind::duplicates_leaf ? isam::get_be32(cur.data() + kl - 4) : pointer);
        }
        // The loop has already refused entries that run past used, so a difference here means
        // bytes counted as used that belong to no entry.
        if (off != out.used)
            problem(pos, "bytes used " + std::to_string(out.used) + " but entries take " + std::to_string(off));
        if (out.leaf) {
            // The high key has a fixed place computed from the most keys a leaf may have, not from
            // the bytes in use. When that place does not fit in the node, high stays all zero.
            const int slot = high_key_offset(fc->header.leaf_max_keys, stored_key_size(kl, type),
                                             kind == entry_kind::duplicates_leaf);
            if (slot + kl > area) {
                problem(pos, "high key slot outside the node");
            } else {
                std::memcpy(out.high.data(), e + slot, size_t(kl));
            }
        }
        // Equal neighbours are wrong even in an index with duplicates, because the record position
        // is part of the key. The number reported is that of the later entry, counted from 1.
        for (size_t i = 1; i < out.keys.size(); ++i)
            if (cmp(out.keys[i - 1], out.keys[i]) >= 0)
                problem(pos, "keys out of order at entry " + std::to_string(i + 1));
        if (out.leaf) {
            // A key may equal the high key but not exceed it. Position 0 is what a look-up answers
            // for no such key, so no entry may store it.
            for (size_t i = 0; i < out.keys.size(); ++i) {
                if (cmp(out.keys[i], out.high) > 0)
                    problem(pos, "key " + std::to_string(i + 1) + " above the high key");
                if (out.pointers[i] == 0) problem(pos, "record position 0 at entry " + std::to_string(i + 1));
            }
        } else if (out.count == 0) {
            problem(pos, "inner node without entries");
        }
        return true;
    }

    // True when pos is the start of one of the file's nodes; else reports
    // it. Another process sharing the file may have grown it since its
    // header was read.
    bool on_grid(int32_t pos) {
        // logical_end is the position of the last byte, so the last node starts at logical_end -
        // node_size + 1: with 512-byte nodes and a logical end of 2559, at 2048. Only a position
        // beyond that is worth a fresh header, which keeps growth by another process from being
        // reported as damage.
        if (pos > logical_end - node_size + 1 && isam::opened_shared(*host)) {
            // A failed read shows when the node is read.
            if (isam::read_header(*host) == 0) logical_end = host->header.logical_end;
        }
        if (pos >= first_node && (pos - first_node) % node_size == 0 && pos <= logical_end - node_size + 1)
            return true;
        problem(pos, "not a node of the file (nodes of " + std::to_string(node_size) + " bytes from " +
                         std::to_string(first_node) + " to the logical end " + std::to_string(logical_end) +
                         ")");
        return false;
    }

    // The largest key a node may hold: a leaf's high key, an inner node's
    // last entry.
    static const key* bound(const checked_node& n) {
        // The pointer is into n and lasts only as long as that node. It is null for an inner node
        // without entries, which callers must test.
        if (n.leaf) return &n.high;
        return n.keys.empty() ? nullptr : &n.keys.back();
    }

    // Follows the right links across a level, checks the level as a whole, then goes down through
    // the first entry of its first node. Returns a status only when a node cannot be read; damage
    // goes to the report and the answer is 0.
    int16_t run(member_summary& summary) {
        int32_t start = fc->header.root_position;
        if (start == 0) return 0;
        std::vector<checked_node> upper, level;
        // Shared by all levels of the member, so it catches a child pointer that leads back up as
        // well as right links that loop.
        std::set<int32_t> seen;
        int16_t rc = 0;
        for (int16_t depth = 0;; ++depth) {
            // Depth 0 is the root, so a leaf level at depth 10 has ten inner levels above it, the
            // most a tree can reach.
            if (depth > max_inner_levels + 1) {
                problem(0, "more than " + std::to_string(max_inner_levels + 1) + " inner levels");
                return 0;
            }
            level.clear();
            for (int32_t pos = start; pos != 0;) {
                // Breaking off here, or below for a position off the grid, keeps the nodes
                // gathered so far, and the level is still checked with them.
                if (pos < 0 || !seen.insert(pos).second || int32_t(seen.size()) > max_nodes) {
                    problem(pos, "right links loop or meet a node twice");
                    break;
                }
                if (!on_grid(pos)) break;
                checked_node n;
                if (!load(pos, n, rc)) return rc;
                level.push_back(std::move(n));
                pos = level.back().right;
            }
            // A child pointer that names a node already met (an upper
            // level's) leaves the level without a node of its own.
            if (level.empty()) return 0;
            summary.nodes += int32_t(level.size());
            summary.levels = int16_t(depth + 1);
            // Two nodes at the top, the first without a left link, are what a root split leaves
            // when the new root was not yet recorded. That is only noted; other right neighbours
            // of the root are a problem.
            if (depth == 0 && level.size() > 1) {
                if (level.size() == 2 && level.front().left == 0)
                    note("member " + std::to_string(member) + ": the root at " + std::to_string(start) +
                         " has a right neighbour at " + std::to_string(level[1].pos) +
                         " that no parent names: a root split cut short");
                else
                    problem(start, "the root has " + std::to_string(level.size() - 1) +
                                       " right neighbour(s); the header names a node of a lower "
                                       "level or the links are damaged");
            }
            const uint8_t leaf = level.front().leaf;
            for (size_t i = 0; i < level.size(); ++i) {
                const checked_node& n = level[i];
                if (n.leaf != leaf) problem(n.pos, "leaf flag differs from its level");
                // Only leaves keep left links; inner nodes and the first leaf must have 0.
                const int32_t want_left = (n.leaf && i > 0) ? level[i - 1].pos : 0;
                // A split writes the neighbour's left link last: cut short
                // there, the link still names the node that was split, a
                // node further left on the level, and the walk backwards
                // moves right from it to the true neighbour.
                bool stale_left = false;
                // Looks for the left link among the nodes before the direct neighbour. If A was
                // split into A and B and the following leaf C still names A, then i = 2 and j = 0
                // finds it.
                for (size_t j = 0; n.left != want_left && n.leaf && j + 1 < i && !stale_left; ++j)
                    stale_left = n.left == level[j].pos;
                if (n.left != want_left && !stale_left)
                    problem(n.pos, "left link " + std::to_string(n.left) + ", expected " +
                                       std::to_string(want_left));
                // Bounds must rise strictly from node to node, and a node's first key must lie
                // above its neighbour's bound, or a search would stop in the wrong node. Inner
                // nodes without entries have no bound and are passed over.
                if (i > 0) {
                    const key* before = bound(level[i - 1]);
                    const key* here = bound(n);
                    if (before && here && cmp(*before, *here) >= 0)
                        problem(n.pos, "bound not above its left neighbour's");
                    if (before && !n.keys.empty() && cmp(n.keys.front(), *before) <= 0)
                        problem(n.pos, "first key not above its left neighbour's bound");
                }
            }
            // The all-0xFF bound at the right end means no key can lie beyond the last node, so a
            // search never has to move right where there is no sibling.
            const key* last = bound(level.back());
            if (last == nullptr || !all_ff(*last)) problem(level.back().pos, "right end of the level without the all-0xFF key");

            if (!upper.empty()) check_children(upper, level);
            if (leaf) {
                for (const checked_node& n : level) summary.keys += n.count;
                return 0;
            }
            // An empty first node gives no way down, so the walk ends without reaching the leaves
            // or counting keys.
            if (level.front().pointers.empty()) return 0;
            start = level.front().pointers.front();
            // The upper level has to outlive the reading of the next one, as check_children
            // compares against its keys.
            upper = std::move(level);
            level = {};
        }
    }

    // Every entry of the upper level names a node of the lower level, in
    // order; the nodes between named ones are split off and not yet known
    // to the parent. Every lower node lies within the range of the entry
    // that names it (or names the node it was split from).
    void check_children(const std::vector<checked_node>& upper, const std::vector<checked_node>& lower) {
        // k points into the upper level's keys, which must not change while entries is in use.
        struct named { const key* k; int32_t child; };
        std::vector<named> entries;
        for (const checked_node& u : upper)
            for (size_t i = 0; i < u.keys.size(); ++i) entries.push_back({&u.keys[i], u.pointers[i]});
        // next is the first entry not yet matched and assigned the one covering the current node.
        // With entries naming A and C over nodes A, B, C, B stays under A's entry as its split-off
        // half, and C takes the second entry.
        size_t next = 0;
        long assigned = -1;
        for (const checked_node& x : lower) {
            if (next < entries.size() && x.pos == entries[next].child) {
                assigned = long(next++);
            } else if (assigned < 0) {
                problem(x.pos, "first node of its level not named by the level above");
                continue;
            }
            const key* top = bound(x);
            // A top key below the entry's key is accepted, since a node whose split the parent
            // does not know yet ends lower than its entry.
            if (top && cmp(*top, *entries[size_t(assigned)].k) > 0)
                problem(x.pos, "keys above the parent entry that covers the node");
            if (assigned > 0 && !x.keys.empty() && cmp(x.keys.front(), *entries[size_t(assigned) - 1].k) <= 0)
                problem(x.pos, "keys not above the parent entry before the one that covers the node");
        }
        // Entries are matched strictly in order, so one that is missing or misplaced blocks those
        // after it, and only the first is named.
        if (next < entries.size())
            problem(0, "an inner entry names node " + std::to_string(entries[next].child) +
                           ", which is not on the level below in order");
    }
};

}  // namespace

// Checks the tree of each member of the index file. The status tells only whether the check could
// be carried out; damage found is in the report, and the answer is then still 0. The file number
// must be the host's, member 0.
int16_t validate_index_file(int16_t file, validate_report& report) {
    report = validate_report{};
    const auto [looked, host] = isam::get_file_control(file);
    if (looked != 0) return looked;
    if (host->header.file_type != isam::type_index || host->header.member_number != 0)
        return isam::err::wrong_file_kind;
    if (int16_t rc = isam::read_header(*host)) return rc;
    const int16_t members = host->header.member_count;
    // Member 0 is the host itself, so a member_count of 2 gives three summaries.
    report.members.resize(size_t(members + 1));
    // Nodes are read by the node size the file was opened with.
    const int32_t node_size = host->node_size > 0 ? host->node_size : host->header.node_size;
    // Such a node would have no room for entries, and the size is a divisor further down, so
    // nothing more can be checked.
    if (node_size <= node_header_size) {
        report.problems.push_back("node size " + std::to_string(node_size));
        return 0;
    }
    if (host->header.node_size != node_size)
        report.problems.push_back("header node size " + std::to_string(host->header.node_size) +
                                  ", the file was opened with " + std::to_string(node_size));
    const int32_t first_node = isam::index_header_region(uint16_t(node_size), members);
    const int32_t logical_end = host->header.logical_end;
    // The nodes must fill the space behind the header region exactly. With first_node 1024 and
    // 512-byte nodes, 2559 ends the third node, and 1023 is a file without nodes.
    if (logical_end < first_node - 1 || (logical_end + 1 - first_node) % node_size != 0)
        report.problems.push_back("logical end " + std::to_string(logical_end) +
                                  " is not the end of a node of " + std::to_string(node_size) +
                                  " bytes");
    for (int16_t m = 0; m <= members; ++m) {
        member_check c;
        // The members' control blocks follow the host's directly in the table, so member m is
        // found at file + m.
        c.fc = &isam::engine.files[file + m];
        c.host = host;
        c.member = m;
        c.report = &report;
        c.kl = c.fc->header.key_length;
        c.dups = c.fc->header.duplicates != 0;
        c.type = int16_t(c.fc->header.key_type & ~key_type_ignored);
        c.lead = (c.type & leading_compression) != 0;
        c.trail = (c.type & trailing_compression) != 0;
        c.node_size = node_size;
        c.first_node = first_node;
        c.logical_end = logical_end;
        // An upper limit, not a count, since the header region is divided in as well: a logical
        // end of 2559 with 512-byte nodes gives 5, though only three nodes follow a 1024-byte
        // header region.
        c.max_nodes = logical_end / node_size + 1;
        if (c.fc->header.member_number != m) c.problem(0, "header names member " + std::to_string(c.fc->header.member_number));
        // Without a known type there is no order to check the keys by, so this member is skipped
        // and the others still go on.
        if (c.type != 0 && c.type != 1 && c.type != 4 && c.type != 8 && c.type != 12) {
            c.problem(0, "unknown key type " + std::to_string(c.fc->header.key_type));
            continue;
        }
        // With duplicates four bytes are the record position, so at least five are needed. The
        // upper limit is the size of the key arrays that load decodes into.
        if (c.kl < 1 || c.kl > max_key_length || (c.dups && c.kl <= 4)) {
            c.problem(0, "key length " + std::to_string(c.kl));
            continue;
        }
        c.k = int16_t(c.dups ? c.kl - 4 : c.kl);
        // A read failure ends the whole check; the report keeps what was found before it.
        if (int16_t rc = c.run(report.members[size_t(m)])) return rc;
    }
    return 0;
}

}  // namespace btree
