// tests/door/setup_check_test.cpp - zintra --check, the real executable,
// against demo BBS directories with one fault each: every fault is named on
// its line with its status, and the clean directory is all ok.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pager/header.h"
#include "tests/door/bbs_fixture.h"
#include "tests/door/door_fixture.h"

namespace {

namespace fs = std::filesystem;
using door_test::write_file;

// The eleven words are items 4 to 14 of ZINTRA.CNF, in order. They are chosen to raise no finding:
// the highest, no-call and auto levels 30, 10 and 20 lie below the verified level 40, the dial
// command starts with AT, and there are 3 dial attempts. The fault cases below are this string
// with a word changed or dropped, so a change here means changing them too.
constexpr const char* clean_settings = "813 30 40 10 20 ATDT 1 5 0 3 0";

struct run_result {
    // Stays -1 until a run fills it in, which is none of the exit codes 0, 1 and 2 the tests
    // expect.
    int status = -1;
    std::string out;
};

// zintra --check with args in dir, the environment without the door's own
// variables but for those given.
run_result run_check(const fs::path& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    // The --check switch goes first and the caller's arguments follow it, so a test passes just
    // the file name or the options it is about.
    std::vector<std::string> all = {"--check"};
    all.insert(all.end(), args.begin(), args.end());
    door_test::zintra_run r = door_test::run_zintra(dir, all, env);
    return {r.status, r.output};
}

// The findings of the text output, each with its advice line joined.
std::vector<std::string> findings(const std::string& out) {
    // A line that starts with eight spaces is advice and is glued to the finding before it with no
    // separator, so "ok A" followed by an indented "tip" gives one entry. An indented line with
    // nothing before it stands as its own entry. JSON output goes through here as well: its
    // objects start with a brace, so each line counts as one finding.
    std::vector<std::string> f;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
        // A last line without a newline must end the loop here: npos + 1 wraps to 0, which would
        // start the scan over from the beginning forever.
        p = e == std::string::npos ? out.size() : e + 1;
        if (line.rfind("        ", 0) == 0 && !f.empty()) f.back() += line;
        else f.push_back(line);
    }
    return f;
}

// True when a single finding matches on all three counts: it begins with the status as a whole
// word, holds the subject followed by a colon and a space, and holds the text somewhere. As advice
// is joined to its finding, the text may come from the advice line too. Other findings in the
// output are ignored, so a match does not show that it is the sole fault.
bool has_finding(const std::string& out, const std::string& status, const std::string& subject,
                 const std::string& text) {
    for (const std::string& f : findings(out))
        if (f.rfind(status + " ", 0) == 0 && f.find(subject + ": ") != std::string::npos &&
            f.find(text) != std::string::npos)
            return true;
    return false;
}

std::string cnf(const std::string& settings) {
    return door_test::zintra_cnf("Demo BBS", settings.c_str());
}

// DOOR.SYS with the lines (1-based) replaced.
std::string door_sys_with(std::vector<std::pair<int, std::string>> lines) {
    // Starts from the fixture's default caller, so lines that are not replaced keep values the
    // clean test accepts.
    door_test::caller_setup c;
    std::string text = door_test::door_sys(c), out;
    int n = 1;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        // The newline is kept in the copied line, so untouched lines pass through byte for byte.
        // The loop relies on the fixture's text ending each line, the last one included, with a
        // newline.
        std::string line = text.substr(p, e - p + 1);
        for (auto& [at, with] : lines)
            if (at == n) line = with + "\r\n";
        out += line;
        p = e + 1;
        ++n;
    }
    return out;
}

class setup_check : public ::testing::Test {
protected:
    // Fills dir with a demo BBS and then lays the known configuration and drop file over it. The
    // order matters: written before make-demo ran, they could be replaced by its own. The table
    // test also calls this directly, once per case.
    void SetUp() override {
#ifndef ZINTRA_MAKE_DEMO
        // A skip in SetUp keeps the test body from running, so no test goes on with an empty dir.
        GTEST_SKIP() << "make-demo is not built";
#else
        dir = door_test::scratch_dir();
        const std::string cmd = std::string(ZINTRA_MAKE_DEMO) + " " + dir.string() + " >/dev/null";
        // A fatal failure here leaves SetUp before the two files are written, and the test body is
        // not run when the framework made the call.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        write_file(dir / "ZINTRA.CNF", cnf(clean_settings));
        write_file(dir / "DOOR.SYS", door_sys_with({}));
#endif
    }
    fs::path dir;
};

