// The real zintra executable on a pseudo-terminal line: its local console is
// a terminal of its own (the child runs in a pseudo-terminal as its
// controlling terminal), COM1 is the slave side of a second one, named by
// ZINTRA_COM1, and the test plays the caller on that line's master side (a
// pseudo-terminal has no modem status lines, so the door takes it for a
// software modem's line).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/platform/other_program.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A DOOR.SYS of our own: a caller on COM1 at level 255, terminal type
// (line 20) as given.
std::string own_drop_file(const char* terminal = "GR") {
    // clang-format off
    const char* lines[52] = {
        "COM1:", "115200", "8", "1", "115200", "Y", "Y", "N", "Y", "JOHN Q SMITH", "TAMPA, FL",
        "(813)555-1212", "(813)555-3434", "SECRET", "255", "10", "01/01/90", "3600", "60", terminal,
        "23", "N", "1,2,3", "1", "12/31/99", "1", "Z", "0", "0", "0", "999", "01/01/60", ".", ".",
        "Sysop Person", "", "00:00", "Y", "Y", "Y", "7", "0", "01/01/90", "", "", "0", "0", "0",
        "0", "", "0", "0"};
    // clang-format on
    std::string out;
    for (const char* l : lines) out += std::string(l) + "\r\n";
    return out;
}

// A DOOR.SYS a real board wrote, when the samples lie beside the project.
const fs::path sample_drop_file = fs::path(ZINTRA_SAMPLES) / "dropfiles" / "mystic-demoscene-DOOR.SYS";

// How a run goes: when the caller's side has received trigger, the caller
// types keys (once), or, with keys empty, its side of the line closes for
// good; at_trigger, when given, acts first (given the door's pid and the
// line's device). With console_on_line the door's standard input, output and
// error are the line itself, as a getty leaves them, and it has no
// terminal of its own.
struct run_options {
    std::string trigger;
    std::string keys;
    std::function<void(pid_t, const std::string&)> at_trigger;
    // Called with the line's device once it exists, before the door starts.
    std::function<void(const std::string&)> before_start;
    bool console_on_line = false;
};

struct door_run {
    int status = -1;          // exit status, -1 when it did not end by itself
    std::string serial;       // every byte the caller's side received
    std::vector<int64_t> serial_ms;   // when each of them arrived
    std::string console;      // every byte the sysop's terminal received
    bool hupcl = true;        // the line's HUPCL flag after the run
    double cpu_seconds = 0;   // the door's user and system time
    int64_t ended_ms = 0;     // when it ended
};

struct door_on_pty : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        if (!fs::exists(ZINTRA_BINARY)) GTEST_SKIP() << "the zintra executable is not built";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(ZINTRA_TEST_TMP) / "serial_door" / info->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    // The configuration: the drop file in the door's current directory
    // (dir), the BBS name, and the door's settings with highest_level as
    // given.
    void configure(int highest_level, const std::string& door_sys) {
        std::ostringstream cnf;
        cnf << ".\nTest BBS\n0\n555\n" << highest_level
            << "\n20\n5\n15\nATDT\n1\n0\n0\n2\n0\n";
        write_file(dir / "ZINTRA.CNF", cnf.str());
        write_file(dir / "DOOR.SYS", door_sys);
    }

    door_run run(const std::string& trigger = "", const std::string& keys = "") {
        run_options o;
        o.trigger = trigger;
        o.keys = keys;
        return run(o);
    }

    // The lock directory the door is given (ZINTRA_LOCK_DIR), made.
    fs::path lock_dir() const { return dir / "lock"; }

    door_run run(const run_options& o) {
        door_run r;
        fs::create_directories(lock_dir());
        int line_master = -1, line_slave = -1;
        char slave_name[256] = {};
        if (openpty(&line_master, &line_slave, slave_name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty";
            return r;
        }
        // The BBS's tty settings: a hang-up on the last close.
        termios t{};
        tcgetattr(line_slave, &t);
        t.c_cflag |= HUPCL;
        tcsetattr(line_slave, TCSANOW, &t);
        fcntl(line_master, F_SETFD, FD_CLOEXEC);
        fcntl(line_slave, F_SETFD, FD_CLOEXEC);
        if (o.before_start) o.before_start(slave_name);

        int console = -1;
        pid_t pid = o.console_on_line ? fork() : forkpty(&console, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (o.console_on_line) {
                // A getty's start: a session of its own, the line its terminal.
                setsid();
                int fd = ::open(slave_name, O_RDWR);
                if (fd < 0) _exit(127);
                for (int to = 0; to <= 2; ++to) dup2(fd, to);
                if (fd > 2) ::close(fd);
            }
            if (chdir(dir.c_str()) != 0) _exit(127);
            setenv("ZINTRA_LOCK_DIR", lock_dir().c_str(), 1);
            setenv("ZINTRA_COM1", slave_name, 1);
            setenv("ZINTRA_DRIVE_C", dir.c_str(), 1);
            setenv("TERM", "xterm", 1);
            execl(ZINTRA_BINARY, "zintra", "ZINTRA.CNF", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) {
            ADD_FAILURE() << "forkpty";
            ::close(line_master);
            ::close(line_slave);
            return r;
        }

        bool typed = o.trigger.empty();
        int64_t deadline = now_ms() + 60'000;
        bool ended = false;
        int wstatus = 0;
        auto drain = [&](int fd, std::string* into) {
            char buf[4096];
            for (;;) {
                if (fd < 0) return;
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) return;
                if (into) into->append(buf, size_t(n));
                if (into == &r.serial) r.serial_ms.resize(r.serial.size(), now_ms());
            }
        };
        rusage usage{};
        while (!ended && now_ms() < deadline) {
            pollfd p[2] = {{line_master, POLLIN, 0}, {console, POLLIN, 0}};
            poll(p, 2, 10);
            drain(line_master, &r.serial);
            drain(console, &r.console);
            if (!typed && r.serial.find(o.trigger) != std::string::npos) {
                if (o.at_trigger) o.at_trigger(pid, slave_name);
                if (o.keys.empty()) {
                    ::close(line_master);
                    line_master = -1;
                    typed = true;
                } else {
                    typed = ::write(line_master, o.keys.data(), o.keys.size()) == ssize_t(o.keys.size());
                }
            }
            ended = wait4(pid, &wstatus, WNOHANG, &usage) == pid;
        }
        r.ended_ms = now_ms();
        if (!ended) {
            kill(pid, SIGKILL);
            wait4(pid, &wstatus, 0, &usage);
            ADD_FAILURE() << "the door did not end; the caller saw: " << r.serial
                          << "\nthe sysop saw: " << r.console;
        } else if (WIFEXITED(wstatus)) {
            r.status = WEXITSTATUS(wstatus);
        }
        r.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        drain(line_master, &r.serial);
        drain(console, &r.console);
        termios after{};
        tcgetattr(line_slave, &after);
        r.hupcl = (after.c_cflag & HUPCL) != 0;
        if (console >= 0) ::close(console);
        if (line_master >= 0) ::close(line_master);
        ::close(line_slave);
        return r;
    }
};

