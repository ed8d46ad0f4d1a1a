// tests/door/door_fixture.cpp - the shared fixture of the door's tests.
#include "tests/door/door_fixture.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "btree/state.h"
#include "door/config.h"
#include "door/main_flow.h"
#include "pager/frame.h"
#include "platform/platform.h"
#include "platform/sim/modem.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"

// Support code for the door's tests: it runs the real program as a child process, builds and reads
// its files, and resets the simulated machine around each test. SetUp clears the global state and
// moves the process into an empty scratch directory; go_remote can then switch that session from
// local to modem use; TearDown closes the port and moves back. The working directory and the
// session globals belong to the whole process, so two fixtures cannot be live at once.
extern char** environ;

namespace door_test {

zintra_run run_zintra(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
    // A variable given replaces the one of the same name inherited.
    auto given = [&](std::string_view var) {
        // The name keeps its equals sign, so a given "A=1" replaces an inherited "A=2" but leaves
        // "AB=2" alone.
        const std::string_view name = var.substr(0, var.find('=') + 1);
        for (const std::string& g : env)
            if (g.rfind(name, 0) == 0) return true;
        return false;
    };
    std::vector<std::string> vars;
    // Inherited ZINTRA_ variables are dropped, so the child sees only those passed in env.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("ZINTRA_", 0) != 0 && !given(*e)) vars.emplace_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<std::string> argv = {ZINTRA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    zintra_run r;
    int out[2];
    if (pipe(out) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[1]);
        // Exit codes 120 to 122 tell which step before the program's start failed; they come back
        // in r.status like the program's own.
        if (!freopen("/dev/null", "r", stdin)) _exit(120);
        if (chdir(dir.c_str()) != 0) _exit(121);
        std::vector<char*> a, e;
        // These pointers lead into argv and vars, which must stay unchanged until execve.
        for (std::string& s : argv) a.push_back(s.data());
        for (std::string& s : vars) e.push_back(s.data());
        a.push_back(nullptr);
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(122);
    }
    // Without this close the parent would hold a write end itself and the read loop would never
    // reach end of file.
    close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    // Waits only after the pipe is drained: a child with more output than the pipe holds would
    // otherwise block forever. After death by a signal, r.status keeps its initial value.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::filesystem::path scratch_dir() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    // Parameterized tests have slashes in their names, which would make nested directories.
    for (char& c : name)
        if (c == '/') c = '_';
    std::filesystem::path p = std::filesystem::path(ZINTRA_TEST_TMP) / "door" / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so logged() gives "" when there is no
    // log.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string door_sys(const caller_setup& c) {
    // The position of a line is its meaning, so entries must not be added or dropped in the
    // middle.
    std::string lines[52] = {
        c.port, "2400", "8", "1", "N", "Y", "Y", "N", "Y", c.name, "TAMPA, FL", c.home_phone,
        c.business_phone, c.password, std::to_string(c.level), "10", "01/01/90", "3600", "60",
        c.ansi ? "GR" : "NG", "23", "N", "1,2,3", "1", "12/31/99", "1", "Z", "0", "0", "0",
        "999", "01/01/60", ".", ".", "Sysop Person", "", "00:00", "Y", "Y", "Y", "7", "0",
        "01/01/90", "", "", "0", "0", "0", "0", "", "0", "0"};
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

std::string zintra_cnf(const char* bbs_name, const char* settings) {
    return std::string(".\r\n") + bbs_name + "\r\n0\r\n" + settings + "\r\n";
}

void door_fixture::SetUp() {
    sim::install();
    door::reset();
    session::reset();
    isam::reset_engine();
    btree::reset_tree();
    // An hour left in the session, counted from now.
    session::door_info.minutes_left = 60;
    // Must follow sim::install(), so that the start time and the test share the simulated clock.
    session::door_info.session_start = platform::clock->now();
    // Pages of 23 lines, as the usual DOOR.SYS gives: with 0, every line end
    // would take a typed-ahead key as the caller's stop key.
    session::door_info.page_length = 23;
    dir = scratch_dir();
    saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // Relative: the field holds 49 characters, fewer than the scratch path.
    session::set_text(session::door_info.main_dir, ".");
}

// Unlike SetUp, keeps the session state and the files in the scratch directory.
void door_fixture::reinstall() {
    sim::install();
    std::filesystem::current_path(dir);
}

void door_fixture::go_remote() {
    sim::install_modem();
    session::door_info.local_mode = 0;
    session::door_info.port_speed = 2400;
    // A failure here leaves only go_remote, before the handler is set; the calling test goes on.
    ASSERT_EQ(session::com_open(1200, 0, 0), 0);
    session::state.lost_carrier_handler = door::lost_carrier;
}

std::string door_fixture::logged() {
    std::string log = read_file(dir / "CALLER0"), out;
    // Records are 73 bytes, with the text from offset 22 up to a NUL. Two records holding 706 and
    // 707 give "706 707"; an incomplete last record is ignored.
    for (size_t at = 0; at + 73 <= log.size(); at += 73)
        out += (out.empty() ? "" : " ") + log.substr(at + 22, log.find('\0', at + 22) - at - 22);
    return out;
}

void door_fixture::TearDown() {
    if (session::com.port_open) session::com_close();
    std::filesystem::current_path(saved_cwd);
    session::state.lost_carrier_handler = nullptr;
}

// Drops escape sequences: after ESC and a bracket, all up to a final byte from 0x40 to 0x7e,
// otherwise ESC and one byte. ESC[1;31mHi becomes "Hi"; an unfinished sequence swallows the rest.
std::string plain(const std::string& out) {
    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '\x1b') {
            text += out[i];
            continue;
        }
        if (i + 1 < out.size() && out[i + 1] == '[') {
            i += 2;
            while (i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7e)) ++i;
        } else {
            ++i;
        }
    }
    return text;
}

}  // namespace door_test
