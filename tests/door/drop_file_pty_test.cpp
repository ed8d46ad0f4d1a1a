// tests/door/drop_file_pty_test.cpp - the real zintra executable in a
// pseudo-terminal, started on odd drop files: bare CR line ends, security
// levels beyond 16 bits, and files that name no caller or no BBS directory.
// Each run ends by itself; the rows run side by side, as the refusals at the
// gate wait a few seconds each.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/door/door_fixture.h"
#include "tests/door/pty_run.h"

namespace {

using door_test::pty_run;
using door_test::start_zintra;

namespace fs = std::filesystem;
using door_test::plain;

constexpr const char* too_high = " Your security level is too high to require access to this door!";
constexpr const char* no_name = "DOOR.SYS Has No Caller Name (Line 10)";
constexpr const char* no_dir = "DOOR.SYS Has No Main Directory (Line 33)";

// DOOR.SYS for a caller at a level, its lines ended by the line ends of
// eols in turn, only the first `lines` lines kept.
std::string drop_file(int level, std::vector<const char*> eols = {"\r\n"}, size_t lines = 52) {
    door_test::caller_setup caller;
    caller.level = level;
    const std::string dos = door_test::door_sys(caller);
    std::string out;
    size_t at = 0;
    for (size_t n = 0; n < lines && at < dos.size(); ++n) {
        size_t end = dos.find("\r\n", at);
        out += dos.substr(at, end - at) + eols[n % eols.size()];
        at = end + 2;
    }
    return out;
}

struct odd_case {
    const char* what;
    std::string door_sys;
    const char* highest = "50";
    int status = 0;
    std::vector<const char*> seen{};
    std::vector<const char*> not_seen{};
    const char* log = "";        // caller-log entries of node 1; "" also means no caller log at all
};

std::vector<odd_case> odd_cases() {
    std::string garbage;
    for (int i = 0; i < 3000; ++i) garbage += char(0x21 + (i * 37) % 0x5e);   // no blanks, no line ends
    return {
        {"bare CR line ends", drop_file(51, {"\r"}), "50", 0, {too_high, "JOHN Q SMITH"}, {}, "700"},
        {"CR, LF and CR LF mixed", drop_file(51, {"\r", "\n", "\r\n"}), "50", 0,
         {too_high, "JOHN Q SMITH"}, {}, "700"},
        {"level 99999 above highest 10", drop_file(99999), "10", 0, {too_high, "Level = 32767"},
         {"-31073"}, "700"},
        {"level 65546 above highest 10", drop_file(65546), "10", 0, {too_high, "Level = 32767"},
         {}, "700"},
        {"empty", "", "50", 1, {no_name, no_dir}, {"Your Time Has Expired!"}},
        {"garbage without line ends", garbage, "50", 1, {no_name, no_dir},
         {"Your Time Has Expired!"}},
        {"ends after line 31", drop_file(10, {"\r\n"}, 31), "50", 1, {no_dir}, {no_name}},
    };
}

class drop_file_pty : public door_test::door_fixture {
protected:
    void TearDown() override {
        for (pty_run& r : runs) {
            if (r.pid > 0 && waitpid(r.pid, nullptr, WNOHANG) == 0) {
                kill(r.pid, SIGKILL);
                waitpid(r.pid, nullptr, 0);
            }
            if (r.master >= 0) close(r.master);
        }
        door_fixture::TearDown();
    }
    std::vector<pty_run> runs;
};

// Reads everything the door writes until it closes the terminal (at most 30
// seconds), then collects its exit status.
void finish(pty_run& r) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{r.master, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(r.master, buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, size_t(n));
    }
    waitpid(r.pid, &r.status, 0);
}

std::string caller_log_entries(const fs::path& dir) {
    std::string log = door_test::read_file(dir / "CALLER1"), out;
    for (size_t at = 0; at + 73 <= log.size(); at += 73)
        out += (out.empty() ? "" : " ") + log.substr(at + 22, log.find('\0', at + 22) - at - 22);
    return out;
}

TEST_F(drop_file_pty, odd_drop_files) {
    const std::vector<odd_case> cases = odd_cases();
    std::vector<fs::path> dirs;
    for (const odd_case& c : cases) {
        fs::path d = dir / std::to_string(dirs.size());
        fs::create_directories(d);
        door_test::write_file(d / "DOOR.SYS", c.door_sys);
        const std::string settings = std::string("813 ") + c.highest + " 40 10 20 ATDT 1 5 1 3 0";
        door_test::write_file(d / "ZINTRA.CNF", door_test::zintra_cnf("Test BBS", settings.c_str()));
        dirs.push_back(d);
        runs.push_back(start_zintra(d));
        ASSERT_GT(runs.back().pid, 0);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const odd_case& c = cases[i];
        SCOPED_TRACE(c.what);
        pty_run& r = runs[i];
        finish(r);
        const std::string out = plain(r.output);
        for (const char* text : c.seen) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        for (const char* text : c.not_seen) EXPECT_EQ(out.find(text), std::string::npos) << text;
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), c.status);
        EXPECT_EQ(caller_log_entries(dirs[i]), c.log);
        // The drop directory is also the door's own: a refused start writes
        // no caller log there, nor anywhere else.
        if (*c.log != '\0') continue;
        for (const auto& e : fs::directory_iterator(dirs[i]))
            EXPECT_NE(e.path().filename().string().rfind("CALLER", 0), 0u) << e.path();
    }
}

}  // namespace
