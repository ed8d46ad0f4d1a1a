// session/bbs_paths.h - where the BBS's files lie on this system: the main
// directory that DOOR.SYS names and the drop-file directory that the
// configuration names, each as the BBS writes it (a DOS path with a drive
// letter and backslashes, or a path of this system), and the files in them,
// found by their whole name in any case.
#pragma once
#include <string>
#include <string_view>

#include "platform/files.h"

namespace session {

// door_info.main_dir on this system (see platform::map_dos_path).
platform::mapped_path main_dir_mapping();

// A file of the main directory, or of the drop-file directory: the entry
// that matches name in any case, else name as spelt (a file to create).
// Empty when the directory's drive has no mapping, so that nothing is ever
// looked for or created in the door's own directory in its place.
std::string main_dir_file(std::string_view name);
std::string drop_dir_file(std::string_view name);

// The stem of a file set in the main directory ("<dir>/USERS"): the engine
// adds the extension and finds the whole name in any case. Empty as above.
std::string main_dir_stem(std::string_view name);

}  // namespace session
