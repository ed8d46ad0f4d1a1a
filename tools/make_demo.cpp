// tools/make_demo.cpp - make-demo DIR: writes a small demo BBS into the
// existing directory DIR, for a whole verification run of the door at the
// local console:
//   DUMMYLOK.DAT           the BBS's lock file
//   USERS.DAT, USERS.IDX   the BBS's user file set with sample callers,
//                          written through the storage engine
//   DOOR.SYS               the drop file for one of them, JOHN Q SMITH, at
//                          the local console (port COM0:), password SECRET
//   TRUXDOS.DAT            naming his user record
//   ZINTRA.CNF             the door's configuration (area code 813)
//   NOCALL.DAT, LOCAL.DAT, ZONE.DAT   the sysop's lists (813 is local)
//   welcome, INFO, precal, pstcal, CNGRAT, NOCALL, NOLONG   display files
// Files of an earlier demo are replaced; ZINTRA.DAT and ZINTRA.IDX and the
// caller log are removed, so that every run starts as a first verification.
// Run the door inside DIR with "zintra ZINTRA.CNF".
//
// Exit status 0; 1 with a message when something cannot be written; 2
// for a wrong command line.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "door/records.h"
#include "isam/engine.h"
#include "isam/records.h"
#include "pager/frame.h"
#include "platform/platform.h"

