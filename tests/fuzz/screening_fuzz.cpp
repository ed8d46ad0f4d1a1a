// tests/fuzz/screening_fuzz.cpp - the three number lists over any bytes and
// any chosen number. The input's first line (at most 20 bytes) is the number
// the caller chose; the rest is written as NOCALL.DAT, LOCAL.DAT and
// ZONE.DAT. An input without a line end leaves the lists missing, so the
// checks create them.
#include <string>
#include <string_view>

#include "door/callback.h"
#include "door/screening.h"
#include "session/door_info.h"
#include "session/state.h"
#include "tests/fuzz/support.h"

namespace {
constexpr const char* lists[] = {"NOCALL.DAT", "LOCAL.DAT", "ZONE.DAT"};
constexpr size_t number_max = 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fresh_machine();
    session::reset();
    session::set_text(session::door_info.main_dir, ".");
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t eol = in.find('\n');
    bool have_lists = eol != std::string_view::npos;
    std::string_view number = in.substr(0, have_lists ? eol : in.size());
    if (number.size() > number_max) number = number.substr(0, number_max);
    door::choose_number(number);
    for (const char* name : lists) {
        if (have_lists) fuzz::write_file(name, in.substr(eol + 1));
        else fuzz::remove_file(name);
    }

    const int16_t nocall = door::check_nocall();
    const int16_t local = door::check_ld();
    const int16_t zone = door::check_zone();
    fuzz::require((nocall == 0 || nocall == 1) && (local == 0 || local == 1) &&
                      (zone == 0 || zone == 1),
                  "the checks answer 0 or 1");
    if (!have_lists) {
        fuzz::require(nocall == 0 && local == 0 && zone == 0, "a list just created matches nothing");
        for (const char* name : lists)
            fuzz::require(fuzz::read_file(name) == "9999\r\n", "a missing list is created as 9999");
    }
    return 0;
}
