// door/main.cpp - the zintra executable: the Linux services, then the run.
#include "door/main_flow.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform::use_linux();
    return door::run(argc, argv);
}