TEST_F(setup_check, a_clean_directory_is_all_ok) {
    run_result r = run_check(dir, {});
    EXPECT_EQ(r.status, 0) << r.out;
    // This loop alone would also pass on empty output; the list of subjects after it proves that
    // the checks really ran and reported.
    for (const std::string& f : findings(r.out)) EXPECT_EQ(f.rfind("ok ", 0), 0u) << f;
    for (const char* subject :
         {"ZINTRA.CNF item 14 zone dialling", "DOOR.SYS line 33 main directory", "USERS", "DUMMYLOK",
          "ZINTRA", "caller log", "LOCAL.DAT", "display file CNGRAT"})
        EXPECT_TRUE(has_finding(r.out, "ok", subject, "")) << subject << "\n" << r.out;
    // Nothing was created or changed: ZINTRA, the caller log and the lists
    // are as make-demo left them.
    EXPECT_FALSE(fs::exists(dir / "ZINTRA.DAT"));
    EXPECT_FALSE(fs::exists(dir / "CALLER1"));
}

// One row of the table: what labels a failure message, change damages a clean directory, env is
// added to the run, and the last three are the arguments for has_finding. The status also decides
// the exit code the test expects.
struct fault_case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> env;
    const char* status;
    const char* subject;
    const char* text;
};

