// platform/linux/serial_lock.h - the serial device held for the door alone,
// as Linux serial programs agree among themselves:
//
// - A UUCP lock file, LCK..<name> in the lock directory (ZINTRA_LOCK_DIR,
//   default /var/lock), where <name> is the device's own file name
//   (/dev/ttyS0 gives LCK..ttyS0; a link such as /dev/modem is followed
//   first). It holds the holder's process number as ten ASCII characters
//   and a line end ("%10d\n"); the older four-byte binary form is read
//   too. A lock file of a live process refuses the device, unless that
//   process is the door itself or one of its parents (the BBS that started
//   the door may hold its line); one of a process that is gone is stale and
//   removed; one that names no process refuses the device, since whoever
//   wrote it cannot be asked. Without a lock file the door writes its own,
//   when the directory lets it, and removes it when it gives the device up,
//   at exit and on a signal as well.
// - A non-blocking exclusive flock on the open device, as other terminal
//   programs take it. A device another program holds so is refused; the
//   holder is named from /proc/locks where it can be, and a parent of the
//   door holding it is let be, as with the lock file.
//
// A refusal leaves a message that names the device and, where it is known,
// the program that holds it.
#pragma once
#include <string>

namespace platform::posix {

// Takes the lock file for the device at path (the port's name, "COM1",
// for the message). True when the door may open the device; false with
// problem set when it must not.
bool take_line_lock(const char* port_name, const char* path, std::string& problem);
// Takes the flock on the opened device. True when the door may use it;
// false with problem set when another program holds it.
bool take_device_flock(int fd, const char* port_name, const char* path, std::string& problem);
// Whether the door would be refused the device: by a lock file of another
// live program, or by another program's flock on it. It only looks: no
// lock file is written or removed and the device is not opened. True with
// problem set (the refusal the door would give) when held.
bool line_held(const char* port_name, const char* path, std::string& problem);
// Removes the door's own lock file, if it wrote one. Safe in a signal
// handler and in a child process (only the process that wrote it removes it).
void release_line_lock();

}  // namespace platform::posix
