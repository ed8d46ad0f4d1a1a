// tools/isamcheck/sets.cpp - the door's file-set shapes as the tool uses them.
#include "tools/isamcheck/sets.h"

#include "door/records.h"
#include "pager/frame.h"
#include "platform/files.h"

namespace isamcheck {

namespace {

constexpr set_shape shape_of(const char* name, const isam::isam_file_def& d) {
    return {name,
            d.file_number,
            d.record_length,
            d.data_extension,
            d.index_count,
            d.index_extension,
            d.index_defs,
            d.first_field_name,
            d.last_field_name};
}

}  // namespace

// The shapes are the door's own definitions (door/records.h, constexpr and
// needing nothing of the door's library), so the tool and the door can
// never disagree about them.
constinit const std::array<set_shape, 3> door_sets = {{
    shape_of("DUMMYLOK", door::dummylok_definition()),
    shape_of("USERS", door::users_definition()),
    shape_of("ZINTRA", door::zintra_definition()),
}};

// Only pointers to the stem, the index definitions and the field names go into the definition,
// with no text copied here. A set without indexes, such as DUMMYLOK, gets index_mode 0 whatever
// mode the caller asks for.
isam::isam_file_def make_def(const set_shape& shape, const char* stem, int16_t mode) {
    isam::isam_file_def d;
    d.file_name = stem;
    d.file_number = shape.file_number;
    d.record_length = shape.record_length;
    d.data_extension = shape.data_extension;
    d.data_mode = mode;
    d.index_count = shape.index_count;
    d.index_extension = shape.index_extension;
    d.index_mode = shape.index_count > 0 ? mode : 0;
    d.index_defs = shape.indexes;
    d.first_field_name = shape.first_field_name;
    d.last_field_name = shape.last_field_name;
    return d;
}

std::string data_path(const std::string& dir, const set_shape& shape) {
    return platform::dos_path(dir, std::string(shape.name) + ".DAT");
}

std::string index_path(const std::string& dir, const set_shape& shape) {
    return platform::dos_path(dir, std::string(shape.name) + ".IDX");
}

void set_up_tables(int16_t s, const set_shape& shape) {
    // The door's definitions always fit.
    (void)isam::set_up_set_tables(s, make_def(shape, shape.name, 0));
}

}  // namespace isamcheck