TEST_F(setup_check, each_fault_is_named_on_its_line) {
    // These three helpers return a change function for the table. The inner lambdas capture by
    // value because they run long after the helper's own parameters are gone.
    auto config = [](const std::string& settings) {
        return [settings](const fs::path& d) { write_file(d / "ZINTRA.CNF", cnf(settings)); };
    };
    auto file = [](const char* name, std::string bytes) {
        return [name, bytes](const fs::path& d) { write_file(d / name, bytes); };
    };
    auto drop_lines = [](std::vector<std::pair<int, std::string>> lines) {
        return [lines](const fs::path& d) { write_file(d / "DOOR.SYS", door_sys_with(lines)); };
    };
    // The settings cases count words from item 4. With "ten" in the place of item 7, the expected
    // finding has item 10 reading 20, the word meant for item 8, so the reads have slipped by two.
    // In the dial command case "ATX4DT9,,,,," is 12 characters and the W is the 13th, which is
    // lost. The level cases sit on or just over the limit: 40 against 40 for the highest level, 45
    // against 40 for the other two.
    const std::vector<fault_case> cases = {
        {"three lines only",
         file("ZINTRA.CNF", ".\r\nDemo BBS\r\n0\r\n"),
         {},
         "error",
         "ZINTRA.CNF",
         "only 3 of the 14 items; items 4 to 14"},
        {"thirteen items",
         config("813 30 40 10 20 ATDT 1 5 0 3"),
         {},
         "error",
         "ZINTRA.CNF",
         "only 13 of the 14 items; item 14 (zone dialling) stays 0"},
        {"a word read in the place of a later item",
         config("813 30 40 ten 20 ATDT 1 5 0 3 0"),
         {},
         "error",
         "ZINTRA.CNF item 10 long-distance dialling",
         "20 (line 4), the word written for item 8"},
        {"a word where a number belongs",
         config("813 30 forty 10 20 ATDT 1 5 0 3 0"),
         {},
         "error",
         "ZINTRA.CNF item 6 verified level",
         "\"forty\" (line 4) is no number; the setting stays 0, and every item behind it is read from "
         "the word meant"},
        {"area code in parentheses",
         config("(813) 30 40 10 20 ATDT 1 5 0 3 0"),
         {},
         "error",
         "ZINTRA.CNF item 4 local area code",
         "parentheses"},
        {"area code of four digits",
         config("8130 30 40 10 20 ATDT 1 5 0 3 0"),
         {},
         "error",
         "ZINTRA.CNF item 4 local area code",
         "not three digits"},
        {"highest level not below verified",
         config("813 40 40 10 20 ATDT 1 5 0 3 0"),
         {},
         "warning",
         "ZINTRA.CNF item 5 highest level",
         "verified callers are let in"},
        {"no-call level above verified",
         config("813 30 40 45 20 ATDT 1 5 0 3 0"),
         {},
         "warning",
         "ZINTRA.CNF item 7 no-call level",
         "above the verified level 40"},
        {"auto level above verified",
         config("813 30 40 10 45 ATDT 1 5 0 3 0"),
         {},
         "warning",
         "ZINTRA.CNF item 8 auto level",
         "above the verified level 40"},
        {"dial command without AT",
         config("813 30 40 10 20 DT 1 5 0 3 0"),
         {},
         "error",
         "ZINTRA.CNF item 9 dial command",
         "does not start with AT"},
        {"dial command over 12",
         config("813 30 40 10 20 ATX4DT9,,,,,W 1 5 0 3 0"),
         {},
         "error",
         "ZINTRA.CNF item 9 dial command",
         "\"ATX4DT9,,,,,\" (line 4): written \"ATX4DT9,,,,,W\", 13 characters: the door dials with only "
         "its first 12"},
        {"no dial attempts",
         config("813 30 40 10 20 ATDT 1 5 0 0 0"),
         {},
         "error",
         "ZINTRA.CNF item 13 dial attempts",
         "never dials"},
        {"connect delay over a minute",
         config("813 30 40 10 20 ATDT 1 90 0 3 0"),
         {},
         "warning",
         "ZINTRA.CNF item 11 connect delay",
         "90 (line 4): seconds to wait"},
        {"empty LOCAL.DAT with long distance off",
         [](const fs::path& d) {
             // The word after ATDT is item 10, long-distance dialling, here 0 instead of 1. The
             // warning is about this setting together with the list, so both files are written.
             write_file(d / "ZINTRA.CNF", cnf("813 30 40 10 20 ATDT 0 5 0 3 0"));
             write_file(d / "LOCAL.DAT", "9999\r\n");
         },
         {},
         "warning",
         "LOCAL.DAT",
         "every caller gets the auto level without a call"},
        {"a NOCALL entry compared with the whole number",
         file("NOCALL.DAT", "(813)555\r\n"),
         {},
         "warning",
         "NOCALL.DAT",
         "\"(813)555\" can never match"},
        {"an area code without its parentheses",
         file("LOCAL.DAT", "813\r\n"),
         {},
         "warning",
         "LOCAL.DAT",
         "\"813\" can never match"},
        {"a missing list",
         [](const fs::path& d) { fs::remove(d / "ZONE.DAT"); },
         {},
         "warning",
         "ZONE.DAT",
         "missing: the door creates it"},
        {"a missing display file",
         [](const fs::path& d) { fs::remove(d / "precal"); },
         {},
         "warning",
         "display file precal",
         "missing"},
        {"no DOOR.SYS",
         [](const fs::path& d) { fs::remove(d / "DOOR.SYS"); },
         {},
         "warning",
         "DOOR.SYS",
         "none in the drop-file directory"},
        {"a number not in the dialled shape",
         drop_lines({{12, "813-555-1212"}}),
         {},
         "warning",
         "DOOR.SYS line 12 home phone",
         "not in the (999)999-9999 shape"},
        {"reads sliding across an empty line",
         drop_lines({{6, ""}, {16, "77"}}),
         {},
         "error",
         "DOOR.SYS line 15 level",
         "slid across lines"},
        {"a drive without its mapping",
         drop_lines({{33, "D:\\BBS"}}),
         {},
         "error",
         "DOOR.SYS line 33 main directory",
         "drive D: has no mapping"},
        {"a main directory that is not there",
         drop_lines({{33, "/nonexistent/bbs"}}),
         {},
         "error",
         "DOOR.SYS line 33 main directory",
         "does not exist"},
        {"no lock file",
         [](const fs::path& d) { fs::remove(d / "DUMMYLOK.DAT"); },
         {},
         "error",
         "DUMMYLOK",
         "not found"},
        {"a damaged user index",
         [](const fs::path& d) {
             // Every node's key count of USERS.IDX past its headers made
             // absurd: the tree validator sees it at the first node.
             std::string idx = door_test::read_file(d / "USERS.IDX");
             // Damage starts behind the headers, so that the headers stay intact and the fault is
             // met in the tree itself.
             const size_t first = size_t(isam::index_header_region(512, 1));
             // Steps through the file in 512-byte nodes and changes one byte in each. The bound at
             // + 512 <= size leaves an incomplete block at the end untouched.
             for (size_t at = first; at + 512 <= idx.size(); at += 512) idx[at + 8] = '\x7f';
             write_file(d / "USERS.IDX", idx);
         },
         {},
         "error",
         "USERS",
         "index damaged"},
        {"a port without a device",
         drop_lines({{1, "COM1:"}}),
         {"ZINTRA_COM1=/nonexistent/tty"},
         "error",
         "COM1",
         "/nonexistent/tty does not exist"},
        {"a port on a plain file",
         drop_lines({{1, "COM1:"}}),
         {"ZINTRA_COM1=ZINTRA.CNF"},
         "error",
         "COM1",
         "is not a character device"},
        {"the environment's port",
         [](const fs::path&) {},
         {"ZINTRA_COM2=/nonexistent/tty2"},
         "error",
         "COM2",
         "does not exist"},
    };
    for (const fault_case& c : cases) {
        // Builds the clean state again, so that a case shows its own fault and not one left by the
        // case before it.
        SetUp();
        c.change(dir);
        run_result r = run_check(dir, {}, c.env);
        EXPECT_TRUE(has_finding(r.out, c.status, c.subject, c.text)) << c.what << "\n" << r.out;
        // Warnings leave the exit code at 0 and an error makes it 1. For a warning case this also
        // proves that the change caused no error elsewhere.
        EXPECT_EQ(r.status, std::string(c.status) == "error" ? 1 : 0) << c.what << "\n" << r.out;
    }
}

