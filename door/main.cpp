// door/main.cpp - the zintra executable: the Linux services, then the run.
//
// A first argument of "--help" or "--version" answers on standard output and
// ends with status 0 before anything of the door starts (no configuration is
// read, no terminal or port is taken over). Any other first argument is the
// configuration path, which door::run takes as it is.
#include <string_view>

#include "door/main_flow.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

// The closing banner's first two lines, without the caller's line ends.
constexpr std::string_view version_text =
    "Zintra Door v1.2\n"
    "Compile Date - 08/19/90\n";

constexpr std::string_view help_text =
    "Usage: zintra [CONFIG]\n"
    "       zintra --help | --version\n"
    "\n"
    "A call-back verification door. The BBS starts it for the caller on line;\n"
    "it reviews the caller's phone numbers, screens the chosen one against\n"
    "NOCALL.DAT, LOCAL.DAT and ZONE.DAT, dials it back, asks for the BBS\n"
    "password and raises the caller's security level in the BBS's user file.\n"
    "\n"
    "  CONFIG     the configuration file (default: ZINTRA.CNF in the current\n"
    "             directory, where the lists and display files are looked for)\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  ZINTRA_COM1, ZINTRA_COM2  device for COM1 and COM2 (default /dev/ttyS0\n"
    "                            and /dev/ttyS1)\n"
    "  ZINTRA_DRIVE_C, ...       the directory of a DOS drive in the BBS's paths\n"
    "                            (C: defaults to ~/.dosemu/drive_c if it exists)\n"
    "  COMSPEC, SHELL            the sysop's shell for F5 (default /bin/sh)\n"
    "\n"
    "Exit status: 0 ordinary end, 1 start-up failure or storage error,\n"
    "157 carrier lost.\n";

}  // namespace

int main(int argc, char** argv) {
    platform::use_linux();
    if (argc > 1) {
        std::string_view first = argv[1];
        if (first == "--version" || first == "--help") {
            platform::process->write_stdout(first == "--version" ? version_text : help_text);
            return 0;
        }
    }
    return door::run(argc, argv);
}
