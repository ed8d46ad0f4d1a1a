// door/main.cpp - the zintra executable: the Linux services, then the run.
//
// A first argument of "--help" or "--version" answers on standard output and
// ends with status 0 before anything of the door starts (no configuration is
// read, no terminal or port is taken over). "--check" checks the set-up and
// takes nothing over either; "--test-modem" takes the port only, for the
// test. Any other first argument is the configuration
// path, which door::run takes as it is.
//
// Standard input that is a network socket means a BBS started the door with
// the caller's connection on it. Whoever types there would hold the sysop's
// keys (the shell, time, the return to the BBS), so the door refuses such a
// start before it reads or takes over anything.
#include <string>
#include <string_view>

#include "door/main_flow.h"
#include "door/modem_test.h"
#include "door/setup_check.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

constexpr std::string_view help_text =
    "Usage: zintra [CONFIG]\n"
    "       zintra --check [CONFIG] [--json]\n"
    "       zintra --test-modem [CONFIG] [--port N] [--dial NUMBER]\n"
    "       zintra --help | --version\n"
    "\n"
    "A call-back verification door. The BBS starts it for the caller on line;\n"
    "it reviews the caller's phone numbers, screens the chosen one against\n"
    "NOCALL.DAT, LOCAL.DAT and ZONE.DAT, dials it back, asks for the BBS\n"
    "password and raises the caller's security level in the BBS's user file.\n"
    "\n"
    "  CONFIG     the configuration file (default: ZINTRA.CNF in the current\n"
    "             directory, where the lists and display files are looked for)\n"
    "  --check    check the set-up as the door would find it: the configuration,\n"
    "             DOOR.SYS, the BBS's files, the lists, the display files and\n"
    "             the serial device; one line each, ok, warning or error, and\n"
    "             what to do. Changes nothing. Exit status 1 when anything is\n"
    "             an error. --json prints one JSON object per line instead.\n"
    "  --test-modem  talk to the modem as the call-back does: AT, result\n"
    "             codes, echo, ATI and the modem lines; with --dial, one call\n"
    "             to NUMBER ((999)999-9999) and the call-back's hang-up, each\n"
    "             line of the modem shown with its time. --port 1 or 2 names\n"
    "             the port when DOOR.SYS does not. The port is left as found.\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  ZINTRA_COM1, ZINTRA_COM2  device for COM1 and COM2 (default /dev/ttyS0\n"
    "                            and /dev/ttyS1)\n"
    "  ZINTRA_LOCK_DIR           where the port's UUCP lock file is looked for\n"
    "                            and written (default /var/lock)\n"
    "  ZINTRA_DRIVE_C, ...       the directory of a DOS drive in the BBS's paths\n"
    "                            (C: defaults to ~/.dosemu/drive_c if it exists)\n"
    "  ZINTRA_SHELL, COMSPEC     the program F5 runs as the sysop's shell (the\n"
    "                            first one set); with neither, F5 runs nothing\n"
    "\n"
    "The door serves callers on a modem line (DOOR.SYS line 1 COM1: or COM2:)\n"
    "or a caller at the local console (COM0:). It refuses to start with a\n"
    "network connection on standard input. It dials back only a modem that\n"
    "shows it has let the caller go: carrier falling with DTR (AT&D2 AT&C1),\n"
    "or the escape (+++, ATS2=43) and ATH0 answered OK, and AT answered OK.\n"
    "\n"
    "Exit status: 0 ordinary end, 1 start-up failure, storage error or a\n"
    "signal, 157 carrier lost.\n";

constexpr std::string_view socket_refusal =
    "zintra: standard input is a network connection. The door serves callers\n"
    "on a modem line (DOOR.SYS line 1 names the COM port) and takes only a\n"
    "terminal as the sysop's console; start it with the caller on the modem.\n";

}  // namespace

int main(int argc, char** argv) {
    platform::use_linux();
    if (argc > 1) {
        std::string_view first = argv[1];
        if (first == "--version" || first == "--help") {
            platform::process->write_stdout(first == "--version" ? door::version_text()
                                                                 : std::string(help_text));
            return 0;
        }
        // The check reads files only: it may run from any terminal or
        // script, so no refusal of a socket applies to it.
        if (first == "--check") return door::run_check(argc - 1, argv + 1);
        if (first == "--test-modem") return door::run_modem_test(argc - 1, argv + 1);
    }
    if (platform::process->input_is_socket()) {
        platform::process->write_stderr(socket_refusal);
        return 1;
    }
    return door::run(argc, argv);
}
