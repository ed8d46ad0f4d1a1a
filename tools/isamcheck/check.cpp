// tools/isamcheck/check.cpp - the checks and the repair of the door's file
// sets (see check.h).
#include "tools/isamcheck/check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "btree/insert.h"
#include "btree/search.h"
#include "btree/validate.h"
#include "isam/engine.h"
#include "isam/keys.h"
#include "pager/bytes.h"
#include "pager/data_file.h"
#include "pager/file_io.h"
#include "pager/frame.h"
#include "pager/header.h"
#include "pager/lifecycle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tools/progress.h"

namespace isamcheck {

namespace {

// Checks the data file and the index file of a set against each other and repairs them from the
// records in the data file. A check scans the record slots, follows the chain of deleted records,
// validates the index trees and compares the keys in them with keys built from the active records.
// A repair uses the same scan, rewrites the chain where needed, builds a new index file beside the
// old one, swaps it in by renaming and checks the set again. The engine is one global object, so
// the work on a set runs between begin_session and end_session, and one session must end before
// the next begins.
constexpr int16_t mode_door = isam::mode_shared | isam::mode_permanent;   // as the door opens
constexpr int16_t mode_alone = isam::mode_permanent;                      // exclusive
// A check only reads: read-only opens share the files with the door and
// the BBS (they deny only other programs' exclusive opens) and leave every
// header as it is, the mode of the last open included.
constexpr int16_t mode_look = isam::mode_read_only | isam::mode_permanent;
constexpr int16_t default_sectors = 4;
constexpr size_t lines_shown = 12;   // examples of one kind before "... and N more"

// The progress line of the check or repair under way (nullptr: none).
tools::progress* shown_progress = nullptr;

void begin_shown(const set_shape& shape, const char* doing, int64_t total) {
    if (shown_progress)
        tools::begin_progress(*shown_progress, std::string(shape.name) + ": " + doing, total);
}
void advance_shown(int64_t done) {
    if (shown_progress) tools::advance_progress(*shown_progress, done);
}
void end_shown() {
    if (shown_progress) tools::end_progress(*shown_progress);
}

std::string str(int64_t v) { return std::to_string(v); }

// A key as text: printable bytes as they are, others as dots; the record
// position that ends a duplicates key is left off.
std::string key_text(const uint8_t* key, int16_t length) {
    std::string t;
    // Bytes from 127 up become dots too, so a damaged key cannot put control characters into the
    // report.
    for (int16_t i = 0; i < length; ++i) t += (key[i] >= 32 && key[i] < 127) ? char(key[i]) : '.';
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return "\"" + t + "\"";
}

// Adds a line, keeping at most lines_shown of one kind (counted in *more).
void add_line(std::vector<std::string>& lines, size_t& shown, size_t& more, std::string text) {
    // The counters belong to the caller, so one limit can span several loops. With 15 findings, 12
    // lines are added and more ends at 3, which close_more turns into "... and 3 more".
    if (shown < lines_shown) {
        lines.push_back(std::move(text));
        ++shown;
    } else {
        ++more;
    }
}

void close_more(std::vector<std::string>& lines, size_t more, const std::string& what) {
    if (more > 0) lines.push_back("... and " + str(int64_t(more)) + " more " + what);
}

// The node size of an index file from its header, in 128-byte sectors; the
// door's 4 when the file is missing or its header is not sane.
int16_t node_sectors_of(const std::string& path) {
    // The header is read here without the engine, because init_isam must be given the node size
    // before the engine can open any file.
    if (platform::files->file_missing(path.c_str())) return default_sectors;
    const int32_t h = platform::files->open(path.c_str(), platform::file_access::read_only,
                                            platform::file_share::compat);
    if (h < 0) return default_sectors;
    uint8_t b[isam::header_bytes] = {};
    const int32_t n = platform::files->read_at(h, 0, b, isam::header_bytes);
    (void)platform::files->close(h);
    if (n != isam::header_bytes) return default_sectors;
    isam::file_header fh;
    isam::decode_header(b, fh);
    // A node size has to be a non-zero multiple of the sector size and at most 32 * 128 = 4096
    // bytes. A header with 1024 gives 8 sectors.
    if (fh.format_id != isam::format_id_value || fh.file_type != isam::type_index ||
        fh.node_size == 0 || fh.node_size % isam::sector_bytes != 0 || fh.node_size > 32 * 128)
        return default_sectors;
    return int16_t(fh.node_size / isam::sector_bytes);
}

// The headers of an index file as they are on disk (host first), for the
// key types a repair keeps; empty when they cannot be read.
std::vector<isam::file_header> raw_index_headers(const std::string& path, int16_t count) {
    std::vector<isam::file_header> out;
    if (platform::files->file_missing(path.c_str())) return out;
    const int32_t h = platform::files->open(path.c_str(), platform::file_access::read_only,
                                            platform::file_share::compat);
    if (h < 0) return out;
    for (int16_t m = 0; m < count; ++m) {
        uint8_t b[isam::header_bytes] = {};
        // The headers stand one after another from the start of the file. A short read ends the
        // list early, so callers must compare its size with the member they want.
        if (platform::files->read_at(h, int64_t(m) * isam::header_bytes, b, isam::header_bytes) !=
            isam::header_bytes)
            break;
        isam::file_header fh;
        isam::decode_header(b, fh);
        out.push_back(fh);
    }
    (void)platform::files->close(h);
    return out;
}

// A line for each file the set's check would open (its data and index
// files, and the lock file) that is there but is no regular file: such a
// file cannot be opened, and it is no sign of another process using it.
// True when there was any.
bool odd_files(const std::string& dir, const set_shape& shape, std::vector<std::string>& lines) {
    std::vector<std::string> paths = {data_path(dir, shape)};
    if (shape.index_count > 0) paths.push_back(index_path(dir, shape));
    if (&shape != &door_sets[lock_set]) paths.push_back(data_path(dir, door_sets[lock_set]));
    bool any = false;
    for (const std::string& p : paths) {
        const size_t slash = p.rfind('/');
        const std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
        const std::string parent = slash == std::string::npos ? std::string() : p.substr(0, slash);
        if (const char* kind = platform::not_a_file(p.c_str())) {
            lines.push_back(leaf + " is " + kind + ", not a file");
            any = true;
        } else if (const std::string to = platform::dangling_link(p); !to.empty()) {
            lines.push_back(leaf + " is a symbolic link to " + to + ", which is not there");
            any = true;
        }
        // The tools take the exact spelling, the DOS side the lower-case
        // one first: which one is the set is not for a tool to guess.
        if (const std::vector<std::string> all = platform::spellings(parent, leaf); all.size() > 1) {
            std::string t;
            for (size_t i = 0; i < all.size(); ++i)
                t += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + all[i];
            lines.push_back(t + (all.size() == 2 ? " are both there" : " are all there") +
                            ": the tools open one, the DOS BBS another; keep the right one "
                            "and move the others away");
            any = true;
        }
    }
    return any;
}

// Why the engine could not open path (error 12): empty when the file opens
// without a sharing mode, so that it was another process's exclusive hold
// that refused it; else the system's reason.
std::string open_refusal(const std::string& path, platform::file_access access) {
    const int32_t h = platform::files->open(path.c_str(), access, platform::file_share::compat);
    if (h >= 0) {
        (void)platform::files->close(h);
        return {};
    }
    const std::string leaf = path.substr(path.rfind('/') + 1);
    switch (-h) {
    case EMFILE:
    case ENFILE: return leaf + " cannot be opened: too many open files (raise the limit, ulimit -n)";
    case EACCES:
    case EPERM: return leaf + " cannot be opened: no permission";
    case EROFS: return leaf + " cannot be opened for writing: a read-only file system";
    case ENOENT: return leaf + " is gone";
    default: return leaf + " cannot be opened: " + std::strerror(-h);
    }
}

// Closes what a session opened and stops the engine.
void end_session() {
    // Lets the error paths call this even when init_isam did not succeed.
    if (!isam::engine.initialised) return;
    for (int16_t n = int16_t(isam::engine.block_count - 1); n >= 0; --n) {
        isam::file_control& fc = isam::engine.files[n];
        // Further indexes of a file have control blocks of their own with a member number above 0.
        // They were not opened separately, so the file is closed through its host block alone.
        if (fc.header.member_number == 0 && (fc.file_status == isam::status_open ||
                                             fc.file_status == isam::status_parked))
            (void)isam::close_file(n);
    }
    (void)isam::stop_isam();
}

// Starts an engine for one set: the lock file as number 0 when the set is
// not the lock file set itself and DUMMYLOK is there, opened as the door
// opens it. The mode the set's files are to be opened with comes back in
// mode: read-only beside the door and the BBS for a check (its reads
// place no locks), exclusive for a repair.
int16_t begin_session(const std::string& dir, const set_shape& shape, int16_t sectors,
                      bool exclusive, int16_t& mode) {
    if (int16_t rc = isam::init_isam(6, 7, sectors)) return rc;
    mode = exclusive ? mode_alone : mode_look;
    if (&shape == &door_sets[lock_set]) return 0;
    const std::string lock = data_path(dir, door_sets[lock_set]);
    if (platform::files->file_missing(lock.c_str())) return 0;
    // A check takes no lock, so the lock file too is only read: a set on
    // read-only media is checked.
    return isam::open_file(0, lock.c_str(), exclusive ? mode_door : mode_look);
}

using record_list = std::vector<std::pair<int32_t, std::vector<uint8_t>>>;

// What a scan of a data file found.
struct data_scan {
    bool scanned = false;              // the header allowed a scan of every slot
    record_list records;               // active records by position
    std::vector<int32_t> marked;       // slots starting with the delete mark
    std::vector<int32_t> beyond;       // slots past the end of the file
    bool chain_sound = true;
    int32_t chained = 0;
    size_t orphans = 0;
    int64_t size = 0;                  // bytes in the file
    int64_t tail = 0;                  // bytes past the physical end
    // The header fields a change of the set moves, as the scan began.
    int32_t active_count = 0, logical_end = 0, deleted_head = 0;
};

constexpr const char* count_line = "data file: the header counts ";

bool record_position_valid(const isam::file_header& h, int32_t p) {
    const int32_t rl = h.record_length;
    const int32_t region = isam::data_header_region(uint16_t(rl));
    // Testing rl first keeps a zero length out of the modulo. logical_end is the offset of the
    // last byte in use: with a region of 128, records of 100 and a logical end of 327, positions
    // 128 and 228 are valid, while 200 and 328 are not.
    return rl > 0 && p >= region && p + rl - 1 <= h.logical_end && (p - region) % rl == 0;
}

// Checks the header of the data file open as s, scans its slots and walks
// its deleted chain.
void scan_data_file(int16_t s, const set_shape& shape, set_report& r, data_scan& scan) {
    isam::file_control& fc = isam::engine.files[s];
    if (int16_t rc = isam::read_header(fc)) {
        r.structural.push_back("data file: header cannot be read (error " + str(rc) + ")");
        return;
    }
    const isam::file_header& h = fc.header;
    r.header_count = h.active_count;
    scan.active_count = h.active_count;
    scan.logical_end = h.logical_end;
    scan.deleted_head = h.deleted_head;
    if (h.file_type != isam::type_data)
        r.structural.push_back("data file: file type " + str(h.file_type) + ", not a data file");
    if (h.record_length != uint16_t(shape.record_length)) {
        r.structural.push_back("data file: record length " + str(h.record_length) +
                               ", the definition has " + str(shape.record_length));
        return;
    }
    if (h.node_size != 0 || h.key_length != 0 || h.member_count != 0 || h.member_number != 0)
        r.structural.push_back("data file: index fields are set in its header");
    const int32_t rl = h.record_length;
    const int32_t region = isam::data_header_region(uint16_t(rl));
    if (h.logical_end < region - 1) {
        r.structural.push_back("data file: logical end " + str(h.logical_end) +
                               " inside the header region of " + str(region) + " bytes");
        return;
    }
    // In 64 bits: a header may claim a logical end of 2^31 - 1.
    const int64_t used = int64_t(h.logical_end) + 1 - region;
    if (used % rl != 0)
        r.structural.push_back("data file: logical end " + str(h.logical_end) +
                               " is not the end of a record");
    if (h.physical_end < h.logical_end)
        r.structural.push_back("data file: physical end " + str(h.physical_end) +
                               " below the logical end " + str(h.logical_end));
    if (h.active_count < 0)
        r.structural.push_back("data file: active count " + str(h.active_count));
    if (h.deleted_head != 0 && !record_position_valid(h, h.deleted_head)) {
        r.structural.push_back("data file: deleted chain starts at " + str(h.deleted_head) +
                               ", which is not a record of the file");
        scan.chain_sound = false;
    }

    const int64_t size = platform::files->size(fc.handle);
    if (size < 0) {
        r.structural.push_back("data file: its size cannot be read");
        return;
    }
    scan.size = size;
    // An extension cut short: the tail was written, the header that takes
    // it in was not.
    if (h.physical_end >= h.logical_end && size > int64_t(h.physical_end) + 1) {
        scan.tail = size - (int64_t(h.physical_end) + 1);
        r.notes.push_back("data file: " + str(scan.tail) + " bytes past its physical end " +
                          str(h.physical_end) + " (a growth of the file cut short; --repair takes them in)");
    }
    const int64_t slot_count = used / rl;
    // One record past the end of the file is an allocation whose record
    // was never written; more is a header that claims what is not there.
    if (size >= 0 && int64_t(region) + (slot_count - 1) * rl + rl > size + rl) {
        r.structural.push_back("data file: logical end " + str(h.logical_end) + " lies beyond the end of the file (" +
                               str(size) + " bytes)");
        return;
    }
    // Within the file (just checked), so the count fits 32 bits.
    const int32_t slots = int32_t(slot_count);
    std::vector<uint8_t> rec(size_t(rl), 0);
    std::vector<int32_t> link(size_t(slots), 0);
    std::vector<uint8_t> state(size_t(slots), 0);   // 0 active, 1 marked, 2 beyond the file
    size_t shown = 0, more = 0;
    begin_shown(shape, "checking", slots);
    for (int32_t k = 0; k < slots; ++k) {
        advance_shown(k);
        const int32_t p = region + k * rl;
        if (size >= 0 && int64_t(p) + rl > size) {
            state[size_t(k)] = 2;
            scan.beyond.push_back(p);
            r.positions.insert(p);
            r.slot_positions.insert(p);
            add_line(r.disagreements, shown, more,
                     "data file: record slot " + str(p) + " lies beyond the end of the file");
            continue;
        }
        if (int16_t rc = isam::read_at(fc, p, rec.data(), int16_t(rl))) {
            r.structural.push_back("data file: record " + str(p) + " cannot be read (error " + str(rc) +
                                   ")");
            end_shown();
            return;
        }
        if (rec[0] == isam::delete_mark) {
            state[size_t(k)] = 1;
            link[size_t(k)] = isam::get_i32(rec.data() + 1);
            scan.marked.push_back(p);
        } else {
            scan.records.emplace_back(p, rec);
        }
    }
    end_shown();
    r.records = int32_t(scan.records.size());

    std::vector<uint8_t> chained(size_t(slots), 0);
    for (int32_t p = scan.chain_sound ? h.deleted_head : 0; p != 0;) {
        if (!record_position_valid(h, p)) {
            r.structural.push_back("data file: deleted chain reaches " + str(p) +
                                   ", which is not a record of the file");
            scan.chain_sound = false;
            break;
        }
        const size_t k = size_t((p - region) / rl);
        if (chained[k]) {
            r.structural.push_back("data file: deleted chain runs in a cycle at " + str(p));
            scan.chain_sound = false;
            break;
        }
        chained[k] = 1;
        if (state[k] != 1) {
            r.structural.push_back("data file: deleted chain member " + str(p) +
                                   (state[k] == 0 ? " is not marked deleted"
                                                  : " lies beyond the end of the file"));
            scan.chain_sound = false;
            break;
        }
        ++scan.chained;
        p = link[k];
    }
    r.deleted = scan.chained;
    if (scan.chain_sound) {
        for (int32_t k = 0; k < slots; ++k) {
            if (state[size_t(k)] != 1 || chained[size_t(k)]) continue;
            const int32_t p = region + k * rl;
            ++scan.orphans;
            r.positions.insert(p);
            r.slot_positions.insert(p);
            add_line(r.disagreements, shown, more,
                     "data file: record slot " + str(p) +
                         " is marked deleted, but the deleted chain does not reach it");
        }
    }
    close_more(r.disagreements, more, "slots");
    if (h.active_count != r.records)
        r.disagreements.push_back(count_line + str(h.active_count) + " active records, " +
                                  str(r.records) + " were found");
    scan.scanned = true;
}

// A key (zero bytes past its length) and the record position it names.
using key_entry = std::pair<std::array<uint8_t, isam::max_key_length>, int32_t>;

// The unused tail must be zero because pairs compare the whole array; leftover bytes would make
// equal keys differ. Entries sort by key first and then by position. length must not exceed
// max_key_length.
key_entry make_entry(const uint8_t* key, int16_t length, int32_t position) {
    key_entry e{};
    std::memcpy(e.first.data(), key, size_t(length));
    e.second = position;
    return e;
}

// Checks the headers of the index file open as s + 1 against the shape;
// the members whose keys can be compared with the records come back true.
std::vector<bool> check_index_headers(int16_t s, const set_shape& shape, set_report& r) {
    std::vector<bool> usable(size_t(shape.index_count), false);
    isam::file_control& ix = isam::engine.files[s + 1];
    if (int16_t rc = isam::read_header(ix)) {
        r.structural.push_back("index file: headers cannot be read (error " + str(rc) + ")");
        return usable;
    }
    const isam::file_header& h = ix.header;
    if (h.file_type != isam::type_index) {
        r.structural.push_back("index file: file type " + str(h.file_type) + ", not an index");
        return usable;
    }
    if (h.member_count != shape.index_count - 1) {
        r.structural.push_back("index file: " + str(h.member_count + 1) +
                               " indexes, the definition has " + str(shape.index_count));
        return usable;
    }
    const int32_t ns = h.node_size;
    if (ns == 0 || ns % isam::sector_bytes != 0 || ns != isam::engine.node_size) {
        r.structural.push_back("index file: node size " + str(ns));
        return usable;
    }
    const int32_t region = isam::index_header_region(h.node_size, h.member_count);
    bool ends_sound = true;
    if (h.logical_end < region - 1 || (int64_t(h.logical_end) + 1 - region) % ns != 0) {
        r.structural.push_back("index file: logical end " + str(h.logical_end) +
                               " is not the end of a node");
        ends_sound = false;
    }
    if (h.physical_end < h.logical_end)
        r.structural.push_back("index file: physical end " + str(h.physical_end) +
                               " below the logical end " + str(h.logical_end));
    // A full disk can leave a header that takes in nodes the file never got.
    if (const int64_t size = platform::files->size(ix.handle);
        size >= 0 && int64_t(h.logical_end) + 1 > size) {
        r.structural.push_back("index file: logical end " + str(h.logical_end) +
                               " lies beyond the end of the file (" + str(size) + " bytes)");
        ends_sound = false;
    }
    for (int16_t m = 0; m < shape.index_count; ++m) {
        const isam::file_header& mh = isam::engine.files[s + 1 + m].header;
        const isam::isam_index_def& def = shape.indexes[m];
        const std::string who = std::string("index ") + def.index_name + ": ";
        const size_t before = r.structural.size();
        if (mh.member_number != m)
            r.structural.push_back(who + "header names member " + str(mh.member_number));
        if (mh.key_length != def.key_length)
            r.structural.push_back(who + "key length " + str(mh.key_length) +
                                   ", the definition has " + str(def.key_length));
        if ((mh.duplicates != 0) != (def.duplicates == 1))
            r.structural.push_back(who + (mh.duplicates ? "allows duplicates, the definition does not"
                                                        : "unique, the definition allows duplicates"));
        isam::index_capacity cap;
        if (!isam::compute_capacity(h.node_size, mh.key_length, mh.key_type, mh.duplicates != 0, cap) ||
            cap.leaf_max_bytes != mh.leaf_max_bytes || cap.inner_max_bytes != mh.inner_max_bytes ||
            cap.leaf_max_keys != mh.leaf_max_keys || cap.inner_max_keys != mh.inner_max_keys)
            r.structural.push_back(who + "node capacities do not fit its key");
        const int32_t root = mh.root_position;
        if (root != 0 && (!ends_sound || root < region || root > h.logical_end ||
                          (root - region) % ns != 0))
            r.structural.push_back(who + "root position " + str(root) + " is not a node of the file");
        usable[size_t(m)] = r.structural.size() == before;
    }
    return usable;
}

// The lines of the key disagreements of one index, the first lines_shown
// of them.
void key_lines(const set_shape& shape, int16_t member, int16_t key_length,
               const std::vector<key_finding>& findings, std::vector<std::string>& lines) {
    const isam::isam_index_def& def = shape.indexes[member];
    const int16_t shown_length = int16_t(def.duplicates == 1 ? key_length - 4 : key_length);
    size_t shown = 0, more = 0;
    for (const key_finding& f : findings) {
        if (f.member != member) continue;
        const std::string key = key_text(f.key.data(), shown_length);
        add_line(lines, shown, more,
                 std::string("index ") + def.index_name +
                     (f.missing ? ": record " + str(f.position) + " has no key " + key
                                : ": key " + key + " names record " + str(f.position) +
                                      (f.record_active ? ", which does not carry it"
                                                       : ", which is not an active record")));
    }
    close_more(lines, more, std::string("disagreements in ") + def.index_name);
}

// Compares each usable index with the keys of the active records.
void compare_keys(int16_t s, const set_shape& shape, const record_list& records,
                  const std::vector<bool>& usable, set_report& r) {
    std::set<int32_t> active;
    for (const auto& [p, rec] : records) active.insert(p);
    r.index_keys.assign(size_t(shape.index_count), -1);   // -1: not walked
    r.indexed.assign(size_t(shape.index_count), {});
    r.keys_compared = true;
    for (int16_t m = 0; m < shape.index_count; ++m) {
        if (!usable[size_t(m)]) {
            r.keys_compared = false;
            continue;
        }
        const int16_t b = int16_t(s + 1 + m);
        const isam::isam_index_def& def = shape.indexes[m];
        const int16_t kl = isam::engine.files[b].header.key_length;
        std::vector<key_entry> want, have;
        uint8_t key[isam::max_key_length];
        bool buildable = true;
        for (const auto& [p, rec] : records) {
            const auto [refused, len] = isam::build_key(b, rec.data(), key, p);
            if (refused != 0) {  // a segment mode the engine cannot build keys of
                r.structural.push_back(std::string("index ") + def.index_name +
                                       ": keys cannot be built (error " + str(refused) + ")");
                buildable = false;
                break;
            }
            if (len > 0) want.push_back(make_entry(key, kl, p));
        }
        if (!buildable) {
            r.keys_compared = false;
            continue;
        }
        btree::key_found walked = btree::first_key(b, key);
        for (; walked.position != 0; walked = btree::next_key(b, key))
            have.push_back(make_entry(key, kl, walked.position));
        if (walked.status != 0)
            r.structural.push_back(std::string("index ") + def.index_name + ": walk stopped by error " +
                                   str(walked.status));
        r.index_keys[size_t(m)] = int32_t(have.size());
        for (const key_entry& e : have) r.indexed[size_t(m)].insert(e.second);
        std::sort(want.begin(), want.end());
        std::sort(have.begin(), have.end());
        std::vector<key_entry> missing, extra;
        std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
        std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
        const size_t first = r.key_findings.size();
        for (const key_entry& e : missing) r.key_findings.push_back({m, true, e.first, e.second});
        for (const key_entry& e : extra)
            r.key_findings.push_back({m, false, e.first, e.second, active.count(e.second) > 0});
        for (size_t i = first; i < r.key_findings.size(); ++i)
            r.positions.insert(r.key_findings[i].position);
        key_lines(shape, m, kl, r.key_findings, r.disagreements);
    }
}

// Nodes of the index file open as b that were allocated but never written
// (all 0xFF, as the growth of the file fills them): a crash between the
// allocation and the node's first write leaves one. No tree reaches them.
int32_t note_unwritten_nodes(int16_t b, set_report& r) {
    isam::file_control& ix = isam::engine.files[b];
    const int32_t ns = ix.header.node_size;
    if (ns <= 0) return 0;
    const int64_t first = isam::index_header_region(ix.header.node_size, ix.header.member_count);
    std::vector<uint8_t> node(size_t(ns), 0);
    std::vector<int32_t> found;
    for (int64_t p = first; p + ns - 1 <= ix.header.logical_end; p += ns) {
        if (isam::read_at(ix, int32_t(p), node.data(), int16_t(ns)) != 0) break;
        if (std::all_of(node.begin(), node.end(), [](uint8_t c) { return c == 0xFF; }))
            found.push_back(int32_t(p));
    }
    if (found.empty()) return 0;
    std::string t = "index file: " + str(int64_t(found.size())) +
                    " node(s) allocated but never written, at";
    for (size_t i = 0; i < found.size() && i < lines_shown; ++i) t += " " + str(found[i]);
    if (found.size() > lines_shown) t += " ...";
    r.notes.push_back(t + " (--repair rebuilds the index without them)");
    return int32_t(found.size());
}

// Written nodes that no tree reaches: a split cut short between writing
// its new node and linking it, or a full disk, leaves them. Harmless to
// the trees, but space lost; a repair leaves them out.
void note_unreached_nodes(int16_t b, const btree::validate_report& vr, int32_t unwritten,
                          set_report& r) {
    const isam::file_control& ix = isam::engine.files[b];
    const int32_t ns = ix.header.node_size;
    const int64_t region = isam::index_header_region(ix.header.node_size, ix.header.member_count);
    if (ns <= 0 || ix.header.logical_end + 1 < region) return;
    int64_t reached = 0;
    for (const btree::member_summary& m : vr.members) reached += m.nodes;
    const int64_t lost = (int64_t(ix.header.logical_end) + 1 - region) / ns - reached - unwritten;
    if (lost > 0)
        r.notes.push_back(
            "index file: " + str(lost) +
            " node(s) belong to no tree (a split cut short, or a full disk; --repair rebuilds "
            "the index without them)");
}

// A tree within two levels of the depth the engine walks: adds will soon
// be refused (error 55). The records it can still take are estimated from
// its own fill: keys^(1/levels) children a node, over the levels left.
void note_deep_trees(int16_t b, const set_shape& shape, set_report& r) {
    for (int16_t m = 0; m < shape.index_count; ++m) {
        isam::file_control& ix = isam::engine.files[b + m];
        const auto [unread, levels] = btree::inner_levels(ix);
        if (unread != 0 || levels < btree::max_reached_levels - 2) continue;
        int64_t keys = 0;
        uint8_t key[isam::max_key_length];
        for (int32_t p = btree::first_key(int16_t(b + m), key).position; p != 0;
             p = btree::next_key(int16_t(b + m), key).position)
            ++keys;
        const double fanout = std::pow(double(std::max<int64_t>(keys, 1)), 1.0 / double(levels + 1));
        const double most = std::pow(fanout, double(btree::max_reached_levels + 1));
        const int64_t left = levels >= btree::max_reached_levels
                                 ? 0
                                 : std::max<int64_t>(0, int64_t(most) - keys);
        r.notes.push_back(std::string("warning: index ") + shape.indexes[m].index_name +
                          ": its tree has " + str(levels) + " inner levels, the engine walks " +
                          str(btree::max_reached_levels) +
                          (left == 0 ? "; it takes no more records (adds are refused with error 55)"
                                     : "; it can take about " + str(left) + " more records") +
                          "; --repair packs its nodes, and larger index nodes hold more");
    }
}

}  // namespace

// ---------------------------------------------------------------------------

void check_set(const std::string& dir, const set_shape& shape, set_report& r) {
    r = set_report{};
    r.name = shape.name;
    const std::string dat = data_path(dir, shape);
    const std::string idx = index_path(dir, shape);
    if (platform::files->file_missing(dat.c_str())) {
        if (const std::string to = platform::dangling_link(dat); !to.empty()) {
            r.present = true;
            r.not_files = true;
            r.structural.push_back(dat.substr(dat.rfind('/') + 1) + " is a symbolic link to " + to +
                                   ", which is not there");
            return;
        }
        // An index without its data file: left by a creation cut short or
        // by hand. The door refuses to make the set beside it.
        if (shape.index_count > 0 && !platform::files->file_missing(idx.c_str())) {
            r.present = true;
            r.structural.push_back("index file " + idx + " lies there without its data file " + dat);
        }
        return;
    }
    r.present = true;
    const bool is_lock = &shape == &door_sets[lock_set];
    const int16_t s = is_lock ? 0 : 1;
    int16_t mode = 0;
    if (odd_files(dir, shape, r.structural)) {
        r.not_files = true;
        return;
    }
    // An open refused by another process's exclusive hold is "in use";
    // any other failure is named.
    auto refused = [&](const std::string& path, int16_t rc, const std::string& what) {
        // Asked with the session's files still open, as the engine was.
        const std::string why = rc == isam::err::open_failed
                                    ? open_refusal(path, platform::file_access::read_only)
                                    : "";
        end_session();
        if (rc != isam::err::open_failed) {
            r.structural.push_back(what + " refused at opening (error " + str(rc) + ")");
            return;
        }
        if (why.empty()) {
            r.in_use = true;
        } else {
            r.not_files = true;
            r.structural.push_back(why);
        }
    };
    if (int16_t rc = begin_session(dir, shape, node_sectors_of(idx), false, mode)) {
        if (rc == isam::err::open_failed) return refused(data_path(dir, door_sets[lock_set]), rc, "");
        r.structural.push_back("the lock file cannot be opened (error " + str(rc) + ")");
        end_session();
        return;
    }
    if (int16_t rc = isam::open_file(s, dat.c_str(), mode)) return refused(dat, rc, "data file");
    data_scan scan;
    scan_data_file(s, shape, r, scan);
    if (shape.index_count > 0) {
        if (platform::files->file_missing(idx.c_str())) {
            r.structural.push_back("index file missing");
        } else if (int16_t rc = isam::open_file(int16_t(s + 1), idx.c_str(), mode)) {
            return refused(idx, rc, "index file");
        } else {
            const int32_t ns = isam::engine.files[s + 1].header.node_size;
            if (ns > door_node_sectors * isam::sector_bytes)
                r.door_refuses = "its index nodes are " + str(ns) + " bytes; the door's engine opens nodes of at most " +
                                 str(door_node_sectors * isam::sector_bytes) + " bytes and refuses the set (error 40)";
            set_up_tables(s, shape);
            std::vector<bool> usable = check_index_headers(s, shape, r);
            btree::validate_report vr;
            if (int16_t bad = btree::validate_index_file(int16_t(s + 1), vr))
                r.structural.push_back("index file: a node cannot be read (error " + str(bad) + ")");
            size_t shown = 0, more = 0;
            for (const std::string& p : vr.problems)
                add_line(r.structural, shown, more, "index file: " + p);
            close_more(r.structural, more, "tree problems");
            for (const std::string& n : vr.notes) r.notes.push_back("index file: " + n);
            const int32_t unwritten = note_unwritten_nodes(int16_t(s + 1), r);
            const bool trees_sound = vr.problems.empty() && r.structural.empty();
            if (trees_sound) {
                // A root split cut short: its new node is reached by links alone.
                if (vr.notes.empty()) note_unreached_nodes(int16_t(s + 1), vr, unwritten, r);
                note_deep_trees(int16_t(s + 1), shape, r);
            }
            if (!trees_sound) usable.assign(usable.size(), false);
            if (scan.scanned) compare_keys(s, shape, scan.records, usable, r);
        }
    }
    // The count is compared only when no change of the set (an add, a
    // delete) moved the header while the records were read.
    isam::file_control& fc = isam::engine.files[s];
    if (scan.scanned && isam::read_header(fc) == 0 &&
        (fc.header.active_count != scan.active_count || fc.header.logical_end != scan.logical_end ||
         fc.header.deleted_head != scan.deleted_head)) {
        const auto n = std::erase_if(r.disagreements,
                                     [](const std::string& l) { return l.starts_with(count_line); });
        r.changes_seen += int32_t(n);
    }
    end_session();
}

namespace {

constexpr int16_t settle_looks = 3;  // looks in a row that must find a finding alike
constexpr int16_t most_looks = 6;    // and how many a check takes at most

// Whether a key disagreement of an earlier look still holds: the record
// and the index read again, at once, tell the same story.
bool still_disagrees(int16_t s, const key_finding& f) {
    isam::file_control& fc = isam::engine.files[s];
    const int16_t b = int16_t(s + 1 + f.member);
    const int16_t kl = isam::engine.files[b].header.key_length;
    const int32_t rl = fc.header.record_length;
    std::vector<uint8_t> rec(size_t(rl), 0);
    const bool readable = isam::read_at(fc, f.position, rec.data(), int16_t(rl)) == 0;
    const bool active = readable && rec[0] != isam::delete_mark;
    uint8_t key[isam::max_key_length] = {};
    // A key that cannot be built carries nothing (its length is 0).
    const int16_t len = active ? isam::build_key(b, rec.data(), key, f.position).value : int16_t(0);
    const bool carries = len > 0 && std::memcmp(key, f.key.data(), size_t(kl)) == 0;
    if (f.missing && !carries) return false;  // the record changed meanwhile
    const bool indexed = btree::find_key(b, f.key.data()).position == f.position;
    return f.missing ? !indexed : indexed && !carries;
}

// Of the key disagreements found, those that hold on each of
// settle_looks rereads, a pause apart; the set is opened for each
// reread alone.
std::vector<key_finding> settled_key_findings(const std::string& dir, const set_shape& shape,
                                              std::vector<key_finding> left) {
    const int16_t s = &shape == &door_sets[lock_set] ? 0 : 1;
    for (int16_t round = 0; round < settle_looks && !left.empty(); ++round) {
        platform::clock->sleep_ms(look_pause_ms, false);
        int16_t mode = 0;
        const std::string idx = index_path(dir, shape);
        if (begin_session(dir, shape, node_sectors_of(idx), false, mode) != 0 ||
            isam::open_file(s, data_path(dir, shape).c_str(), mode) != 0 ||
            isam::read_header(isam::engine.files[s]) != 0 ||
            isam::open_file(int16_t(s + 1), idx.c_str(), mode) != 0) {
            // Opened at the look, gone now: the look's findings stand.
            end_session();
            break;
        }
        set_up_tables(s, shape);
        std::erase_if(left, [&](const key_finding& f) { return !still_disagrees(s, f); });
        end_session();
    }
    return left;
}

// The findings of a look other than its key disagreements.
std::vector<std::string> other_findings(const set_report& r,
                                        const std::vector<std::string>& key_lines_of_r) {
    std::vector<std::string> out = r.structural;
    for (const std::string& l : r.disagreements)
        if (std::find(key_lines_of_r.begin(), key_lines_of_r.end(), l) == key_lines_of_r.end())
            out.push_back(l);
    if (!r.door_refuses.empty()) out.push_back(r.door_refuses);
    return out;
}

std::vector<std::string> lines_of_keys(const set_shape& shape,
                                       const std::vector<key_finding>& findings) {
    std::vector<std::string> lines;
    for (int16_t m = 0; m < shape.index_count; ++m)
        key_lines(shape, m, shape.indexes[m].key_length, findings, lines);
    return lines;
}

void note_changes(set_report& r) {
    if (r.changes_seen > 0)
        r.notes.push_back(str(r.changes_seen) +
                          " difference(s) seen while checking went away on a second look: "
                          "the set was being changed, not damage");
}

}  // namespace

void check_set_settled(const std::string& dir, const set_shape& shape, set_report& r) {
    check_set(dir, shape, r);
    if (!r.present || r.in_use || r.not_files) return;
    if (r.sound()) return note_changes(r);
    int32_t changes = r.changes_seen;
    // Every finding but the key disagreements: kept while each look finds it.
    std::vector<std::string> kept = other_findings(r, lines_of_keys(shape, r.key_findings));
    std::set<int32_t> slots = r.slot_positions;
    const size_t first_count = kept.size();
    std::vector<key_finding> keys;
    bool keys_done = shape.index_count == 0;
    if (!keys_done && r.keys_compared) {
        keys = settled_key_findings(dir, shape, r.key_findings);
        changes += int32_t(r.key_findings.size() - keys.size());
        keys_done = true;
    }
    set_report look = r;
    for (int16_t n = 1;
         n < most_looks && ((n < settle_looks && !kept.empty()) || (!keys_done && kept.empty())); ++n) {
        platform::clock->sleep_ms(look_pause_ms, false);
        check_set(dir, shape, look);
        if (!look.present || look.in_use || look.not_files) {
            r = look;
            return;
        }
        changes += look.changes_seen;
        const std::vector<std::string> now = other_findings(look,
                                                            lines_of_keys(shape, look.key_findings));
        std::erase_if(kept, [&](const std::string& l) {
            return std::find(now.begin(), now.end(), l) == now.end();
        });
        std::erase_if(slots, [&](int32_t p) { return look.slot_positions.count(p) == 0; });
        if (!keys_done && look.keys_compared) {
            keys = settled_key_findings(dir, shape, look.key_findings);
            changes += int32_t(look.key_findings.size() - keys.size());
            keys_done = true;
        }
    }
    changes += int32_t(first_count - kept.size());
    // The report of the last look, with only what held.
    const std::vector<std::string> last_keys = lines_of_keys(shape, look.key_findings);
    r = look;
    auto held = [&](const std::string& l) {
        return std::find(kept.begin(), kept.end(), l) != kept.end();
    };
    std::erase_if(r.structural, [&](const std::string& l) { return !held(l); });
    std::erase_if(r.disagreements, [&](const std::string& l) {
        return std::find(last_keys.begin(), last_keys.end(), l) != last_keys.end() || !held(l);
    });
    if (!held(r.door_refuses)) r.door_refuses.clear();
    const std::vector<std::string> key_text_lines = lines_of_keys(shape, keys);
    r.disagreements.insert(r.disagreements.end(), key_text_lines.begin(), key_text_lines.end());
    r.key_findings = keys;
    r.positions = slots;
    for (const key_finding& f : keys) r.positions.insert(f.position);
    r.changes_seen = changes;
    note_changes(r);
}

void check_directory(const std::string& dir, check_report& out, tools::progress* progress) {
    shown_progress = progress;
    out = check_report{};
    for (const set_shape& shape : door_sets) {
        set_report r;
        check_set_settled(dir, shape, r);
        if (r.present) out.sets.push_back(std::move(r));
    }
    shown_progress = nullptr;
}

bool check_report::sound() const {
    // Finding no set does not count as sound, so a wrong directory is not mistaken for a good
    // result.
    if (sets.empty()) return false;
    for (const set_report& r : sets)
        if (!r.sound()) return false;
    return true;
}

namespace {

std::string set_text(const set_report& r) {
    std::string t = r.name + ": ";
    if (r.in_use) return t + "in use by another process, not checked\n";
    if (r.not_files) {
        t += "not checked:\n";
        for (const std::string& p : r.structural) t += "  " + p + "\n";
        return t;
    }
    t += str(r.records) + " records, " + str(r.deleted) + " deleted";
    for (size_t m = 0; m < r.index_keys.size(); ++m) {
        t += std::string(", ") + door_sets[r.name == "USERS" ? users_set : zintra_set].indexes[m].index_name;
        t += r.index_keys[m] < 0 ? " not compared" : " " + str(r.index_keys[m]) + " keys";
    }
    if (!r.sound())
        t += ":\n";
    else if (r.notes.empty())
        t += ": sound\n";
    else
        t += ": sound, with notes\n";
    if (!r.door_refuses.empty() && r.structural.empty() && r.disagreements.empty())
        t += "  well formed, but the door cannot open it: " + r.door_refuses + "\n";
    else if (!r.door_refuses.empty())
        t += "  the door cannot open it: " + r.door_refuses + "\n";
    for (const std::string& p : r.structural) t += "  " + p + "\n";
    for (const std::string& p : r.disagreements) t += "  " + p + "\n";
    for (const std::string& p : r.notes) t += "  note: " + p + "\n";
    return t;
}

}  // namespace

std::string check_report::text() const {
    if (sets.empty()) return "no file set of the door found\n";
    std::string t;
    for (const set_report& r : sets) t += set_text(r);
    return t;
}

// ---------------------------------------------------------------------------

namespace {

// Rebuilds the deleted chain from the marked slots (and the slots past the
// end of the file) and sets the active count to the records found.
int16_t rebuild_chain(int16_t s, const data_scan& scan, set_repair& out) {
    isam::file_control& fc = isam::engine.files[s];
    std::vector<int32_t> free_slots = scan.marked;
    free_slots.insert(free_slots.end(), scan.beyond.begin(), scan.beyond.end());
    // In ascending order the slots past the end are written last and from the lowest up, so the
    // file grows without a gap. Free slots 128, 328 and 428 get the links 328, 428 and 0, and the
    // head becomes 128.
    std::sort(free_slots.begin(), free_slots.end());
    const int32_t rl = fc.header.record_length;
    // A record is filled with the mark byte, and the mark with its link is copied over the front
    // for each slot in turn. The record length must therefore be at least delete_mark_bytes.
    std::vector<uint8_t> filler(size_t(rl), isam::delete_mark);
    for (size_t i = 0; i < free_slots.size(); ++i) {
        const int32_t p = free_slots[i];
        const int32_t next = i + 1 < free_slots.size() ? free_slots[i + 1] : 0;
        // binary_search needs sorted input; the scan collected these slots in ascending order.
        const bool past_end = std::binary_search(scan.beyond.begin(), scan.beyond.end(), p);
        uint8_t mark[isam::delete_mark_bytes] = {isam::delete_mark};
        isam::put_i32(mark + 1, next);
        int16_t rc = 0;
        if (past_end) {
            std::memcpy(filler.data(), mark, sizeof mark);
            // A slot past the end is written at full length so that the file really covers it
            // afterwards. A slot inside the file gets a new mark and link, and the rest of its old
            // contents stays.
            rc = isam::write_at(fc, p, filler.data(), int16_t(rl));
        } else {
            rc = isam::write_at(fc, p, mark, isam::delete_mark_bytes);
        }
        if (rc != 0) return rc;
    }
    const int32_t old_count = fc.header.active_count;
    // The header goes out after the links. If writing a slot fails, the function has already
    // returned and the header on disk still has its old head and count.
    fc.header.deleted_head = free_slots.empty() ? 0 : free_slots.front();
    fc.header.active_count = int32_t(scan.records.size());
    if (int16_t rc = isam::write_header(fc)) return rc;
    isam::flush_dos_buffers();
    out.notes.push_back("data file: active count " + str(old_count) + " set to " +
                        str(int64_t(scan.records.size())) + ", deleted chain rebuilt from " +
                        str(int64_t(free_slots.size())) + " free records");
    return 0;
}

// Takes in the bytes past the physical end that a growth cut short left:
// filled as a growth fills them, the physical end moved to the end of the
// file, so that the file and its header agree again.
int16_t take_in_tail(int16_t s, const data_scan& scan, set_repair& out) {
    isam::file_control& fc = isam::engine.files[s];
    const int64_t from = int64_t(fc.header.physical_end) + 1;
    if (scan.size - 1 > INT32_MAX) return 0;
    std::vector<uint8_t> fill(4096, isam::delete_mark);
    for (int64_t p = from; p < scan.size; p += int64_t(fill.size())) {
        const int64_t n = std::min<int64_t>(int64_t(fill.size()), scan.size - p);
        if (int16_t rc = isam::write_at(fc, int32_t(p), fill.data(), int16_t(n))) return rc;
    }
    fc.header.physical_end = int32_t(scan.size - 1);
    if (int16_t rc = isam::write_header(fc)) return rc;
    isam::flush_dos_buffers();
    out.notes.push_back("data file: physical end moved to " + str(scan.size - 1) + ", the end of the file");
    return 0;
}

// ZINTRA's field bytes: the caller's name and the number, as the keys of
// its two unique indexes take them.
constexpr size_t zintra_name_bytes = 32, zintra_phone_offset = 32, zintra_phone_bytes = 14,
                 zintra_verified_offset = 46;

std::string field_text(const std::vector<uint8_t>& rec, size_t offset, size_t size) {
    std::string t;
    for (size_t i = offset; i < offset + size && rec[i] != 0; ++i)
        t += (rec[i] >= 32 && rec[i] < 127) ? char(rec[i]) : '.';
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return "\"" + t + "\"";
}

// Two ZINTRA records for one caller or one number are what a door cut
// short while saving leaves, followed by a run that did not find the first
// record. Of each such pair the record kept is the verified one, else the
// one the index led to (the record the caller's latest run stored or
// rewrote), else the later one in the file (the door never deletes a
// record, so a later add lies further on). The others are marked deleted
// here and go on the deleted chain with the rest; each is reported.
void resolve_zintra_duplicates(int16_t s, const set_report& before, data_scan& scan, set_repair& out) {
    isam::file_control& fc = isam::engine.files[s];
    auto is_null = [](const std::vector<uint8_t>& rec, size_t off, size_t size) {
        return std::all_of(rec.begin() + long(off), rec.begin() + long(off + size),
                           [](uint8_t c) { return c == ' '; });
    };
    struct field { size_t offset, size; size_t index; const char* what; };
    const field fields[] = {{0, zintra_name_bytes, 0, "caller"},
                            {zintra_phone_offset, zintra_phone_bytes, 1, "number"}};
    std::set<int32_t> removed;
    for (const field& f : fields) {
        const std::set<int32_t>* named = f.index < before.indexed.size() ? &before.indexed[f.index] : nullptr;
        // Keeps the better of two records: verified, named by the index, later.
        auto better = [&](const std::pair<int32_t, std::vector<uint8_t>>& a,
                          const std::pair<int32_t, std::vector<uint8_t>>& b) {
            const bool va = a.second[zintra_verified_offset] != 0, vb = b.second[zintra_verified_offset] != 0;
            if (va != vb) return va;
            const bool na = named && named->count(a.first), nb = named && named->count(b.first);
            if (na != nb) return na;
            return a.first > b.first;
        };
        std::vector<size_t> order;
        for (size_t i = 0; i < scan.records.size(); ++i)
            if (!removed.count(scan.records[i].first) && !is_null(scan.records[i].second, f.offset, f.size))
                order.push_back(i);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return std::lexicographical_compare(
                scan.records[a].second.begin() + long(f.offset), scan.records[a].second.begin() + long(f.offset + f.size),
                scan.records[b].second.begin() + long(f.offset), scan.records[b].second.begin() + long(f.offset + f.size));
        });
        for (size_t i = 0; i < order.size();) {
            size_t j = i + 1;
            const auto& first = scan.records[order[i]].second;
            while (j < order.size() &&
                   std::equal(first.begin() + long(f.offset), first.begin() + long(f.offset + f.size),
                              scan.records[order[j]].second.begin() + long(f.offset)))
                ++j;
            size_t keep = order[i];
            for (size_t k = i + 1; k < j; ++k)
                if (better(scan.records[order[k]], scan.records[keep])) keep = order[k];
            for (size_t k = i; k < j; ++k) {
                if (order[k] == keep) continue;
                const auto& [p, rec] = scan.records[order[k]];
                removed.insert(p);
                out.notes.push_back("ZINTRA record " + str(p) + " removed (caller " +
                                    field_text(rec, 0, zintra_name_bytes) + ", number " +
                                    field_text(rec, zintra_phone_offset, zintra_phone_bytes) +
                                    ", verified " + str(rec[zintra_verified_offset]) +
                                    "): a second record for the same " + f.what + " as record " +
                                    str(scan.records[keep].first) + ", which is kept");
            }
            i = j;
        }
    }
    if (removed.empty()) return;
    record_list kept;
    for (auto& e : scan.records) {
        if (!removed.count(e.first)) {
            kept.push_back(std::move(e));
            continue;
        }
        const uint8_t mark = isam::delete_mark;
        (void)isam::write_at(fc, e.first, &mark, 1);
        scan.marked.push_back(e.first);
    }
    std::sort(scan.marked.begin(), scan.marked.end());
    scan.records = std::move(kept);
}

