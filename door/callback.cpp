// door/callback.cpp - the verification procedure.
//
// Outcomes, and what each stores:
//   already verified        nothing; no review, no call, no hang-up (704)
//   number of another       nothing (708)
//   no-call list            nocall_level, verify_record with verified 0 (702)
//   long distance refused   auto_level, verified 0, no hang-up (701)
//   zone, zone dialling off auto_level, verified 0 (717)
//   no connection           nothing (706, 714 or 715 as the modem said)
//   wrong password 5 times  nothing (706, 707, 712 each)
//   right password          verified_level, verified 1 (706, 707; 703 later)
// A caller whose earlier record has verified 0 takes the same paths, and
// the store step rewrites that record instead of adding one. A chosen
// number not in the shape "(999)999-9999" is neither screened nor dialled:
// the caller is sent back to the review to correct it.
#include "door/callback.h"

#include "door/caller_log.h"
#include "door/config.h"
#include "door/dial_back.h"
#include "door/field_editor.h"
#include "door/main_flow.h"
#include "door/password.h"
#include "door/phone_review.h"
#include "door/records.h"
#include "door/screening.h"
#include "isam/engine.h"
#include "pager/frame.h"
#include "session/display.h"
#include "session/door_info.h"
#include "session/exit.h"
#include "session/input.h"
#include "session/serial.h"
#include "session/terminal.h"

