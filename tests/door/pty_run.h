// tests/door/pty_run.h - the real door started in an 80x25 pseudo-terminal
// of its own inside a directory, for tests that read its output and reap it
// themselves (several doors at once, or signals sent at chosen moments).
// tests/door/pty_program.h drives one program from its prompts instead.
#pragma once
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace door_test {

struct pty_run {
    int master = -1;
    pid_t pid = -1;
    std::string output;   // every byte the door wrote to its terminal
    int status = 0;       // as waitpid gives it
};

// Starts zintra (its default ZINTRA.CNF) in dir with TERM=xterm.
inline pty_run start_zintra(const std::filesystem::path& dir) {
    pty_run r;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    r.pid = forkpty(&r.master, nullptr, nullptr, &ws);
    if (r.pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        setenv("TERM", "xterm", 1);
        execl(ZINTRA_BINARY, "zintra", static_cast<char*>(nullptr));
        _exit(121);
    }
    return r;
}

}  // namespace door_test