// The first header_bytes of a file (fewer when it is shorter), and
// putting them back where they differ.
std::vector<uint8_t> file_head(const std::string& path) {
    std::vector<uint8_t> b(size_t(isam::header_bytes), 0);
    const int32_t h = platform::files->open(path.c_str(), platform::file_access::read_only,
                                            platform::file_share::compat);
    if (h < 0) return {};
    const int32_t n = platform::files->read_at(h, 0, b.data(), int32_t(b.size()));
    (void)platform::files->close(h);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

void put_back_head(const std::string& path, const std::vector<uint8_t>& head) {
    if (head.empty() || file_head(path) == head) return;
    const int32_t h = platform::files->open(path.c_str(), platform::file_access::read_write,
                                            platform::file_share::compat);
    if (h < 0) return;
    (void)platform::files->write_at(h, 0, head.data(), int32_t(head.size()));
    (void)platform::files->close(h);
}

int64_t file_size(const std::string& path) {
    const int32_t h = platform::files->open(path.c_str(), platform::file_access::read_only,
                                            platform::file_share::compat);
    if (h < 0) return -1;
    const int64_t n = platform::files->size(h);
    (void)platform::files->close(h);
    return n;
}

// Makes a set that holds no record afresh under the door's definition,
// as the door creates it.
void make_afresh(const std::string& dir, const set_shape& shape, const std::string& dat,
                 const std::string& idx, int64_t size, set_repair& out) {
    const std::string stem = dat.substr(0, dat.size() - 4);
    if (platform::files->remove(dat.c_str()) != 0 ||
        (shape.index_count > 0 && !platform::files->file_missing(idx.c_str()) &&
         platform::files->remove(idx.c_str()) != 0)) {
        out.notes.push_back("the files of a set that held no record cannot be removed; not repaired");
        check_set(dir, shape, out.after);
        return;
    }
    int16_t rc = isam::init_isam(6, 7, default_sectors);
    if (rc == 0) {
        isam::isam_file_def d = make_def(shape, stem.c_str(), mode_door);
        rc = isam::create_file_set(d);
        if (rc == 0) rc = isam::close_file_set(d);
        (void)isam::stop_isam();
    }
    if (rc != 0) {
        out.notes.push_back("making the set afresh failed (error " + str(rc) + ")");
    } else {
        out.data_fixed = out.index_rebuilt = true;
        out.notes.push_back("the data file of " + str(size) +
                            " bytes held no record (a creation cut short): the set was made afresh");
    }
    check_set(dir, shape, out.after);
}

// Builds the new index file at tmp from the records; 0 or the error.
int16_t build_index(int16_t s, const set_shape& shape, const std::vector<isam::file_header>& old,
                    const std::string& tmp, const record_list& records, set_repair& out) {
    // The key types of the old file are kept where its headers are sane
    // and agree with the definition; else the definition's.
    auto key_type_of = [&](int16_t m) -> int16_t {
        const isam::isam_index_def& def = shape.indexes[m];
        if (size_t(m) < old.size()) {
            const isam::file_header& h = old[size_t(m)];
            if (h.format_id == isam::format_id_value && h.file_type == isam::type_index &&
                h.key_length == def.key_length && (h.duplicates != 0) == (def.duplicates == 1) &&
                (h.key_type & 3) < 2)
                return h.key_type;
        }
        return def.key_type;
    };
    const int16_t b = int16_t(s + 1);
    const isam::isam_index_def& d0 = shape.indexes[0];
    if (int16_t rc = isam::create_index_file(b, tmp.c_str(), d0.key_length, key_type_of(0),
                                             d0.duplicates, int16_t(shape.index_count - 1),
                                             shape.index_extension, mode_alone))
        return rc;
    for (int16_t m = 1; m < shape.index_count; ++m) {
        const isam::isam_index_def& d = shape.indexes[m];
        if (int16_t bad = isam::define_member(b, d.key_length, key_type_of(m), d.duplicates, m)) return bad;
    }
    set_up_tables(s, shape);
    out.index_keys.assign(size_t(shape.index_count), 0);
    uint8_t key[isam::max_key_length];
    size_t shown = 0, more = 0;
    // Counted in records: each index takes its share of the line.
    begin_shown(shape, "indexing", int64_t(records.size()));
    int64_t done = 0;  // repair_set erases the line however the build ends
    for (int16_t m = 0; m < shape.index_count; ++m) {
        const int16_t index = int16_t(b + m);
        const int16_t kl = isam::engine.files[index].header.key_length;
        // Each index is loaded in key order, its nodes split where an
        // ascending load leaves them nearly full: the tree comes out as
        // shallow as its node size allows. Of equal keys the earlier
        // record comes first and keeps the key.
        std::vector<key_entry> entries;
        entries.reserve(records.size());
        for (const auto& [p, rec] : records) {
            const auto [refused, len] = isam::build_key(index, rec.data(), key, p);
            if (refused != 0) return refused;                        // cannot build this index's keys
            if (len > 0) entries.push_back(make_entry(key, kl, p));  // a null key has no entry
        }
        std::sort(entries.begin(), entries.end(), [&](const key_entry& x, const key_entry& y) {
            const int16_t c = btree::compare_keys(x.first.data(), y.first.data(),
                                                  isam::engine.files[index]);
            return c != 0 ? c < 0 : x.second < y.second;
        });
        for (const key_entry& e : entries) {
            advance_shown(done++ / shape.index_count);
            const int16_t rc = btree::add_key(index, e.first.data(), e.second, btree::split_ascending);
            if (rc == isam::err::key_exists) {
                const int32_t holder = btree::find_key(index, e.first.data()).position;
                add_line(out.notes, shown, more,
                         std::string("index ") + shape.indexes[m].index_name + ": record " +
                             str(e.second) + " left out, its key " +
                             key_text(e.first.data(), shape.indexes[m].key_length) +
                             " is held by record " + str(holder));
                continue;
            }
            if (rc != 0) return rc;
            ++out.index_keys[size_t(m)];
        }
    }
    close_more(out.notes, more, "records left out");
    isam::flush_dos_buffers();
    return isam::close_file(b);
}

}  // namespace

