// platform/linux/open_files.cpp - which other processes have a file open or
// hold a lock on it, from the system's tables: every process's descriptors
// under /proc/PID/fd, and the lock holders in /proc/locks. A program run
// under a DOS emulator keeps its files open and locked through the
// emulator's own descriptors, so this is how it shows.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace platform {

namespace {

using file_id = std::pair<dev_t, ino_t>;

std::string program_of(int32_t pid) {
    std::string name;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) name = buf;
        std::fclose(f);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name.empty() ? "?" : name;
}

}  // namespace

std::vector<file_holder> file_holders(const std::vector<std::string>& paths) {
    std::set<file_id> ids;
    for (const std::string& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
    }
    std::set<int32_t> pids;
    if (ids.empty()) return {};
    const int32_t self = int32_t(::getpid());
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0 || pid == self) continue;
            const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
            DIR* d = ::opendir(fds.c_str());
            if (d == nullptr) continue;  // gone, or another user's
            while (const dirent* f = ::readdir(d)) {
                if (f->d_name[0] == '.') continue;
                struct stat st {};
                if (::stat((fds + "/" + f->d_name).c_str(), &st) == 0 &&
                    ids.count({st.st_dev, st.st_ino})) {
                    pids.insert(int32_t(pid));
                    break;
                }
            }
            ::closedir(d);
        }
        ::closedir(proc);
    }
    // Lines such as "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; an
    // open-file-description lock shows PID -1 (its holder has the file
    // open, and so was found above).
    if (FILE* locks = std::fopen("/proc/locks", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, locks)) {
            char kind[16], adv[16], mode[16];
            long pid = 0;
            unsigned maj = 0, min = 0;
            unsigned long ino = 0;
            const char* at = line;
            while (*at && *at != ':') ++at;
            if (*at != ':') continue;
            ++at;
            if (std::sscanf(at, " %15s %15s %15s %ld %x:%x:%lu", kind, adv, mode, &pid, &maj, &min,
                            &ino) != 7)
                continue;
            if (pid <= 0 || pid == self) continue;
            if (ids.count({makedev(maj, min), ino_t(ino)})) pids.insert(int32_t(pid));
        }
        std::fclose(locks);
    }
    std::vector<file_holder> out;
    for (int32_t pid : pids) out.push_back({pid, program_of(pid)});
    return out;
}

}  // namespace platform
