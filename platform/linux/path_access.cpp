// platform/linux/path_access.cpp - what this user may do with a path, from
// stat and the system's own access test.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

namespace {

bool member_of(gid_t gid) {
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[size_t(i)] == gid) return true;
    return false;
}

}  // namespace

path_access access_of(const char* path) {
    path_access a;
    struct stat st {};
    if (stat(path, &st) != 0) return a;
    a.exists = true;
    a.directory = S_ISDIR(st.st_mode);
    a.regular = S_ISREG(st.st_mode);
    a.char_device = S_ISCHR(st.st_mode);
    a.readable = ::access(path, R_OK) == 0;
    a.writable = ::access(path, W_OK) == 0;
    a.group_can_rw = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    a.in_group = member_of(st.st_gid);
    if (const group* g = getgrgid(st.st_gid)) a.group = g->gr_name;
    else a.group = std::to_string(st.st_gid);
    return a;
}

}  // namespace platform
