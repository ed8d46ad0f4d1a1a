// tests/door/bbs_fixture.cpp - building and reading back a BBS directory.
#include "tests/door/bbs_fixture.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "btree/search.h"
#include "btree/state.h"
#include "btree/validate.h"
#include "door/callback.h"
#include "door/config.h"
#include "door/main_flow.h"
#include "isam/engine.h"
#include "isam/keys.h"
#include "isam/records.h"
#include "pager/bytes.h"
#include "pager/frame.h"
#include "platform/files.h"
#include "platform/sim/modem.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"

namespace door_test {
namespace {

// Builds a BBS directory through the ISAM engine, runs the door against it and reads the files
// back to see what the run left. build_bbs and read_bbs each start and stop the engine themselves,
// because the engine's state is global and the door works on that same state. User records and
// look-up keys are padded by one helper, so a key made from a bbs_user matches the record made
// from it. Between runs fresh_run resets the engine, the session, the door and the simulated
// machine; damage_user_index edits a finished index file as plain bytes, so it belongs between
// building and running.
constexpr size_t name_bytes = 16;

// Fills all n bytes with blanks before copying, so "ALICE" in 16 bytes is five letters and eleven
// blanks. A longer string is cut at n, and no terminating zero is written.
void put_padded(uint8_t* at, const std::string& s, size_t n) {
    std::memset(at, ' ', n);
    std::memcpy(at, s.data(), std::min(s.size(), n));
}

// The path has no extension: the engine takes a file set by this name, while read_bbs adds .DAT or
// .IDX itself to test for presence.
std::string stem(const std::filesystem::path& dir, const char* name) {
    return (dir / name).string();
}

// The display files, each one line that names it.
constexpr const char* display_files[] = {"welcome", "INFO", "NOCALL", "NOLONG",
                                         "precal", "pstcal", "CNGRAT"};

using key_entry = std::pair<std::vector<uint8_t>, int32_t>;

// Checks the open set at data file s: the trees sound, and each index
// holding exactly the keys of the active records.
std::vector<int16_t> check_set(int16_t s, int16_t index_count, const char* set,
                               std::vector<std::string>& out) {
    btree::validate_report report;
    // The indexes of a set are numbered straight after its data file, so s + 1 is the first index
    // and s + 1 + i is index i.
    if (int16_t rc = btree::validate_index_file(int16_t(s + 1), report))
        out.push_back(std::string(set) + ": validator could not read, error " + std::to_string(rc));
    for (const std::string& p : report.problems) out.push_back(std::string(set) + ": " + p);
    for (const btree::member_summary& m : report.members)
        if (m.keys > 0 && m.levels < 1) out.push_back(std::string(set) + ": keys without levels");

    const size_t n = size_t(index_count);
    // want is filled from the records and have from the trees. Each entry pairs the key bytes with
    // the record position, so a right key that points at the wrong record still counts as a
    // mismatch.
    std::vector<std::vector<key_entry>> want(n), have(n);
    std::vector<uint8_t> rec(isam::engine.files[s].header.record_length);
    for (int16_t rc = isam::first_record(s, rec.data()); rc == 0;
         rc = isam::next_record(s, rec.data())) {
        // The position is taken right after the read that set it; it is both an input to build_key
        // and half of the expected entry.
        int32_t p = isam::record_layer.data[s].current_position;
        for (int16_t i = 0; i < index_count; ++i) {
            uint8_t key[64];
            int16_t len = isam::build_key(int16_t(s + 1 + i), rec.data(), key, p).value;
            // A length of zero or less means that this record gives no key for the index, so none
            // is expected there.
            if (len > 0) want[size_t(i)].emplace_back(std::vector<uint8_t>(key, key + len), p);
        }
    }
    for (int16_t i = 0; i < index_count; ++i) {
        const int16_t index = int16_t(s + 1 + i);
        const int16_t kl = isam::engine.files[index].header.key_length;
        uint8_t key[64];
        // Position 0 ends the walk, as it stands for no record.
        for (int32_t p = btree::first_key(index, key).position; p != 0;
             p = btree::next_key(index, key).position)
            have[size_t(i)].emplace_back(std::vector<uint8_t>(key, key + kl), p);
        // Records come in file order and keys in tree order, so both lists are sorted before
        // comparing. Equal entries stay in the lists, so a key held twice by the tree but given
        // once by the records is reported.
        std::sort(want[size_t(i)].begin(), want[size_t(i)].end());
        std::sort(have[size_t(i)].begin(), have[size_t(i)].end());
        if (want[size_t(i)] != have[size_t(i)])
            out.push_back(std::string(set) + ": index " + std::to_string(i) + " holds " +
                          std::to_string(have[size_t(i)].size()) + " keys, its records give " +
                          std::to_string(want[size_t(i)].size()));
    }
    std::vector<int16_t> levels;
    for (const btree::member_summary& m : report.members) levels.push_back(m.levels);
    return levels;
}

// Can be called in any state: the engine is stopped only if it is initialised, and both layers are
// reset either way, so the next init_isam starts from nothing even after a run that ended by an
// exit.
void stop_engine() {
    if (isam::engine.initialised) (void)isam::stop_isam();
    isam::reset_engine();
    btree::reset_tree();
}

}  // namespace

door::user_record user_record_of(const bbs_user& u) {
    door::user_record r{};
    // Bytes the door never looks at: a pattern that must survive.
    for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t('a' + i % 26);
    // The fields go in after the pattern and overwrite only their own bytes. A test can then tell
    // whether the door disturbed the rest of the record.
    put_padded(r.data() + door::user_field::first.offset, u.first, name_bytes);
    put_padded(r.data() + door::user_field::surname.offset, u.surname, name_bytes);
    door::put_field(r, door::user_field::home_phone, u.home_phone, door::user_phone_chars);
    door::put_field(r, door::user_field::business_phone, u.business_phone,
                    door::user_phone_chars);
    door::set_level(r, u.level);
    return r;
}

// Bytes 0 to 15 hold the surname and 16 to 31 the first name: JOHN SMITH gives "SMITH" and eleven
// blanks, then "JOHN" and twelve blanks.
std::array<uint8_t, 32> user_key_of(const bbs_user& u) {
    std::array<uint8_t, 32> k{};
    put_padded(k.data(), u.surname, name_bytes);
    put_padded(k.data() + name_bytes, u.first, name_bytes);
    return k;
}

std::string describe(const std::vector<verify_entry>& v) {
    std::string out;
    for (const verify_entry& e : v)
        out += "{" + e.name + ", " + e.phone + ", " + std::to_string(e.verified) + "} ";
    return out;
}

// The lead byte case needs an index made with leading compression, because only then does an entry
// carry a lead byte to damage.
std::vector<root_damage_case> root_damage_cases() {
    return {
        {"key count", root_damage::key_count, 0},
        {"lead byte", root_damage::lead_byte, isam::leading_compression},
        {"key type", root_damage::key_type, 0},
    };
}

laid_damage damage_user_index(const std::filesystem::path& idx, root_damage kind) {
    std::string bytes = read_file(idx);
    auto* image = reinterpret_cast<uint8_t*>(bytes.data());
    // Header m of the file at 64 m: its root at 40, its key type at 17,
    // and the host's member count at 60. A node's key count is at 8 and
    // its entries from 14, the first with its 4-byte pointer, then (in a
    // compressed index) its lead byte.
    auto root_of = [&](int16_t m) { return isam::get_i32(image + 64 * m + 40); };
    laid_damage laid{0, root_of(0)};
    // Returns check 0 and node 0 and leaves the file as it was when there is no room for two
    // headers or the root lies outside the file.
    if (bytes.size() < 64 * 2 || laid.node <= 0 || size_t(laid.node) + 32 > bytes.size()) return {};
    switch (kind) {
    case root_damage::key_count: {
        const int16_t members = isam::get_i16(image + 60);
        // The loop includes header 0, so members + 1 roots are changed. A count of 127 cannot fit
        // a node of four sectors: the 4-byte pointers alone take 508 bytes, and from offset 14
        // that ends at 522, beyond 512.
        for (int16_t m = 0; m <= members; ++m) image[root_of(m) + 8] = 0x7F;
        laid.check = isam::fatal::entry_out_of_range;
        break;
    }
    case root_damage::lead_byte:
        // Byte 18 of the root: 14 for the start of the entries plus 4 for the pointer. 0x7F claims
        // 127 leading bytes, while the whole key has 32.
        image[laid.node + 14 + 4] = 0x7F;
        laid.check = isam::fatal::compression_overflow;
        break;
    case root_damage::key_type:
        // This changes header 0, which is user_index's, and leaves the nodes alone.
        image[17] = 0x20;
        laid.check = isam::fatal::unknown_key_type;
        break;
    }
    write_file(idx, bytes);
    return laid;
}

// The first name changes with each user and the surname after every 18, so i = 19 is BOB BAKER.
// The 18 first names and 20 surnames give 360 pairs; from there the number is appended, and i =
// 360 becomes ALICE ADAMS360.
std::vector<bbs_user> sample_users(int count) {
    static const char* firsts[] = {"ALICE", "BOB",   "CAROL", "DAVE",  "ERIN",  "FRANK",
                                   "GRACE", "HEIDI", "IVAN",  "JUDY",  "KARL",  "LINDA",
                                   "MIKE",  "NINA",  "OSCAR", "PEGGY", "QUINN", "ROSE"};
    static const char* surnames[] = {"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS", "FOSTER",
                                     "GREEN", "HAYES", "IRWIN", "JONES", "KELLY", "LEWIS",
                                     "MOORE", "NOLAN", "OWENS", "PRICE", "REED",  "STONE",
                                     "TAYLOR", "WHITE"};
    std::vector<bbs_user> out;
    for (int i = 0; i < count; ++i) {
        bbs_user u;
        u.first = firsts[size_t(i) % std::size(firsts)];
        u.surname = std::string(surnames[size_t(i / int(std::size(firsts))) % std::size(surnames)]);
        if (i >= int(std::size(firsts) * std::size(surnames))) u.surname += std::to_string(i);
        // Steps of 7 modulo 91 give 13 levels, 5, 12, 19 and so on to 89, and i = 13 is back at 5.
        // Many users therefore share a level, which fills level_index with entries of equal level.
        u.level = int16_t(5 + (i * 7) % 91);
        char phone[32];
        // For i = 299 this gives (212)399-0299; the business number differs only in its area code.
        std::snprintf(phone, sizeof phone, "(212)%03d-%04d", 100 + i % 900, i % 10000);
        u.home_phone = phone;
        std::snprintf(phone, sizeof phone, "(718)%03d-%04d", 100 + i % 900, i % 10000);
        u.business_phone = phone;
        out.push_back(u);
    }
    return out;
}

void bbs_fixture::SetUp() {
    door_fixture::SetUp();
    fresh_run();
}

void bbs_fixture::TearDown() {
    // The engine is stopped before the base class takes its own set-up down.
    stop_engine();
    door_fixture::TearDown();
}

void bbs_fixture::fresh_run(bool keep_files) {
    // The engine and the port are closed before reinstall and the resets, while the state that
    // says they are open still exists.
    stop_engine();
    if (session::com.port_open) session::com_close();
    reinstall();
    sim::install_modem();
    door::reset();
    session::reset();
    if (keep_files) return;
    // Removes what is in the directory, subdirectories included, but keeps the directory itself.
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e);
}

