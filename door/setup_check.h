// door/setup_check.h - zintra --check: reads the configuration and
// everything it leads to (the drop file, the BBS's main directory and its
// file sets, the door's lists and display files, the serial device) with
// the door's own readers and mappings, and says for each thing what the
// door will make of it: ok, a warning, or an error, what was found and
// what to do. It changes no file, sends nothing to a line and takes no
// device.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace door {

enum class check_status : uint8_t { ok, warning, error };

struct check_finding {
    check_status status = check_status::ok;
    std::string subject;  // what was looked at ("ZINTRA.CNF item 4", "USERS")
    std::string found;    // what it holds, as the door reads it
    std::string advice;   // what to do; empty when nothing
};

struct check_report {
    std::vector<check_finding> findings;
    bool failed() const;
    // One line per finding: status, subject, what was found, what to do,
    // each text as shown_text shows it on a terminal of utf8 or not.
    std::string text(bool utf8) const;
    // One JSON object per finding, one a line.
    std::string json() const;
};

// Checks the set-up that config_path leads to. The door's state and the
// session data are reset after, as a fresh run finds them.
void check_setup(const char* config_path, check_report& out);

// The command: zintra --check [CONFIG] [--json]. argv[0] is "--check"'s
// position; the exit status: 0 when nothing is an error, 1 otherwise, 2 for
// a wrong command line.
int run_check(int argc, char** argv);

}  // namespace door