namespace door {

callback_state callback;

namespace {

// Pauses, in timer ticks (18.2 a second).
constexpr int16_t other_user_ticks = 90;
constexpr int16_t before_call_ticks = 18;

void clear_hang_up_flags() {
    state.long_distance = 0;
    state.zone_call = 0;
    config.hang_up_at_end = 0;
}

// An empty number names no line: a caller without a business number is
// not refused because another record was stored without one.
bool held_by_another(std::string_view number) {
    return !number.empty() && find_verify_by_phone(number) == 0;
}

// What ZINTRA already knows of the caller. True when the verification
// goes on.
bool first_look() {
    const session::session_info& info = session::door_info;
    if (find_verify_by_name() == 0) {
        if (records.verify_read[verify_field::verified.offset] != 0) {
            log_event(704, "");
            session::set_color(session::bright_red);
            session::door_print("You've Already Been Verified!\r\n", 1, 1);
            clear_hang_up_flags();
            session::press_any_key();
            return false;
        }
        session::door_print("A Prior Verification Failed. Trying Again.\r\n", 0, 1);
        log_event(705, "");
        session::press_any_key();
        state.retry = 1;
        return true;
    }
    // The numbers as the drop file gave them: one number serves one caller.
    if (held_by_another(session::text(info.home_phone)) ||
        held_by_another(session::text(info.business_phone))) {
        log_event(708, "");
        session::set_color(session::bright_red);
        session::door_print("One of the Phone Numbers you registered with belongs to", 0, 1);
        session::door_print("another caller!\r\n", 1, 1);
        session::set_color(session::bright_yellow);
        session::door_print("Please leave a [C]omment to the SYSOP explaining why,", 0, 1);
        session::door_print("and requesting a manual upgrade.\r\n", 0, 1);
        session::wait_ticks(other_user_ticks);
        return false;
    }
    return true;
}

// The caller looks at the numbers and changes them until content.
void review_numbers() {
    for (;;) {
        session::clear_screen();
        show_user_info();
        char answer[2] = " ";
        session::door_print("\r\n Do you wish to change either phone number? (y/N) ", 0, 0);
        session::input_line(answer);
        if (answer[0] != 'Y' && answer[0] != 'y') return;
        change_phone();
    }
}

// The number to call: home (1, or Enter) or business (2).
void pick_number() {
    session::set_color(session::bright_yellow);
    session::door_print("\r\n Which Number Should Be Called To Verify", 0, 0);
    session::door_print(" Your Access? (C/R = 1): ", 0, 0);
    char choice[2] = " ";
    (void)edit_field(choice, "9", nullptr);
    const session::session_info& info = session::door_info;
    choose_number(choice[0] == '2' ? session::text(info.business_phone)
                                   : session::text(info.home_phone));
}

// "(999)999-9999" exactly. The lists and the dial string read the number
// by position, so a number of any other shape would be screened as some
// other number and dial a stranger.
bool in_dialling_shape(std::string_view n) {
    constexpr std::string_view shape = "(999)999-9999";
    if (n.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = n[i] >= '0' && n[i] <= '9';
        if (shape[i] == '9' ? !digit : n[i] != shape[i]) return false;
    }
    return true;
}

// The chosen number cannot be called as it stands: the caller corrects it
// in the review, where the field gives the shape.
void ask_for_correction() {
    session::set_color(session::bright_red);
    session::door_print("\r\n That number must be corrected before it can be called!", 1, 1);
    session::press_any_key();
}

// The sysop's lists. True when the number is to be dialled; false
// when the caller is upgraded without a call (new_level set).
bool screen_number() {
    if (check_nocall()) {
        log_event(702, "");
        session::clear_screen();
        session::show_file_series("NOCALL");
        callback.new_level = config.nocall_level;
        return false;
    }
    if (!check_ld()) {
        if (config.long_distance_ok == 0) {
            session::clear_screen();
            session::show_file_series("NOLONG");
            log_event(701, "");
            clear_hang_up_flags();
            callback.new_level = config.auto_level;
            return false;
        }
        state.long_distance = 1;
    }
    if (check_zone()) {
        if (config.zone_dial_ok == 0) {
            session::clear_screen();
            session::show_file_series("NOLONG");
            log_event(717, "");
            // long_distance keeps its value: a dialled long-distance zone
            // number still ends with a hang-up.
            state.zone_call = 0;
            config.hang_up_at_end = 0;
            callback.new_level = config.auto_level;
            return false;
        }
        state.zone_call = 1;
    }
    return true;
}

// The call and the password. True when the caller passed.
bool call_back() {
    session::clear_screen();
    session::show_file_series("precal");
    session::set_color(session::bright_cyan);
    session::door_print(" You will be called at ", 0, 0);
    session::door_print(callback.chosen_number, 0, 1);
    session::new_lines(1);
    session::press_any_key();
    session::wait_ticks(before_call_ticks);
    // The door drops the line itself. Without a connection the flag stays
    // set for the rest of the run: there is no caller left to lose.
    state.carrier_loss_expected = 1;
    if (!dial_back()) return false;
    state.carrier_loss_expected = 0;
    if (challenge_password()) return false;
    state.verified_count = 1;
    return true;
}

// The caller's user record and the verify_record. The user record
// goes first: when it cannot be rewritten (held by the BBS, a disk error)
// nothing is stored, the sysop is asked for the upgrade, and the caller's
// next run starts afresh instead of finding a record that says "verified"
// over a level that never changed.
void store_outcome() {
    if (Read_User() != 0) {
        log_event(isam::isam_error, "Read_User");
        report_save_failure();
    }
    user_record& work = records.user_work;
    const session::session_info& info = session::door_info;
    set_level(work, callback.new_level);
    put_field(work, user_field::business_phone, session::text(info.business_phone),
              user_phone_chars);
    put_field(work, user_field::home_phone, session::text(info.home_phone), user_phone_chars);
    if (save_user_record() != 0) {
        log_event(isam::isam_error, "save_user_record");
        report_save_failure();
    }
    // A refused add (the number is another record's) leaves ZINTRA as it
    // was; the upgrade stands all the same.
    (void)save_verify_record();
}

}  // namespace

void choose_number(std::string_view number) {
    callback.chosen_number = std::string(number.substr(0, chosen_number_max));
    const std::string& n = callback.chosen_number;
    callback.area_code = n.size() > 1 ? n.substr(1, 3) : std::string();
    callback.area_exchange = n.substr(0, 8);
}

void do_callback() {
    callback.new_level = config.verified_level;
    session::set_color(session::bright_yellow);
    session::new_lines(1);
    if (Open_Isam() != 0) {
        log_event(isam::isam_error, "do_callback");
        session::door_print("Sorry, Problem With Data Files", 1, 1);
        session::exit_door(0);
    }
    if (first_look()) {
        session::show_file_series("INFO");
        for (;;) {
            review_numbers();
            pick_number();
            if (in_dialling_shape(callback.chosen_number)) break;
            ask_for_correction();
        }
        // Upgraded without a call, or called back and passed: store it.
        const bool dial = screen_number();
        if (!dial || call_back()) store_outcome();
    }
    (void)isam::stop_isam();
}

void report_save_failure() {
    log_event(713, "");
    session::set_color(session::bright_red);
    session::door_print("\r\n Unable to save caller information!", 1, 1);
    session::door_print(" Please notify sysop, for manual upgrade.\r\n", 0, 1);
    session::press_any_key();
    finish_door();
}

}  // namespace door
