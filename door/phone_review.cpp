// door/phone_review.cpp - showing and changing the caller's phone numbers.
#include "door/phone_review.h"

#include <string_view>

#include "door/caller_log.h"
#include "door/field_editor.h"
#include "session/door_info.h"
#include "session/input.h"
#include "session/terminal.h"

namespace door {

using session::bell;
using session::line_end;
namespace {

// Thirteen characters, which together with a NUL fill the 14 bytes of a phone field in the USERS
// record.
constexpr const char* phone_mask = "(999)999-9999";
constexpr int16_t phone_field_bytes = 14;    // 13 characters and the terminator

// Label and value share one line because only the value ends it; the colour is left bright white.
void show_item(const char* label, std::string_view value) {
    session::set_color(session::bright_cyan);
    session::door_print(label);
    session::set_color(session::bright_white);
    session::door_print(value, bell::none, line_end::new_line);
}

}  // namespace

void show_user_info() {
    const session::session_info& info = session::door_info;
    session::set_color(session::bright_white);
    session::door_print(" Here is what we know about you so far:", bell::none, line_end::new_line);
    show_item("\r\n First name       : ", session::text(info.first_name));
    show_item(" Last name        : ", session::text(info.last_name));
    show_item(" City and State   : ", session::text(info.city));
    // The 1 and 2 in these labels are the answers change_phone accepts, so the two must stay in
    // step. The leading line break sets the numbers apart from the name and city.
    show_item("\r\n 1. Home Phone     : ", session::text(info.home_phone));
    show_item(" 2. Business Phone : ", session::text(info.business_phone));
}

// Works on door_info alone and writes no USERS record here; a later show_user_info shows the new
// number.
void change_phone() {
    // One character and its NUL; the initial blank matches neither choice.
    char answer[2] = " ";
    session::door_print("\r\n Which number would you like to change? (1-2) ");
    session::input_line(answer);
    session::new_lines(1);
    bool home = answer[0] == '1';
    // Leaves before anything is edited, stored or logged.
    if (!home && answer[0] != '2') return;

    char field[phone_field_bytes];
    session::fill_spaces(field, phone_field_bytes);
    session::door_print(home ? " Enter new home phone: " : " Enter new business phone: ");
    // Five rejections leave what was typed last, which is kept all the same.
    (void)edit_field(field, phone_mask, check_phone);
    if (home) {
        session::set_text(session::door_info.home_phone, field);
        // Logged after the store with an empty text, so this call does not pass the new number to
        // the log.
        log_event(event::changed_home_phone, "");
    } else {
        session::set_text(session::door_info.business_phone, field);
        log_event(event::changed_business_phone, "");
    }
}

}  // namespace door