// A process that is no parent of the check: it sleeps, holding an flock on
// the device when one is given, until it is killed.
pid_t stranger(const char* flock_path = nullptr) {
    // The pipe tells the parent when the child is ready. Without it the check could run before the
    // child had taken its lock and report the device as free.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (flock_path) {
            // O_NOCTTY keeps the terminal from becoming the child's controlling terminal when it
            // is opened.
            int fd = open(flock_path, O_RDWR | O_NOCTTY);
            // LOCK_NB makes a lock that is already taken an immediate exit instead of a wait that
            // would leave the parent blocked. The descriptor stays open on purpose, since closing
            // it would drop the flock.
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
        }
        (void)!write(ready[1], "x", 1);
        // The lock lasts as long as the process, so the child must stay alive until the test kills
        // it.
        for (;;) pause();
    }
    // The parent gives up its own write end before reading. Otherwise a child that exits early
    // would not give end of file, and the read would block for good.
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    return pid;
}

TEST_F(setup_check, a_line_another_program_holds_is_named_with_its_holder) {
    int master = -1, slave = -1;
    char name[128];
    // A pseudo-terminal stands in for the modem line: it is a real character device that needs no
    // hardware. Both ends stay open until the end of the test so that the device name remains
    // valid through all the runs.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    write_file(dir / "DOOR.SYS", door_sys_with({{1, "COM1:"}}));
    // Pointing the lock directory at the scratch directory lets the test plant a lock file and
    // keeps the system's own locks out of the result.
    const std::vector<std::string> env = {std::string("ZINTRA_COM1=") + name,
                                          "ZINTRA_LOCK_DIR=" + dir.string()};
    // The free line is checked first, so the later errors can be put down to the lock file and the
    // flock and not to the device.
    run_result r = run_check(dir, {}, env);
    EXPECT_TRUE(has_finding(r.out, "ok", "COM1", std::string(name) + " (DOOR.SYS), not held")) << r.out;

    // A lock file of a live program that is not the check's parent.
    const std::string lock = (dir / ("LCK.." + fs::path(name).filename().string())).string();
    pid_t other = stranger();
    char text[16];
    // The process id is padded to ten columns and followed by a newline, so 4242 is written after
    // six spaces. With the terminating null that is 12 bytes, within the 16 of text.
    std::snprintf(text, sizeof text, "%10d\n", int(other));
    write_file(lock, text);
    r = run_check(dir, {}, env);
    EXPECT_TRUE(has_finding(r.out, "error", "COM1", "is in use by")) << r.out;
    EXPECT_TRUE(has_finding(r.out, "error", "COM1", "lock file " + lock)) << r.out;
    EXPECT_EQ(r.status, 1);
    // It only looked: the lock file is the other program's still.
    EXPECT_EQ(door_test::read_file(lock), text);
    kill(other, SIGKILL);
    // Reaping the child matters as well as killing it: until then its process id would still exist
    // as a zombie.
    waitpid(other, nullptr, 0);
    // With the lock file gone, the flock is the one thing left that can make the next run report
    // the line as in use.
    fs::remove(lock);

    // An flock of another program on the device.
    other = stranger(name);
    r = run_check(dir, {}, env);
    EXPECT_TRUE(has_finding(r.out, "error", "COM1", "is in use by")) << r.out;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_FALSE(fs::exists(lock)) << "the check wrote a lock file";
    close(slave);
    close(master);
}

