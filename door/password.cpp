// door/password.cpp - the password challenge.
#include "door/password.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "door/caller_log.h"
#include "door/field_editor.h"
#include "door/main_flow.h"
#include "session/display.h"
#include "session/door_info.h"
#include "session/input.h"
#include "session/terminal.h"

namespace door {

using session::bell;
using session::line_end;
namespace {

constexpr int16_t tries = 5;
// Twelve positions that take any printable character.
constexpr const char* password_mask = "XXXXXXXXXXXX";

// Blanks what was typed, so no copy of it outlives the comparison.
void forget(std::vector<char>& field) {
    volatile char* p = field.data();
    for (size_t i = 0; i < field.size(); ++i) p[i] = 0;
}

}  // namespace

uint8_t challenge_password() {
    std::string_view password = session::text(session::door_info.password);
    // The entry field holds as many characters as the password.
    std::vector<char> field(password.size() + 1);
    session::clear_screen();
    session::show_file_series("pstcal");
    for (int16_t t = 0; t < tries; ++t) {
        session::set_color(session::bright_green);
        session::fill_spaces(field.data(), int16_t(field.size()));
        state.masked_echo = 1;
        session::door_print(" Please enter Password: ");
        (void)edit_field(field.data(), password_mask, nullptr);
        state.masked_echo = 0;
        bool right = password == std::string_view(field.data());
        forget(field);
        if (right) return 0;
        // The typed text is never logged.
        log_event(event::wrong_password, "");
        session::set_color(session::bright_red);
        session::door_print("\r\n Wrong Password! ", bell::ring);
        session::set_color(session::bright_yellow);
        char text[48];
        std::snprintf(text, sizeof text, " Only %d tries left.\r\n", tries - 1 - t);
        session::door_print(text, bell::ring, line_end::new_line);
    }
    session::set_color(session::bright_white);
    session::door_print(" Sorry, you have failed verification.  You will not be granted",
                        bell::ring, line_end::new_line);
    session::door_print(" full access to the board at this time.\r\n",
                        bell::ring, line_end::new_line);
    session::press_any_key();
    return 1;
}

}  // namespace door
