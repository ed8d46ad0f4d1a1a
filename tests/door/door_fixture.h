// tests/door/door_fixture.h - what the door's tests share: simulated
// hardware, a fresh door and session, and a scratch directory of the
// test's own as the BBS directory.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace door_test {

// A fresh directory under the build's scratch area, named for the running
// test and emptied first.
std::filesystem::path scratch_dir();

// The file's bytes, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// What a terminal was sent, without its escape sequences (the screen code
// may place a cursor or colour change anywhere inside a word).
std::string plain(const std::string& out);
void write_file(const std::filesystem::path& p, std::string_view bytes);

// The real zintra run to its end in dir with args, standard input from
// /dev/null (so that it never finds a terminal of its own), in an
// environment without the door's ZINTRA_ variables but for those in env
// ("NAME=value"): what it wrote to standard output and standard error
// together, and its exit status (-1 when it did not exit normally).
struct zintra_run {
    std::string output;
    int status = -1;
};
zintra_run run_zintra(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});

// Milliseconds of a monotonic clock.
int64_t now_ms();

// A 52-line DOOR.SYS for a caller: port as line 1 names it ("COM0:" local),
// the security level, name, both phones and the password; the BBS main
// directory is "." and the node 1.
struct caller_setup {
    const char* port = "COM0:";
    int level = 10;
    const char* name = "JOHN Q SMITH";
    const char* home_phone = "(813)555-1212";
    const char* business_phone = "(813)555-3434";
    const char* password = "SECRET";
    bool ansi = true;
};
std::string door_sys(const caller_setup& c);

// A ZINTRA.CNF: drop directory ".", the BBS name, and the eleven settings
// as one text ("813 50 40 10 20 ATDT 1 5 0 3 0" and the like).
std::string zintra_cnf(const char* bbs_name, const char* settings);

// Simulated machine, every state of the door and the session reset, and a
// scratch directory that is also the current directory and the BBS main
// directory (door_info.main_dir is ".").
class door_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh simulated machine in the middle of a test; the scratch
    // directory stays the current directory.
    void reinstall();
    // A caller on line through the simulated modem: remote mode, the port
    // open, the door's carrier hook installed.
    void go_remote();
    // The numbers of the caller-log records of node 0, space-separated.
    std::string logged();
    std::filesystem::path dir;
    std::filesystem::path saved_cwd;
};

}  // namespace door_test
