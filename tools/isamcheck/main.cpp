// tools/isamcheck/main.cpp - the sysop's checking and repair tool for the
// door's file sets.
//
//   isamcheck DIR            checks every set present in DIR; prints what it
//                            found; exit 0 when all is sound, 1 when not,
//                            3 when a set is in use and could not be checked
//   isamcheck --repair DIR   rebuilds each set's index file from its data
//                            file, then checks it; exit 0 when every set
//                            passes afterwards, 1 when not, 3 when a set is
//                            in use by another process and was left alone
//   exit 2: wrong arguments, DIR not a directory, or no set of the door in DIR
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"
#include "tools/isamcheck/check.h"
#include "tools/progress.h"

namespace {

void say(std::string_view text) { platform::process->write_stdout(text); }

int usage() {
    say("usage: isamcheck [--repair] DIR\n");
    return 2;
}

int help() {
    say("usage: isamcheck [--repair] DIR\n"
        "\n"
        "Checks the door's file sets in DIR (DUMMYLOK, USERS, ZINTRA) beside the\n"
        "running board: a finding is reported only when further looks find it too.\n"
        "  --repair  rebuild each set's index from its data file; the set must be\n"
        "            free: stop the BBS's nodes and the door first\n"
        "  --help    this text\n"
        "\n"
        "Exit status: 0 sound, 1 something found (or still failing after a repair),\n"
        "2 wrong arguments or no set in DIR, 3 a set in use and left alone.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::use_linux();
    bool repair = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--repair")
            repair = true;
        else if (a == "--help") return help();
        else if (!a.empty() && a[0] == '-')
            return usage();
        else if (dir.empty())
            dir = a;
        else
            return usage();
    }
    if (dir.empty()) return usage();
    if (!platform::is_directory(dir.c_str())) {
        say("isamcheck: " + dir + " is not a directory\n");
        return 2;
    }
    // How far the work is, on the terminal only.
    tools::progress progress = tools::terminal_progress(stdout);
    if (repair) {
        isamcheck::repair_report r;
        isamcheck::repair_directory(dir, r, &progress);
        say(r.text());
        if (r.sets.empty()) return 2;
        for (const isamcheck::set_repair& s : r.sets)
            if (s.refused) return 3;
        return r.sound() ? 0 : 1;
    }
    isamcheck::check_report r;
    isamcheck::check_directory(dir, r, &progress);
    say(r.text());
    if (r.sets.empty()) return 2;
    if (r.sound()) return 0;
    for (const isamcheck::set_report& s : r.sets)
        if (s.in_use) return 3;
    return 1;
}
