// door/modem_test.h - zintra --test-modem: opens the port as the door opens
// it and talks to the modem as the call-back does, through the door's own
// modem dialogue, saying what the modem showed and what to set where it is
// off. Without --dial nothing but plain commands (AT, ATI) reaches the
// modem; with --dial it places one call with the dial string the call-back
// would build and hangs up by the call-back's own steps. The port's
// settings and DTR are given back as they were found.
#pragma once

namespace door {

// The command: zintra --test-modem [CONFIG] [--port N] [--dial NUMBER].
// argv[0] is "--test-modem"'s place. Exit status 0 when nothing was an
// error, 1 otherwise, 2 for a wrong command line.
int run_modem_test(int argc, char** argv);

}  // namespace door