// The ASSERT checks return from this function only, so a test that calls it goes on after a
// failure unless it looks for one.
void bbs_fixture::build_bbs(const bbs_layout& L) {
    write_file(dir / "DOOR.SYS", door_sys(L.caller));
    write_file(dir / "ZINTRA.CNF", zintra_cnf("Test BBS", L.settings.c_str()));
    std::string trux(session::truxdos_size, 'T');
    // Without truxdos_user the file names the caller; a test sets it to have TRUXDOS.DAT point at
    // another user, or at one that USERS does not hold.
    std::array<uint8_t, 32> key = user_key_of(L.truxdos_user ? *L.truxdos_user : L.caller_user);
    std::memcpy(trux.data() + session::truxdos_user_key_offset, key.data(), key.size());
    write_file(dir / "TRUXDOS.DAT", trux);
    if (L.nocall_list) write_file(dir / "NOCALL.DAT", L.nocall_list);
    if (L.local_list) write_file(dir / "LOCAL.DAT", L.local_list);
    if (L.zone_list) write_file(dir / "ZONE.DAT", L.zone_list);
    for (const char* name : display_files)
        write_file(dir / name, std::string("The ") + name + " screen.\r\n");

    stop_engine();
    ASSERT_EQ(isam::init_isam(6, 7, L.node_sectors), 0);
    if (L.dummylok) {
        // s has to outlive the calls below, since the definition keeps only a pointer to its
        // characters.
        std::string s = stem(dir, "DUMMYLOK");
        isam::isam_file_def d = door::dummylok_definition();
        d.file_name = s.c_str();
        ASSERT_EQ(isam::create_file_set(d), 0);
        ASSERT_EQ(isam::close_file_set(d), 0);
    }
    if (L.users) {
        std::string s = stem(dir, "USERS");
        isam::isam_file_def d = door::users_definition();
        d.file_name = s.c_str();
        // The index definitions are copied so that the key type can be changed for this layout
        // without touching the door's own table.
        std::array<isam::isam_index_def, 2> indexes{door::users_indexes[0], door::users_indexes[1]};
        indexes[0].key_type = L.user_index_key_type;
        d.index_defs = indexes.data();
        ASSERT_EQ(isam::create_file_set(d), 0);
        door::user_record r = user_record_of(L.caller_user);
        ASSERT_EQ(isam::add_record(d.file_number_out, r.data()), 0);
        for (const bbs_user& u : sample_users(L.sample_users)) {
            r = user_record_of(u);
            ASSERT_EQ(isam::add_record(d.file_number_out, r.data()), 0) << u.first << u.surname;
        }
        ASSERT_EQ(isam::close_file_set(d), 0);
    }
    if (L.zintra) {
        std::string s = stem(dir, "ZINTRA");
        isam::isam_file_def d = door::zintra_definition();
        d.file_name = s.c_str();
        ASSERT_EQ(isam::create_file_set(d), 0);
        for (const verify_entry& e : L.zintra_records) {
            door::verify_record r{};
            door::put_field(r, door::verify_field::useridx, e.name);
            door::put_field(r, door::verify_field::phone, e.phone);
            r[door::verify_field::verified.offset] = e.verified;
            ASSERT_EQ(isam::add_record(d.file_number_out, r.data()), 0) << e.name;
        }
        ASSERT_EQ(isam::close_file_set(d), 0);
    }
    // The door initialises the engine itself, so none may be left running here.
    stop_engine();
}