TEST_F(door_on_pty, refused_caller_sees_the_screens_in_colour_and_the_line_keeps_no_hupcl) {
    configure(10, own_drop_file("GR"));  // level 255 is above 10
    door_run r = run();
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(r.serial.rfind("\x1b[2J", 0), 0u) << r.serial;
    EXPECT_NE(r.serial.find("\x1b[0;1;31m\r\n Your security level is too high to require"),
              std::string::npos) << r.serial;
    EXPECT_NE(r.serial.find("\x1b[0;1;36m\r\nZintra Door v1.2  \r\nCompile Date - 08/19/90"),
              std::string::npos) << r.serial;
    std::string farewell = "\x1b[0;1;33m\r\n\r\nReturning to Test BBS.\r\n";
    EXPECT_EQ(r.serial.size() >= farewell.size() &&
                  r.serial.compare(r.serial.size() - farewell.size(), farewell.size(), farewell) == 0,
              true) << r.serial;
    EXPECT_FALSE(r.hupcl);
}

TEST_F(door_on_pty, plain_caller_gets_no_colour_sequences) {
    configure(10, own_drop_file("NG"));
    door_run r = run();
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(r.serial.rfind("\f", 0), 0u) << r.serial;
    EXPECT_EQ(r.serial.find('\x1b'), std::string::npos) << r.serial;
    EXPECT_NE(r.serial.find("Returning to Test BBS."), std::string::npos) << r.serial;
}

TEST_F(door_on_pty, the_door_takes_the_key_the_caller_types) {
    configure(300, own_drop_file("GR"));  // let in: the welcome key prompt comes
    door_run r = run("To Continue", "x");
    EXPECT_EQ(r.status, 0) << r.console;
    size_t prompt = r.serial.find("To Continue");
    ASSERT_NE(prompt, std::string::npos) << r.serial;
    // The key ended the prompt: it was erased and the run went on to its end.
    size_t erased = r.serial.find("\x1b[K", prompt);
    EXPECT_NE(erased, std::string::npos) << r.serial;
    EXPECT_NE(r.serial.find("Returning to Test BBS.", erased), std::string::npos) << r.serial;
    EXPECT_FALSE(r.hupcl);
}

