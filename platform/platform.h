// platform/platform.h - the services the door and the engine need of the
// machine, one record of operations per kind, and the choice between the
// Linux implementation and the simulated hardware of the tests.
//
// Everything above platform/ reaches the operating system only through
// these records. use_linux() installs the real services; a test installs
// the simulated ones with sim::install() (platform/sim/sim.h).
#pragma once
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/speaker.h"

namespace platform {

void use_linux();

}  // namespace platform
