// tests/consumer/main.cpp - a program of another project built on zintra's
// libraries: it reaches the door and the checking tool through their
// targets alone, and checks an empty directory as a sysop's tool would.
#include <cstdio>
#include <string>

#include "door/main_flow.h"
#include "platform/platform.h"
#include "tools/isamcheck/check.h"

int main(int argc, char** argv) {
    platform::use_linux();
    std::fputs(door::version_text().c_str(), stdout);
    if (argc > 1) {
        isamcheck::check_report report;
        isamcheck::check_directory(argv[1], report);
        std::fputs(report.text().c_str(), stdout);
    }
    return 0;
}