// A drop file a real board wrote runs the door through as our own does.
// Its blank lines move the word reads along, so that the first word of line
// 35 lands in the main directory's field; the directory line 33 names is
// made as well (drive C: is the door's current directory).
TEST_F(door_on_pty, a_real_board_s_drop_file_runs_the_door_through) {
    if (!fs::exists(sample_drop_file))
        GTEST_SKIP() << "the sample drop files are not beside the project: " << sample_drop_file;
    std::ifstream in(sample_drop_file, std::ios::binary);
    configure(10, std::string(std::istreambuf_iterator<char>(in), {}));
    fs::create_directories(dir / "mystic" / "data");
    fs::create_directories(dir / "Dexter");
    door_run r = run();
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_NE(r.serial.find("Your security level is too high to require"), std::string::npos)
        << r.serial;
    EXPECT_NE(r.serial.find("Returning to Test BBS."), std::string::npos) << r.serial;
    EXPECT_FALSE(r.hupcl);
}

// The caller's side of the line closes for good while the door waits for
// a key: a lost carrier at once, without a core spun meanwhile. (The rate
// of six digits reached the status line whole.)
TEST_F(door_on_pty, a_line_whose_far_side_closes_ends_the_run_promptly_and_idly) {
    configure(300, own_drop_file());
    door_run r = run("To Continue", "");
    EXPECT_EQ(r.status, 157) << r.console;
    size_t prompt = r.serial.find("To Continue");
    ASSERT_NE(prompt, std::string::npos) << r.serial;
    EXPECT_LT(r.ended_ms - r.serial_ms[prompt], 5000);
    EXPECT_LT(r.cpu_seconds, 2.0);
    EXPECT_NE(r.console.find("Lost Carrier!"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("(115200)"), std::string::npos) << r.console;
}

// --- the line held for the door alone --------------------------------------

fs::path lock_of(const fs::path& lock_dir, const std::string& device) {
    return lock_dir / ("LCK.." + fs::path(device).filename().string());
}

// Started from a getty, the door's standard input and output are the modem
// line: none of the sysop's screen goes there, and the caller sees each
// text once.
TEST_F(door_on_pty, a_console_that_is_the_line_gets_nothing_of_the_sysop_s_screen) {
    configure(10, own_drop_file("GR"));
    run_options o;
    o.console_on_line = true;
    door_run r = run(o);
    EXPECT_EQ(r.status, 0) << r.serial;
    EXPECT_EQ(r.serial.rfind("\x1b[2J", 0), 0u) << r.serial;              // the caller's screen first
    EXPECT_EQ(r.serial.find("(115200)"), std::string::npos) << r.serial;  // no status line
    const std::string farewell = "Returning to Test BBS.";
    size_t at = r.serial.find(farewell);
    ASSERT_NE(at, std::string::npos) << r.serial;
    EXPECT_EQ(r.serial.find(farewell, at + 1), std::string::npos) << r.serial;
    EXPECT_FALSE(r.hupcl);
}

// A line another program holds, by its lock file or its flock, is a
// start-up failure that names the device and the program; the caller's
// side gets nothing, and the holder's lock file stays.
TEST_F(door_on_pty, a_line_another_program_holds_is_refused_at_start_naming_it) {
    configure(300, own_drop_file());
    for (bool by_flock : {false, true}) {
        SCOPED_TRACE(by_flock ? "flock" : "lock file");
        std::unique_ptr<lock_test::other_program> holder;
        fs::path lock;
        run_options o;
        o.before_start = [&](const std::string& device) {
            lock = lock_of(lock_dir(), device);
            holder = std::make_unique<lock_test::other_program>(by_flock ? device.c_str() : nullptr);
            if (!by_flock) std::ofstream(lock) << lock_test::pid_text(holder->pid);
        };
        door_run r = run(o);
        ASSERT_TRUE(holder);
        EXPECT_EQ(r.status, 1) << r.console;
        EXPECT_NE(r.console.find("Cannot Open Communications Port!"), std::string::npos) << r.console;
        EXPECT_NE(r.console.find("is in use by sleep (process " + std::to_string(holder->pid)),
                  std::string::npos)
            << r.console;
        EXPECT_EQ(r.serial, "");
        EXPECT_EQ(fs::exists(lock), !by_flock);
        fs::remove(lock);
    }
}

// The door's lock file stands while it has the line, with its process
// number, and is gone when it ends, by itself or by a signal.
TEST_F(door_on_pty, the_door_s_lock_file_stands_while_it_runs_and_goes_at_every_end) {
    configure(300, own_drop_file());
    for (int signal_sent : {0, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_sent);
        fs::path lock;
        std::string while_running;
        run_options o;
        o.trigger = "To Continue";
        o.at_trigger = [&](pid_t pid, const std::string& device) {
            lock = lock_of(lock_dir(), device);
            while_running = lock_test::read_file(lock);
            EXPECT_EQ(while_running, lock_test::pid_text(pid));
            if (signal_sent) kill(pid, signal_sent);
        };
        o.keys = "x";
        door_run r = run(o);
        EXPECT_FALSE(while_running.empty());
        EXPECT_FALSE(lock.empty() || fs::exists(lock)) << r.console;
    }
}

}  // namespace
