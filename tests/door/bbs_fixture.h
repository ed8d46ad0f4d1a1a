// tests/door/bbs_fixture.h - a BBS directory for whole runs of the door:
// DUMMYLOK.DAT, a USERS file set of a few hundred sample users written by
// the engine (so that both indexes have several levels), optionally a
// ZINTRA file set with records, DOOR.SYS, TRUXDOS.DAT naming the caller's
// user record, ZINTRA.CNF, the number lists and small display files; and a
// reader that opens the files again afterwards, checks every index with
// the tree validator and against the records, and returns what they hold.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "door/records.h"
#include "tests/door/door_fixture.h"

namespace door_test {

// A user of the BBS's USERS file set. Names are kept space-padded to 16
// bytes, as the BBS keeps them.
struct bbs_user {
    std::string first{};
    std::string surname{};
    int16_t level = 10;
    std::string home_phone{};
    std::string business_phone{};
};

// The record and the user_index key (surname, then first name) of a user.
door::user_record user_record_of(const bbs_user& u);
std::array<uint8_t, 32> user_key_of(const bbs_user& u);

// A verify_record as the door stores it.
struct verify_entry {
    std::string name;
    std::string phone;
    uint8_t verified = 0;
    bool operator==(const verify_entry&) const = default;
};
std::string describe(const std::vector<verify_entry>& v);

// What the BBS directory holds before a run.
struct bbs_layout {
    caller_setup caller;                  // DOOR.SYS
    bbs_user caller_user{"JOHN", "SMITH", 10, "(813)555-1212", "(813)555-3434"};
    // The configuration's eleven settings.
    std::string settings = "813 50 40 15 20 ATDT 1 5 0 3 0";
    int sample_users = 300;
    bool dummylok = true;
    bool users = true;
    bool zintra = false;                  // ZINTRA files exist (with the records below)
    // Index nodes of USERS and ZINTRA, in 128-byte sectors: the BBS makes
    // the sets with the node size it chooses (the door's engine has 4).
    int16_t node_sectors = 4;
    // The key type user_index is made with: the BBS chooses it (the door's
    // definition has 0, uncompressed keys; 4 compresses their leading bytes).
    int16_t user_index_key_type = 0;
    std::vector<verify_entry> zintra_records;
    // TRUXDOS.DAT's user key names this user (default: the caller).
    const bbs_user* truxdos_user = nullptr;
    // The sysop's lists; nullptr leaves the list out (the door creates it).
    const char* nocall_list = "(813)555-0000\r\n";
    const char* local_list = "(813)555\r\n";
    const char* zone_list = "(727)\r\n";
};

// What the files hold after a run.
struct bbs_contents {
    std::vector<std::string> problems;    // validator and index/record mismatches
    bool zintra_exists = false;
    std::vector<verify_entry> zintra;     // every verify_record, in user_idx order
    int32_t user_count = 0;               // active USERS records
    std::vector<int16_t> users_levels;    // tree levels of user_index, level_index
    bool caller_found = false;
    door::user_record caller_record{};
    int32_t caller_position = 0;
    // The caller's entries in level_index, and the one its record gives.
    std::vector<std::vector<uint8_t>> caller_level_keys;
    std::vector<uint8_t> expected_level_key;
};

// Sample users with distinct names, levels 5 to 95 and distinct numbers.
std::vector<bbs_user> sample_users(int count);

// Damage laid into USERS.IDX that the engine meets as it reads the root of
// user_index, the first node of every look-up by name.
enum class root_damage : uint8_t {
    key_count,  // each index's root claims more entries than its bytes hold
    lead_byte,  // the first entry's lead byte beyond the key (user_index compressed)
    key_type,   // user_index's header names a key type no comparison knows
};
struct laid_damage {
    int16_t check = 0;  // the check the read fails: the fatal stop's number
    int32_t node = 0;   // the root of user_index
};
laid_damage damage_user_index(const std::filesystem::path& idx, root_damage kind);
// Each kind of damage, with the key type user_index is made with for it.
struct root_damage_case {
    const char* what;
    root_damage kind;
    int16_t user_index_key_type;
};
std::vector<root_damage_case> root_damage_cases();

// A door run against a BBS directory built with the engine.
class bbs_fixture : public door_fixture {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes the whole directory (the engine's files under whatever
    // platform is installed). The caller's record is the first of USERS.
    void build_bbs(const bbs_layout& layout);
    // Runs the door to its end with ZINTRA.CNF; the exit status.
    int32_t run_door();
    // Opens the files with the engine, checks them and reads them.
    bbs_contents read_bbs(const bbs_user& caller);
    // The caller-log records of node 1 in order: the number for a door
    // event, "number:text" for an error record.
    std::string log_entries();
    // Stops an engine a run left initialised and gives the door's state and
    // the simulated machine a fresh start, between two runs of one test;
    // the directory is emptied unless keep_files.
    void fresh_run(bool keep_files = false);
    // Where read_bbs and log_entries find the BBS's files: dir when empty.
    std::filesystem::path bbs_dir;
};

}  // namespace door_test