int32_t bbs_fixture::run_door() {
    // The arguments are arrays because argv needs writable characters; the null after them ends
    // the list as it does for main.
    char prog[] = "zintra", cnf[] = "ZINTRA.CNF";
    char* argv[] = {prog, cnf, nullptr};
    try {
        // The simulated platform turns the door's exit into an exception that carries the status.
        // A plain return is therefore a failure, reported with -1.
        door::run(2, argv);
    } catch (const sim::exit_called& e) {
        return e.status;
    }
    ADD_FAILURE() << "the run returned";
    return -1;
}

// Problems are collected rather than asserted: a set that does not open is noted and the other
// sets are still read. Only a failed init_isam ends the reading early.
bbs_contents bbs_fixture::read_bbs(const bbs_user& caller) {
    bbs_contents c;
    stop_engine();
    if (isam::init_isam(6, 7, 4)) {
        c.problems.push_back("init_isam failed");
        return c;
    }
    constexpr int16_t shared = isam::mode_shared | isam::mode_permanent;
    const std::filesystem::path at = bbs_dir.empty() ? dir : bbs_dir;
    std::string lock = stem(at, "DUMMYLOK"), users = stem(at, "USERS"), zintra = stem(at, "ZINTRA");
    // The engine finds each file in any case; so do these tests of presence.
    auto present = [](const std::string& p) { return std::filesystem::exists(platform::dos_path("", p)); };
    isam::isam_file_def lock_def = door::dummylok_definition();
    lock_def.file_name = lock.c_str();
    if (present(lock + ".DAT") && isam::open_file_set(lock_def))
        c.problems.push_back("DUMMYLOK does not open");

    isam::isam_file_def users_def = door::users_definition();
    users_def.file_name = users.c_str();
    users_def.data_mode = users_def.index_mode = shared;
    if (present(users + ".DAT")) {
        if (isam::open_file_set(users_def)) {
            c.problems.push_back("USERS does not open, error " + std::to_string(isam::isam_error));
        } else {
            const int16_t s = users_def.file_number_out;
            c.users_levels = check_set(s, 2, "USERS", c.problems);
            c.user_count = isam::count_records(s).value;
            std::array<uint8_t, 32> key = user_key_of(caller);
            if (isam::find_record(int16_t(s + 1), key.data(), c.caller_record.data()) == 0) {
                c.caller_found = true;
                // Read straight after the look-up; the position identifies the caller's entries in
                // level_index below.
                c.caller_position = isam::record_layer.data[s].current_position;
                uint8_t k[64];
                const int16_t level_index = int16_t(s + 2);
                const int16_t len =
                    isam::build_key(level_index, c.caller_record.data(), k, c.caller_position).value;
                c.expected_level_key.assign(k, k + len);
                const int16_t kl = isam::engine.files[level_index].header.key_length;
                // Walks the whole index and picks entries by record position instead of looking up
                // the expected key. If a level change left the old key behind, both keys turn up
                // in caller_level_keys.
                for (int32_t p = btree::first_key(level_index, k).position; p != 0;
                     p = btree::next_key(level_index, k).position)
                    if (p == c.caller_position) c.caller_level_keys.emplace_back(k, k + kl);
            }
        }
    }

    isam::isam_file_def zintra_def = door::zintra_definition();
    zintra_def.file_name = zintra.c_str();
    zintra_def.data_mode = zintra_def.index_mode = shared;
    c.zintra_exists =
        present(zintra + ".DAT") && present(zintra + ".IDX");
    if (c.zintra_exists) {
        if (isam::open_file_set(zintra_def)) {
            c.problems.push_back("ZINTRA does not open, error " + std::to_string(isam::isam_error));
        } else {
            const int16_t s = zintra_def.file_number_out;
            (void)check_set(s, 2, "ZINTRA", c.problems);
            door::verify_record r{};
            // Reading through index s + 1 rather than data file s returns the records in key
            // order.
            for (int16_t rc = isam::first_record(int16_t(s + 1), r.data()); rc == 0;
                 rc = isam::next_record(int16_t(s + 1), r.data()))
                c.zintra.push_back({std::string(door::get_field(r, door::verify_field::useridx)),
                                    std::string(door::get_field(r, door::verify_field::phone)),
                                    r[door::verify_field::verified.offset]});
        }
    }
    stop_engine();
    return c;
}

std::string bbs_fixture::log_entries() {
    std::string log = read_file(platform::dos_path((bbs_dir.empty() ? dir : bbs_dir).string(), "CALLER1")), out;
    auto field = [&](size_t at) { return log.substr(at, log.find('\0', at) - at); };
    // Records have 73 bytes, with the kind at 17, the number at 22 and the text at 39; an
    // incomplete record at the end is not read. Event 700 followed by error 213 from check_ld
    // gives "700 213:check_ld".
    for (size_t at = 0; at + 73 <= log.size(); at += 73) {
        if (!out.empty()) out += ' ';
        out += field(at + 22);
        if (log.compare(at + 17, 2, "ER") == 0) out += ":" + field(at + 39);
    }
    return out;
}

}  // namespace door_test
