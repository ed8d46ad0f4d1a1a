// tests/door/pty_program.h - a real executable of the project (the door or
// isamcheck) run in an 80x25 pseudo-terminal of its own inside a
// directory, driven from its output: wait for a text, answer with keys,
// wait for the end. Every wait has a deadline, so a program that hangs
// fails the test instead of stopping it; one still running at the end is
// killed.
#pragma once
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

namespace door_test {

class pty_program {
public:
    using clock = std::chrono::steady_clock;

    // Starts argv[0] (a path) with its arguments in dir.
    pty_program(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(120);
            setenv("TERM", "xterm", 1);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(121);
        }
    }
    ~pty_program() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    pty_program(const pty_program&) = delete;
    pty_program& operator=(const pty_program&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads until text appears in the output (escape sequences left out)
    // after what an earlier wait_for consumed; true when it did within
    // seconds. What it consumed ends with text.
    bool wait_for(const std::string& text, int seconds = 20) {
        const auto deadline = clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const std::string seen = plain(output_);
            const size_t at = seen.find(text, consumed_);
            if (at != std::string::npos) {
                consumed_ = at + text.size();
                return true;
            }
            if (!read_some(deadline)) return false;
        }
    }

    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

    // Reads to the end of the program's output and reaps it; true when it
    // ended by itself within seconds (killed otherwise).
    bool wait_end(int seconds = 20) {
        const auto deadline = clock::now() + std::chrono::seconds(seconds);
        while (read_some(deadline)) {
        }
        int status = 0;
        while (clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            poll(nullptr, 0, 10);
        }
        return false;
    }

    int exit_status() const { return exit_status_; }
    std::string text() const { return plain(output_); }

private:
    // One read of output; false at the deadline or when the terminal is
    // closed (the program has ended).
    bool read_some(clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) return true;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;   // EIO: every holder of the terminal has gone
        output_.append(buf, size_t(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    int exit_status_ = -1;
    std::string output_;
    size_t consumed_ = 0;
};

// The prompts of a whole verification of the demo caller (make-demo's
// BBS) at the local console, each with the keys that answer it.
struct prompt_step {
    const char* prompt;
    const char* keys;
};
inline const std::vector<prompt_step>& demo_verification() {
    static const std::vector<prompt_step> steps = {
        {"Press [Any Key] To Continue", "x"},   // welcome
        {"Press [Any Key] To Continue", "x"},   // INFO
        {"Do you wish to change either phone number? (y/N)", "N\r"},
        {"Your Access? (C/R = 1):", "1\r"},
        {"Press [Any Key] To Continue", "x"},   // precal
        {"Press [Any Key] To Continue", "x"},   // "You will be called at"
        {"Press [Any Key] To Continue", "x"},   // pstcal
        {"Please enter Password:", "SECRET\r"},
        {"Press [Any Key] To Continue", "x"},   // CNGRAT
    };
    return steps;
}

}  // namespace door_test
