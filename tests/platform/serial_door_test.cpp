// The real zintra executable on a pseudo-terminal line: its local console is
// a terminal of its own (the child runs in a pseudo-terminal as its
// controlling terminal), COM1 is the slave side of a second one, named by
// ZINTRA_COM1, and the test plays the caller on that line's master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// A sample DOOR.SYS (COM1:, level 255) with line 20, the terminal type,
// replaced.
std::string drop_file(const char* terminal) {
    std::ifstream in(fs::path(ZINTRA_SAMPLES) / "dropfiles" / "mystic-demoscene-DOOR.SYS",
                     std::ios::binary);
    std::string line, out;
    for (int n = 1; std::getline(in, line); ++n) out += (n == 20 ? std::string(terminal) : line) + "\n";
    return out;
}

struct door_run {
    int status = -1;          // exit status, -1 when it did not end by itself
    std::string serial;       // every byte the caller's side received
    std::string console;      // every byte the sysop's terminal received
    bool hupcl = true;        // the line's HUPCL flag after the run
};

struct door_on_pty : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        if (!fs::exists(ZINTRA_BINARY)) GTEST_SKIP() << "the zintra executable is not built";
        if (!fs::exists(fs::path(ZINTRA_SAMPLES) / "dropfiles"))
            GTEST_SKIP() << "the sample drop files are not beside the project";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(ZINTRA_TEST_TMP) / "serial_door" / info->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    // The configuration: the drop files in the door's current directory
    // (dir), the BBS name, and the door's settings with highest_level as
    // given.
    void configure(int highest_level, const char* terminal) {
        std::ostringstream cnf;
        cnf << ".\nTest BBS\n0\n555\n" << highest_level
            << "\n20\n5\n15\nATDT\n1\n0\n0\n2\n0\n";
        write_file(dir / "ZINTRA.CNF", cnf.str());
        write_file(dir / "DOOR.SYS", drop_file(terminal));
        // The main directory must exist. The sample names "c:\mystic\data\"
        // on line 33, but its blank lines move the word reads along, so that
        // the first word of line 35 lands in the field: both are made, and
        // drive C: is the test's directory.
        fs::create_directories(dir / "mystic" / "data");
        fs::create_directories(dir / "Dexter");
    }

    // Runs the door; when the caller's side has received trigger, the
    // caller types keys (once).
    door_run run(const std::string& trigger = "", const std::string& keys = "") {
        door_run r;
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

        int console = -1;
        pid_t pid = forkpty(&console, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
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

        bool typed = keys.empty();
        int64_t deadline = now_ms() + 60'000;
        bool ended = false;
        int wstatus = 0;
        auto drain = [&](int fd, std::string* into) {
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) return;
                if (into) into->append(buf, size_t(n));
            }
        };
        while (!ended && now_ms() < deadline) {
            pollfd p[2] = {{line_master, POLLIN, 0}, {console, POLLIN, 0}};
            poll(p, 2, 50);
            drain(line_master, &r.serial);
            drain(console, &r.console);
            if (!typed && r.serial.find(trigger) != std::string::npos) {
                typed = ::write(line_master, keys.data(), keys.size()) == ssize_t(keys.size());
            }
            ended = waitpid(pid, &wstatus, WNOHANG) == pid;
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "the door did not end; the caller saw: " << r.serial
                          << "\nthe sysop saw: " << r.console;
        } else if (WIFEXITED(wstatus)) {
            r.status = WEXITSTATUS(wstatus);
        }
        drain(line_master, &r.serial);
        drain(console, &r.console);
        termios after{};
        tcgetattr(line_slave, &after);
        r.hupcl = (after.c_cflag & HUPCL) != 0;
        ::close(console);
        ::close(line_master);
        ::close(line_slave);
        return r;
    }
};

TEST_F(door_on_pty, refused_caller_sees_the_screens_in_colour_and_the_line_keeps_no_hupcl) {
    configure(10, "GR");                    // level 255 is above 10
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
    configure(10, "NG");
    door_run r = run();
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(r.serial.rfind("\f", 0), 0u) << r.serial;
    EXPECT_EQ(r.serial.find('\x1b'), std::string::npos) << r.serial;
    EXPECT_NE(r.serial.find("Returning to Test BBS."), std::string::npos) << r.serial;
}

TEST_F(door_on_pty, the_door_takes_the_key_the_caller_types) {
    configure(300, "GR");                   // let in: the welcome key prompt comes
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

}  // namespace