namespace {

// The demo caller and the other callers of the board.
struct demo_user {
    const char* first;
    const char* surname;
    int16_t level;
    const char* home_phone;
    const char* business_phone;
};

constexpr demo_user caller = {"JOHN", "SMITH", 10, "(813)555-1212", "(813)555-3434"};

constexpr const char* other_firsts[] = {"ALICE", "BOB",  "CAROL", "DAVE",  "ERIN",
                                        "FRANK", "GRACE", "HEIDI", "IVAN", "JUDY"};
constexpr const char* other_surnames[] = {"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS",
                                          "FOSTER", "GREEN", "HAYES"};

std::string dir;

void fail(const std::string& what) {
    platform::process->write_stdout("make-demo: " + what + "\n");
    platform::process->exit(1);
}

std::string path_of(std::string_view name) { return platform::dos_path(dir, name); }

void write_file(std::string_view name, std::string_view text) {
    const std::string p = path_of(name);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    int32_t h = platform::files->create(p.c_str(), platform::file_share::compat);
    if (h < 0) fail("cannot create " + p);
    int32_t n = platform::files->write_at(h, 0, bytes.data(), int32_t(bytes.size()));
    (void)platform::files->close(h);
    if (n != int32_t(bytes.size())) fail("cannot write " + p);
}

void remove_file(std::string_view name) {
    const std::string p = path_of(name);
    if (!platform::files->file_missing(p.c_str())) (void)platform::files->remove(p.c_str());
}

// DOS text: every line ends in CR LF.
std::string dos_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

void put_padded(uint8_t* at, std::string_view s, size_t n) {
    std::memset(at, ' ', n);
    std::memcpy(at, s.data(), s.size() < n ? s.size() : n);
}

door::user_record make_user_record(const demo_user& u) {
    door::user_record r{};
    put_padded(r.data() + door::user_field::first.offset, u.first, door::user_field::first.size);
    put_padded(r.data() + door::user_field::surname.offset, u.surname,
               door::user_field::surname.size);
    door::put_field(r, door::user_field::home_phone, u.home_phone, door::user_phone_chars);
    door::put_field(r, door::user_field::business_phone, u.business_phone,
                    door::user_phone_chars);
    door::set_level(r, u.level);
    return r;
}

void engine_check(int16_t rc, const char* what) {
    if (rc) fail(std::string(what) + " failed, error " + std::to_string(rc));
}

// DUMMYLOK and USERS, created by the engine as the BBS would.
void write_file_sets() {
    remove_file("DUMMYLOK.DAT");
    remove_file("USERS.DAT");
    remove_file("USERS.IDX");
    remove_file("ZINTRA.DAT");
    remove_file("ZINTRA.IDX");
    engine_check(isam::init_isam(6, 7, 4), "init_isam");

    std::string lock_stem = path_of("DUMMYLOK");
    isam::isam_file_def lock = door::dummylok_definition();
    lock.file_name = lock_stem.c_str();
    engine_check(isam::create_file_set(lock), "creating DUMMYLOK");
    engine_check(isam::close_file_set(lock), "closing DUMMYLOK");

    std::string users_stem = path_of("USERS");
    isam::isam_file_def users = door::users_definition();
    users.file_name = users_stem.c_str();
    engine_check(isam::create_file_set(users), "creating USERS");
    door::user_record r = make_user_record(caller);
    engine_check(isam::add_record(users.file_number_out, r.data()), "adding the caller");
    int n = 0;
    for (const char* surname : other_surnames) {
        for (const char* first : other_firsts) {
            char home[16], business[16];
            const unsigned line = 1000u + unsigned(n) % 9000u;  // four digits
            std::snprintf(home, sizeof home, "(212)555-%04u", line);
            std::snprintf(business, sizeof business, "(718)555-%04u", line);
            demo_user u{first, surname, int16_t(5 + (n * 7) % 46), home, business};
            r = make_user_record(u);
            engine_check(isam::add_record(users.file_number_out, r.data()), "adding a user");
            ++n;
        }
    }
    engine_check(isam::close_file_set(users), "closing USERS");
    engine_check(isam::stop_isam(), "stop_isam");
}

void write_session_files() {
    write_file("DOOR.SYS",
               dos_lines({"COM0:", "2400", "8", "1", "N", "Y", "Y", "N", "Y", "JOHN Q SMITH",
                          "TAMPA, FL", caller.home_phone, caller.business_phone, "SECRET", "10",
                          "12", "01/01/90", "3600", "60", "GR", "23", "N", "1", "1", "12/31/99",
                          "1", "Z", "0", "0", "0", "999", "01/01/60", ".", ".", "Demo Sysop", "",
                          "00:00", "Y", "Y", "Y", "7", "0", "01/01/90", "", "", "0", "0", "0",
                          "0", "", "0", "0"}));

    // TRUXDOS.DAT: 141 bytes; bytes 48-79 are the caller's user_index key,
    // the surname and the first name as the user record holds them.
    std::array<uint8_t, 141> trux{};
    put_padded(trux.data() + 48, caller.surname, 16);
    put_padded(trux.data() + 64, caller.first, 16);
    write_file("TRUXDOS.DAT", std::string(trux.begin(), trux.end()));

    // Drop directory, BBS name, PCBoard flag; then area code 813, highest
    // level 50, verified 40, no-call 10, auto 20, dial prefix, long distance
    // allowed, 5 s connect delay, no hang-up, 3 attempts, zone dialling off.
    write_file("ZINTRA.CNF", dos_lines({".", "Demo BBS", "0", "813", "50", "40", "10", "20",
                                        "ATDT", "1", "5", "0", "3", "0"}));
    write_file("NOCALL.DAT", dos_lines({"(813)555-0000"}));
    write_file("LOCAL.DAT", dos_lines({"(813)"}));
    write_file("ZONE.DAT", dos_lines({"(727)"}));
    remove_file("CALLER1");
}

void write_display_files() {
    const std::string cyan = "\x1b[0;1;36m", plain = "\x1b[0m";
    write_file("welcome",
               dos_lines({cyan + "  Welcome to the callback verification door of Demo BBS." + plain,
                          "", "  The door checks the phone number you gave and calls you back",
                          "  to confirm it."}));
    write_file("INFO", dos_lines({"  Please check the phone numbers we have for you.",
                                  "  Numbers in area code 813 are local calls."}));
    write_file("precal", dos_lines({"  The door calls you back now at the number you chose."}));
    write_file("pstcal", dos_lines({"  Welcome back! Please prove it is you."}));
    write_file("CNGRAT", dos_lines({cyan + "  Congratulations: you are verified." + plain}));
    write_file("NOCALL", dos_lines({"  That number cannot be called."}));
    write_file("NOLONG", dos_lines({"  That number is a long-distance call: no call is made."}));
}

}  // namespace

int main(int argc, char** argv) {
    platform::use_linux();
    if (argc != 2) {
        platform::process->write_stdout(
            "Usage: make-demo DIR\n"
            "Writes a demo BBS into the existing directory DIR; run \"zintra ZINTRA.CNF\" "
            "there.\n");
        return 2;
    }
    dir = argv[1];
    write_file_sets();
    write_session_files();
    write_display_files();
    platform::process->write_stdout("make-demo: demo BBS written to " + dir + "\n");
    return 0;
}
