// session/bbs_paths.cpp - the BBS's directories mapped to this system.
#include "session/bbs_paths.h"

#include "session/door_info.h"

namespace session {

namespace {

// A directory that a drive letter names without a mapping yields nothing.
bool unmapped(const platform::mapped_path& m) { return m.path.empty() && !m.variable.empty(); }

std::string file_in(std::string_view dir, std::string_view name) {
    platform::mapped_path m = platform::map_dos_path(dir);
    if (unmapped(m)) return std::string();
    return platform::dos_path(m.path, name);
}

}  // namespace

platform::mapped_path main_dir_mapping() { return platform::map_dos_path(text(door_info.main_dir)); }

std::string main_dir_file(std::string_view name) { return file_in(text(door_info.main_dir), name); }

std::string drop_dir_file(std::string_view name) { return file_in(text(door_info.drop_dir), name); }

std::string main_dir_stem(std::string_view name) {
    platform::mapped_path m = main_dir_mapping();
    if (unmapped(m)) return std::string();
    std::string stem = m.path;
    if (!stem.empty() && stem.back() != '/') stem += '/';
    return stem + std::string(name);
}

}  // namespace session
