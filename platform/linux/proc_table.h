// platform/linux/proc_table.h - the system's tables of processes and locks
// as the Linux code reads them: what a process calls itself, and the lines
// of /proc/locks. Used to name the program that holds a file or a line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::posix {

// What process pid calls itself (/proc/PID/comm), printable characters
// only; empty when it cannot be known.
std::string program_name(pid_t pid);

// One line of /proc/locks, such as
//   "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
// pid is -1 for an open-file-description lock; a waiter's line ("->")
// has waiting set.
struct proc_lock {
    bool flock = false;  // an flock, not a region lock
    bool waiting = false;
    pid_t pid = 0;
    dev_t device = 0;
    ino_t inode = 0;
};
std::vector<proc_lock> read_proc_locks();

}  // namespace platform::posix
