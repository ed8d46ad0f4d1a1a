// platform/linux/open_files.cpp - which other processes have a file open or
// hold a lock on it, from the system's tables: every process's descriptors
// under /proc/PID/fd, and the lock holders in /proc/locks. A program run
// under a DOS emulator keeps its files open and locked through the
// emulator's own descriptors, so this is how it shows.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/linux/proc_table.h"

namespace platform {

namespace {

using file_id = std::pair<dev_t, ino_t>;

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
    // The lock holders; an open-file-description lock shows PID -1 (its
    // holder has the file open, and so was found above).
    for (const posix::proc_lock& l : posix::read_proc_locks())
        if (!l.waiting && l.pid > 0 && l.pid != self && ids.count({l.device, l.inode}))
            pids.insert(int32_t(l.pid));
    std::vector<file_holder> out;
    for (int32_t pid : pids) {
        const std::string name = posix::program_name(pid);
        out.push_back({pid, name.empty() ? "?" : name});
    }
    return out;
}

}  // namespace platform