TEST_F(setup_check, json_gives_one_object_per_finding) {
    // Zero dial attempts gives the output one known error among the ok findings, so both statuses
    // pass through the JSON form.
    write_file(dir / "ZINTRA.CNF", cnf("813 30 40 10 20 ATDT 1 5 0 0 0"));
    run_result text = run_check(dir, {});
    // Names the configuration file outright where the text run leaves it to the default. Both runs
    // read the same file, so the number of findings must agree.
    run_result json = run_check(dir, {"ZINTRA.CNF", "--json"});
    EXPECT_EQ(json.status, 1);
    const std::vector<std::string> lines = findings(json.out);
    ASSERT_EQ(lines.size(), findings(text.out).size()) << json.out;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.rfind("{\"status\":\"", 0), 0u) << l;
        EXPECT_NE(l.find("\"check\":\""), std::string::npos) << l;
        EXPECT_EQ(l.back(), '}') << l;
    }
    EXPECT_NE(json.out.find("{\"status\":\"error\",\"check\":\"ZINTRA.CNF item 13 dial attempts\","
                            "\"found\":\"0 (line 4): the door hangs up and never dials\""),
              std::string::npos)
        << json.out;
    // The BBS name with a quote, a backslash and a byte of the DOS code
    // page stays one JSON string, the byte as the character the door's
    // screen shows for it (0xB0, the light shade).
    write_file(dir / "ZINTRA.CNF", door_test::zintra_cnf("The \"Best\" \\ BBS \xb0", clean_settings));
    json = run_check(dir, {"--json"});
    EXPECT_NE(json.out.find("\\\"The \\\"Best\\\" \\\\ BBS \xe2\x96\x91\\\""), std::string::npos)
        << json.out;
}

