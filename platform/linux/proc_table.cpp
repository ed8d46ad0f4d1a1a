// platform/linux/proc_table.cpp - reading /proc/PID/comm and /proc/locks
// (see proc_table.h).
#include "platform/linux/proc_table.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>

namespace platform::posix {

std::string program_name(pid_t pid) {
    std::string shown;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f))
            for (const char* c = buf; *c; ++c)
                if (*c >= 0x20 && *c < 0x7f) shown.push_back(*c);
        std::fclose(f);
    }
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    return shown;
}

std::vector<proc_lock> read_proc_locks() {
    std::vector<proc_lock> out;
    FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, locks)) {
        const char* colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        proc_lock l;
        // A waiter's line reads "1: -> FLOCK ...".
        const char* at = colon + 1;
        while (*at == ' ') ++at;
        if (std::strncmp(at, "->", 2) == 0) {
            l.waiting = true;
            at += 2;
        }
        char kind[16], adv[16], mode[16];
        long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long ino = 0;
        if (std::sscanf(at, " %15s %15s %15s %ld %x:%x:%lu", kind, adv, mode, &pid, &maj, &min, &ino) !=
            7)
            continue;
        l.flock = std::strcmp(kind, "FLOCK") == 0;
        l.pid = pid_t(pid);
        l.device = makedev(maj, min);
        l.inode = ino_t(ino);
        out.push_back(l);
    }
    std::fclose(locks);
    return out;
}

}  // namespace platform::posix
