// platform/linux/install.cpp - the service records every other directory
// reaches the machine through, and use_linux(), which points them at the
// Linux implementations. Until something is installed they are null.
#include "platform/linux/linux.h"
#include "platform/linux/serial_linux.h"

namespace platform {

const console_ops* console = nullptr;
const clock_ops* clock = nullptr;
const serial_ops* serial = nullptr;
const speaker_ops* speaker = nullptr;
const file_ops* files = nullptr;
const process_ops* process = nullptr;

namespace posix {
namespace {

int16_t no_open(int16_t) { return 1; }
const char* no_open_problem() { return ""; }
int16_t no_set_line(int32_t, int16_t, int16_t) { return 2; }
void no_close() {}
int32_t no_receive(uint8_t*, int32_t) { return 0; }
int32_t no_send(const uint8_t*, int32_t, int32_t) { return 0; }
bool no_line() { return false; }
void no_dtr(bool) {}

}  // namespace

const serial_ops no_serial_device = {no_open, no_open_problem, no_set_line, no_close, no_receive,
                                     no_send, no_line,         no_line,     no_line,  no_dtr,
                                     no_line, no_line,         nullptr};

}  // namespace posix

void use_linux() {
    console = &posix::console_service;
    clock = &posix::clock_service;
    speaker = &posix::speaker_service;
    files = &posix::file_service;
    process = &posix::process_service;
    serial = linux_serial_ops();
}

}  // namespace platform
