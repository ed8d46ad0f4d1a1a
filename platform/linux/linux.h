// platform/linux/linux.h - the Linux implementations of the platform
// services, one record each, as use_linux() installs them. The simulated
// files layer of the tests wraps posix::file_service; nothing else above
// platform/ names these.
#pragma once
#include <sys/types.h>
#include <time.h>

#include "platform/platform.h"

namespace platform::posix {

extern const console_ops console_service;    // console.cpp
extern const clock_ops clock_service;        // clock.cpp
extern const speaker_ops speaker_service;    // speaker.cpp
extern const file_ops file_service;          // files.cpp
extern const process_ops process_service;    // process.cpp

// The file service's reads through mappings (file_map.cpp).
const uint8_t* map_file(int32_t handle, const uint8_t* old, int64_t old_length, int64_t length);
void unmap_file(const uint8_t* base, int64_t length);
bool copy_mapped(uint8_t* to, const uint8_t* from, int32_t len);

// Writes as pwrite does, through interruptions: the count, or -errno when
// nothing was written (page_writer.cpp).
int32_t write_fully(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len);
// The same for a write that a kill of this process must not cut in two (one
// across a page boundary): it lands whole or, when the kill comes first,
// not at all. Guarded by the process's standing writer, started at the
// first need, or else made by a vfork child. One thread of a process at a
// time.
int32_t write_whole(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len);
// The standing writer's process number, 0 while this process has none.
pid_t page_writer_pid();

// A serial device that is never there: every open fails. Installed until
// the serial driver is, and by the simulation until a test puts its line.
extern const serial_ops no_serial_device;    // install.cpp

// The terminal hand-over shared by the console and the process: put the
// terminal back as it was found (termios, scroll region, cursor shown,
// attributes reset). Safe to call more than once and from a signal
// handler's exit path (async-signal-safe calls only).
void restore_terminal();
// Raw mode and the window again after the shell, and the normal mode
// before it (the scroll region stays on the window rows).
void suspend_terminal();
void resume_terminal();

// Termination signals are not acted on inside their handler: the handler
// notes the signal, and the next safe point (a console operation, a clock
// reading, a wait) calls the process's on_terminate with it.
void deliver_pending_signal();
bool terminate_handler_installed();
// Until the process's on_terminate is installed, the signals that would end
// the door in order go to handler instead (the console's, which gives the
// terminal back before the process dies of the signal).
void guard_ending_signals(void (*handler)(int));
// Faults give the terminal back before they take their course. Once.
void guard_fault_signals();

// The broken-down time of the C library as the clock service reports it.
local_time from_tm(const tm& parts);

}  // namespace platform::posix
