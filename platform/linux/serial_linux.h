// platform/linux/serial_linux.h - the serial device on Linux: a tty device
// (COM1 /dev/ttyS0, COM2 /dev/ttyS1, or the device ZINTRA_COM1/ZINTRA_COM2
// names). use_linux() installs it as platform::serial.
#pragma once
#include "platform/serial.h"

namespace platform {

const serial_ops* linux_serial_ops();

}  // namespace platform
