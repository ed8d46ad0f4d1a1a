// platform/linux/dos_paths.cpp - paths as the DOS side writes them, on
// Linux: drive letters through the environment, backslashes as separators,
// and the name lookup that ignores case.
#include <sys/stat.h>

#include <cstdlib>

#include <string>

#include "platform/files.h"
#include "platform/process.h"

namespace platform {

namespace {

// Where a DOS emulator keeps drive C: by default, under the home directory.
constexpr const char* default_drive_c = "/.dosemu/drive_c";

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string env_text(const char* name) {
    const char* v = process ? process->env(name) : nullptr;
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string link_target(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out = real;
    std::free(real);
    return out;
}

bool is_directory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

mapped_path map_dos_path(std::string_view dos) {
    mapped_path out;
    std::string rest(dos);
    for (char& c : rest)
        if (c == '\\') c = '/';
    if (rest.size() < 2 || rest[1] != ':' || !is_drive_letter(rest[0])) {
        out.path = dos_path("", rest);
        return out;
    }
    const char letter = char(rest[0] >= 'a' ? rest[0] - 'a' + 'A' : rest[0]);
    out.variable = std::string("ZINTRA_DRIVE_") + letter;
    std::string root = env_text(out.variable.c_str());
    if (root.empty() && letter == 'C') {
        const std::string home = env_text("HOME");
        if (!home.empty() && is_directory((home + default_drive_c).c_str())) root = home + default_drive_c;
    }
    if (root.empty()) return out;
    // "C:BBS" (relative to the drive's current directory) is taken from
    // the drive's root like "C:\BBS": a door has no current directory on
    // the BBS's drives.
    out.path = dos_path(root, std::string_view(rest).substr(2));
    return out;
}

}  // namespace platform
