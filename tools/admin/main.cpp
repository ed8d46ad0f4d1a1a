// tools/admin/main.cpp - zintra-admin, the sysop's tool over the door's
// verification records (see tools/admin/admin.h).
#include <cstdio>

#include "platform/platform.h"
#include "tools/admin/admin.h"

int main(int argc, char** argv) {
    platform::use_linux();
    admin::admin_io io;
    io.out = stdout;
    io.err = stderr;
    io.in = stdin;
    io.terminal = platform::is_terminal(stdout);
    // A question needs someone to answer it: both ends on a terminal.
    io.ask = io.terminal && platform::is_terminal(stdin);
    return admin::run_admin(argc, argv, io);
}
