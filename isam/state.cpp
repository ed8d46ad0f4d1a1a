// isam/state.cpp - the record layer's state and its reset.
#include "isam/state.h"

namespace isam {

record_state record_layer;

void reset_record_layer() { record_layer = record_state{}; }

int16_t set_isam_error(int16_t code, int16_t file) {
    isam_error = code;
    isam_error_file = file;
    return code;
}

int16_t report(const isam_status& outcome) {
    isam_error = outcome.status;
    isam_error_file = outcome.file;
    file_error = outcome.cause;
    return outcome.status;
}

}  // namespace isam