void repair_set(const std::string& dir, const set_shape& shape, set_repair& out) {
    out = set_repair{};
    out.name = shape.name;
    const std::string dat = data_path(dir, shape);
    std::string idx = index_path(dir, shape);
    if (platform::files->file_missing(dat.c_str())) {
        if (shape.index_count == 0 || platform::files->file_missing(idx.c_str())) return;
        // Nothing to rebuild it from: the sysop restores the data file or
        // removes the index.
        out.present = true;
        out.notes.push_back("index file without its data file; left as it is");
        check_set(dir, shape, out.after);
        return;
    }
    out.present = true;
    // Which records the old indexes lead to, for the choice between two
    // records that claim one unique key.
    set_report before;
    if (&shape == &door_sets[zintra_set]) check_set(dir, shape, before);
    const bool is_lock = &shape == &door_sets[lock_set];
    const int16_t s = is_lock ? 0 : 1;
    int16_t mode = 0;
    int32_t guard = -1;   // the old index file, held exclusively until it is replaced
    auto finish = [&]() {
        end_session();
        if (guard >= 0) (void)platform::files->close(guard);
        guard = -1;
    };
    if (std::vector<std::string> odd; odd_files(dir, shape, odd)) {
        for (const std::string& p : odd) out.notes.push_back(p + "; not repaired");
        check_set(dir, shape, out.after);
        return;
    }
    // A program under the DOS emulator shares the files without any sign
    // an open here could see: only the system's table of open files shows
    // it. A repair beside it would replace files it goes on writing into.
    std::vector<std::string> files = {dat};
    if (shape.index_count > 0 && !platform::files->file_missing(idx.c_str())) files.push_back(idx);
    if (const std::vector<platform::file_holder> holders = platform::file_holders(files);
        !holders.empty()) {
        std::string t = "in use by";
        for (size_t i = 0; i < holders.size(); ++i)
            t += std::string(i == 0 ? " " : ", ") + "PID " + str(holders[i].pid) + " (" +
                 holders[i].program + ")";
        out.refused = true;
        out.notes.push_back(t + "; not repaired: stop the BBS's nodes and the door first");
        return;
    }
    // A data file shorter than its header holds no record: what a creation
    // killed half way leaves. The set is made afresh.
    if (const int64_t size = file_size(dat);
        size >= 0 && size < isam::data_header_region(uint16_t(shape.record_length)))
        return make_afresh(dir, shape, dat, idx, size, out);
    // The data file's header as it was: put back when the repair changes
    // nothing in that file (its opening here records its own mode there).
    const std::vector<uint8_t> head = file_head(dat);
    // An open refused by another process's hold is "in use"; any other
    // failure is named with the system's reason.
    auto not_opened = [&](const std::string& path, int16_t rc, const std::string& what) {
        const std::string why = rc == isam::err::open_failed
                                    ? open_refusal(path, platform::file_access::read_write)
                                    : "";
        finish();
        if (rc == isam::err::open_failed && why.empty()) {
            out.refused = true;
            out.notes.push_back(what + " in use by another process; not repaired");
            return;
        }
        out.notes.push_back((why.empty() ? what + " refused at opening (error " + str(rc) + ")" : why) +
                            "; not repaired");
        check_set(dir, shape, out.after);
    };
    if (int16_t rc = begin_session(dir, shape, node_sectors_of(idx), true, mode))
        return not_opened(data_path(dir, door_sets[lock_set]), rc, "the lock file");
    if (int16_t rc = isam::open_file(s, dat.c_str(), mode)) return not_opened(dat, rc, "the data file");
    if (shape.index_count > 0 && !platform::files->file_missing(idx.c_str())) {
        guard = platform::files->open(idx.c_str(), platform::file_access::read_write,
                                      platform::file_share::deny_all);
        if (guard < 0) return not_opened(idx, isam::err::open_failed, "the index file");
    }
    set_report scratch;
    data_scan scan;
    scan_data_file(s, shape, scratch, scan);
    if (!scan.scanned) {
        for (const std::string& p : scratch.structural) out.notes.push_back(p);
        out.notes.push_back("the data file cannot be read as a whole; not repaired");
        finish();
        check_set(dir, shape, out.after);
        return;
    }
    if (&shape == &door_sets[zintra_set]) resolve_zintra_duplicates(s, before, scan, out);
    if (scan.tail > 0) {
        if (int16_t rc = take_in_tail(s, scan, out)) {
            out.notes.push_back("data file: taking in its tail failed (error " + str(rc) + ")");
            finish();
            check_set(dir, shape, out.after);
            return;
        }
        out.data_fixed = true;
    }
    if (!scan.chain_sound || scan.orphans > 0 || !scan.beyond.empty() ||
        scratch.header_count != int32_t(scan.records.size()) || int32_t(scan.records.size()) != scratch.records) {
        if (int16_t rc = rebuild_chain(s, scan, out)) {
            out.notes.push_back("data file: writing the chain failed (error " + str(rc) + ")");
            finish();
            check_set(dir, shape, out.after);
            return;
        }
        out.data_fixed = true;
    }
    if (shape.index_count > 0) {
        const std::vector<isam::file_header> old =
            raw_index_headers(idx, int16_t(shape.index_count));
        // A linked index is replaced where the link leads; the link stays.
        if (platform::files->file_missing(idx.c_str())) idx = dir + "/" + shape.name + ".IDX";
        idx = platform::link_target(idx);
        const std::string tmp = idx + ".new";
        if (!platform::files->file_missing(tmp.c_str())) (void)platform::files->remove(tmp.c_str());
        const int16_t rc = build_index(s, shape, old, tmp, scan.records, out);
        end_shown();
        if (rc != 0) {
            out.notes.push_back("building the new index file failed (error " + str(rc) +
                                "); the old one is left in place");
            end_session();
            (void)platform::files->remove(tmp.c_str());
        } else if (platform::files->rename(tmp.c_str(), idx.c_str()) != 0) {
            out.notes.push_back("the new index file could not replace the old one");
            (void)platform::files->remove(tmp.c_str());
        } else {
            out.index_rebuilt = true;
            std::string t = "index file rebuilt:";
            for (int16_t m = 0; m < shape.index_count; ++m)
                t += std::string(" ") + shape.indexes[m].index_name + " " +
                     str(out.index_keys[size_t(m)]) + " keys";
            out.notes.push_back(t);
        }
    }
    finish();
    if (!out.data_fixed) put_back_head(dat, head);
    check_set(dir, shape, out.after);
}

void repair_directory(const std::string& dir, repair_report& out, tools::progress* progress) {
    shown_progress = progress;
    out = repair_report{};
    for (const set_shape& shape : door_sets) {
        set_repair r;
        repair_set(dir, shape, r);
        if (r.present) out.sets.push_back(std::move(r));
    }
    shown_progress = nullptr;
}

bool repair_report::sound() const {
    // As with a check, a directory without sets is no success.
    if (sets.empty()) return false;
    for (const set_repair& r : sets)
        if (!r.done()) return false;
    return true;
}

std::string repair_report::text() const {
    if (sets.empty()) return "no file set of the door found\n";
    std::string t;
    for (const set_repair& r : sets) {
        // "unchanged" also covers a repair that failed before it replaced anything; the notes
        // below tell the two apart.
        t += r.name + ": " + (r.refused ? "refused" : r.data_fixed || r.index_rebuilt ? "repaired" : "unchanged") + "\n";
        for (const std::string& n : r.notes) t += "  " + n + "\n";
        // A refused set was not checked again, so there is no state afterwards to print.
        if (!r.refused) t += "  after: " + set_text(r.after);
    }
    return t;
}

}  // namespace isamcheck