// A control byte in a file's value reaches the sysop's terminal as a
// visible escape, never as a command to it; a byte of the DOS code page as
// the character the door's screen shows, or its stand-in on a terminal
// without UTF-8. The JSON form keeps its own escapes.
TEST_F(setup_check, control_bytes_of_the_files_reach_the_terminal_as_visible_escapes) {
    // The escape sequence from 0x1B to 0x07 would set the window title of a terminal that obeyed
    // it; the one in the caller's name below would clear the screen.
    write_file(dir / "ZINTRA.CNF",
               door_test::zintra_cnf("Evil\x1b]0;owned\x07 BBS \xb0", clean_settings));
    write_file(dir / "DOOR.SYS", door_sys_with({{10, "JOHN\x1b[2J SMITH"}}));
    // The locale decides how 0xB0 is shown, while the control bytes must come out the same under
    // both.
    const struct {
        const char* locale;
        const char* shade;  // 0xB0 as shown
    } terminals[] = {{"LC_ALL=C.UTF-8", "\xe2\x96\x91"}, {"LC_ALL=C", "#"}};
    for (const auto& t : terminals) {
        SCOPED_TRACE(t.locale);
        const run_result r = run_check(dir, {}, {t.locale});
        // Control bytes in a name are no fault to the check: the findings stay ok and the exit
        // code stays 0.
        EXPECT_EQ(r.status, 0) << r.out;
        // Newline is the one control character let through. The cast is needed because char may be
        // signed, and the bytes of the UTF-8 shade character would then be negative and fail the
        // comparison with 0x20.
        EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](char c) {
            return c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        })) << r.out;
        EXPECT_TRUE(has_finding(r.out, "ok", "ZINTRA.CNF item 2 BBS name",
                                std::string("Evil\\x1B]0;owned\\x07 BBS ") + t.shade))
            << r.out;
        EXPECT_TRUE(has_finding(r.out, "ok", "DOOR.SYS line 10 name", "JOHN\\x1B[2J SMITH")) << r.out;
    }
    // Run under the C locale on purpose: the JSON must still carry the shade as UTF-8, where the
    // text form falls back to #.
    const run_result json = run_check(dir, {"--json"}, {"LC_ALL=C"});
    EXPECT_NE(json.out.find("Evil\\u001b]0;owned\\u0007 BBS \xe2\x96\x91"), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("JOHN\\u001b[2J SMITH"), std::string::npos) << json.out;
}

TEST_F(setup_check, an_unreadable_configuration_and_a_wrong_command_line) {
    run_result r = run_check(dir, {"nothere.cnf"});
    EXPECT_EQ(r.status, 1);
    // The finding keeps the subject ZINTRA.CNF although another file was asked for; the name that
    // was given appears in the text.
    EXPECT_TRUE(has_finding(r.out, "error", "ZINTRA.CNF", "\"nothere.cnf\" cannot be read")) << r.out;
    r = run_check(dir, {"ZINTRA.CNF", "--frobnicate"});
    // A wrong command line exits with 2, which sets it apart from the 1 of a check that found
    // errors.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("usage: zintra --check"), std::string::npos) << r.out;
    // Found in any case, as the door finds it.
    fs::rename(dir / "ZINTRA.CNF", dir / "zintra.cnf");
    r = run_check(dir, {});
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace

// File sets the engine writes for the test: the node size the BBS chose.

namespace {

// Builds its files through bbs_fixture instead of make-demo, because the test has to choose the
// node size. It is therefore not skipped when make-demo is missing.
class setup_check_sets : public door_test::bbs_fixture {};

TEST_F(setup_check_sets, index_nodes_larger_than_the_doors_are_refused_as_the_door_refuses_them) {
    door_test::bbs_layout layout;
    layout.settings = clean_settings;
    // Asks for the ZINTRA set too, so that the node size is tested on both file sets and not on
    // USERS alone.
    layout.zintra = true;
    // Four sectors give the 512-byte nodes accepted in the second half, so eight give nodes over
    // the door's limit.
    layout.node_sectors = 8;
    build_bbs(layout);
    run_result r = run_check(dir, {});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has_finding(r.out, "error", "USERS", "larger than the door's 512 bytes")) << r.out;
    EXPECT_TRUE(has_finding(r.out, "error", "ZINTRA", "larger than the door's 512 bytes")) << r.out;

    layout.node_sectors = 4;
    // Comes before the second build so that the sets with the large nodes do not carry over. The
    // check then runs on dir as it stands after this call.
    fresh_run();
    build_bbs(layout);
    r = run_check(dir, {});
    EXPECT_TRUE(has_finding(r.out, "ok", "USERS", "index nodes of 512 bytes")) << r.out;
    EXPECT_TRUE(has_finding(r.out, "ok", "ZINTRA", "index nodes of 512 bytes")) << r.out;
}

}  // namespace
