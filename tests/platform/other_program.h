// tests/platform/other_program.h - another program on the machine for the
// tests of the serial line's locks: a process that is not a parent of the
// door, holding the line's flock when asked; and lock files' contents.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace lock_test {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A lock file's content for pid, as the convention writes it.
inline std::string pid_text(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

// A "sleep" of the test's own, not a parent of the door, that holds the
// flock of flock_path when one is given. Killed at the end.
struct other_program {
    pid_t pid = -1;
    explicit other_program(const char* flock_path = nullptr) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            if (flock_path) {
                int fd = ::open(flock_path, O_RDWR | O_NOCTTY | O_NONBLOCK);
                if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
            }
            ::close(ready[0]);
            fcntl(ready[1], F_SETFD, FD_CLOEXEC);  // the exec closes it: the parent sees it go
            execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(1);
        }
        ::close(ready[1]);
        char c;
        while (::read(ready[0], &c, 1) > 0) {
        }
        ::close(ready[0]);
    }
    ~other_program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    other_program(const other_program&) = delete;
    other_program& operator=(const other_program&) = delete;
};

}  // namespace lock_test
