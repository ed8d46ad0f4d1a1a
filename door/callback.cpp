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
//   ZINTRA damaged where    nothing; no call, the run ends as when the
//   the caller's record or  file sets cannot be opened (the damage, then
//   number lies             do_callback, in the log)
// A caller whose earlier record has verified 0 takes the same paths, and
// the store step rewrites that record instead of adding one. A chosen
// number not in the shape "(999)999-9999" is neither screened nor dialled:
// the caller is sent back to the review to correct it.
#include "door/callback.h"

#include <cstdio>
#include <string>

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
#include "platform/platform.h"
#include "session/bbs_paths.h"
#include "session/display.h"
#include "session/door_info.h"
#include "session/exit.h"
#include "session/input.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"

namespace door {

using session::bell;
using session::line_end;

callback_state callback;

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

namespace {

// Pauses, in timer ticks (18.2 a second).
constexpr int16_t other_user_ticks = 90;
constexpr int16_t before_call_ticks = 18;

void clear_hang_up_flags() {
    state.long_distance = 0;
    state.zone_call = 0;
    state.hang_up_at_end = 0;
}

// ZINTRA holds what a crash left where the caller's record or number lies
// (the sysop has been told): the verification ends as on any other
// data-file problem, before the caller is called or anything is stored.
[[noreturn]] void end_on_damage() {
    log_event(records.damage_result, "do_callback");
    session::set_color(session::bright_yellow);
    session::door_print("Sorry, Problem With Data Files", bell::ring, line_end::new_line);
    session::exit_door(0);
}

// Whose record holds a number, for a caller the name index does not find.
enum class number_holder : uint8_t { nobody, another_caller, damage };

// An empty number names no line: a caller without a business number is
// not refused because another record was stored without one.
number_holder holder_of(std::string_view number) {
    if (number.empty()) return number_holder::nobody;
    const int16_t rc = find_verify_by_phone(number);
    if (records.damage_reported) return number_holder::damage;
    if (rc != 0) return number_holder::nobody;
    // The caller's own record, which the name index does not lead to.
    if (read_holds_caller()) {
        report_damage("ZINTRA", isam::err::record_changed);
        return number_holder::damage;
    }
    return number_holder::another_caller;
}

// What ZINTRA already knows of the caller. True when the verification
// goes on. Ends the run when ZINTRA is damaged where the caller's record
// or numbers lie.
bool first_look() {
    const session::session_info& info = session::door_info;
    const bool by_name = find_verify_by_name() == 0;
    if (by_name && records.verify_read[verify_field::verified.offset] != 0) {
        log_event(event::previously_verified, "");
        session::set_color(session::bright_red);
        session::door_print("You've Already Been Verified!\r\n", bell::ring, line_end::new_line);
        clear_hang_up_flags();
        session::press_any_key();
        return false;
    }
    if (records.damage_reported) end_on_damage();
    const std::string_view home = session::text(info.home_phone);
    const std::string_view business = session::text(info.business_phone);
    if (!by_name) {
        // The numbers as the drop file gave them: one number serves one caller.
        number_holder holder = holder_of(home);
        if (holder == number_holder::nobody) holder = holder_of(business);
        if (holder == number_holder::damage) end_on_damage();
        if (holder == number_holder::another_caller) {
            log_event(event::other_users_phone, "");
            session::set_color(session::bright_red);
            session::door_print("One of the Phone Numbers you registered with belongs to",
                                bell::none, line_end::new_line);
            session::door_print("another caller!\r\n", bell::ring, line_end::new_line);
            session::set_color(session::bright_yellow);
            session::door_print("Please leave a [C]omment to the SYSOP explaining why,",
                                bell::none, line_end::new_line);
            session::door_print("and requesting a manual upgrade.\r\n", bell::none,
                                line_end::new_line);
            session::wait_ticks(other_user_ticks);
            return false;
        }
    }
    if (unindexed_at_first_look(by_name, home, business)) end_on_damage();
    if (by_name) {
        session::door_print("A Prior Verification Failed. Trying Again.\r\n", bell::none,
                            line_end::new_line);
        log_event(event::verification_retry, "");
        session::press_any_key();
        state.retry = 1;
    }
    return true;
}

// The caller looks at the numbers and changes them until content.
void review_numbers() {
    for (;;) {
        session::clear_screen();
        show_user_info();
        char answer[2] = " ";
        session::door_print("\r\n Do you wish to change either phone number? (y/N) ");
        session::input_line(answer);
        if (answer[0] != 'Y' && answer[0] != 'y') return;
        change_phone();
    }
}

// The number to call: home (1, or Enter) or business (2).
void pick_number() {
    session::set_color(session::bright_yellow);
    session::door_print("\r\n Which Number Should Be Called To Verify");
    session::door_print(" Your Access? (C/R = 1): ");
    char choice[2] = " ";
    (void)edit_field(choice, "9", nullptr);
    const session::session_info& info = session::door_info;
    choose_number(choice[0] == '2' ? session::text(info.business_phone)
                                   : session::text(info.home_phone));
}


// The chosen number cannot be called as it stands: the caller corrects it
// in the review, where the field gives the shape.
void ask_for_correction() {
    session::set_color(session::bright_red);
    session::door_print("\r\n That number must be corrected before it can be called!",
                        bell::ring, line_end::new_line);
    session::press_any_key();
}

// The sysop's lists. True when the number is to be dialled; false
// when the caller is upgraded without a call (new_level set).
bool screen_number() {
    if (check_nocall()) {
        log_event(event::nocall_match, "");
        session::clear_screen();
        session::show_file_series("NOCALL");
        callback.new_level = config.nocall_level;
        return false;
    }
    if (!check_ld()) {
        if (config.long_distance_ok == 0) {
            session::clear_screen();
            session::show_file_series("NOLONG");
            log_event(event::long_distance_upgrade, "");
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
            log_event(event::zone_upgrade, "");
            // long_distance keeps its value: a dialled long-distance zone
            // number still ends with a hang-up.
            state.zone_call = 0;
            state.hang_up_at_end = 0;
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
    session::door_print(" You will be called at ");
    session::door_print(callback.chosen_number, bell::none, line_end::new_line);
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
    // A caller who passed stays on line by the usual rules (finish_door).
    session::state.hang_up_at_exit = false;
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
    // The upgrade stands all the same; a record that could not be stored
    // (the number another record's, a full disk, a record gone meanwhile
    // that could not be added again) leaves the number unprotected and the
    // caller out of the sysop's list: the sysop is told, and the log says
    // so. Damage has told them already.
    const int16_t stored = save_verify_record({session::text(session::door_info.user_name),
                                               callback.chosen_number, state.verified_count,
                                               state.retry != 0});
    if (stored != 0 && !records.damage_reported) {
        log_event(stored, "save_verify_record");
        char text[240];
        std::snprintf(
            text, sizeof text,
            "\r\nZINTRA: the record of %s at %s was not stored (error %d%s); "
            "the number is unprotected: store it with zintra-admin verify\r\n",
            std::string(session::text(session::door_info.user_name)).c_str(),
            callback.chosen_number.c_str(), int(stored),
            stored == isam::err::key_exists ? ": another caller's record holds the number" : "");
        session::local_write(text);
    }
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
        session::door_print("Sorry, Problem With Data Files", bell::ring, line_end::new_line);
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
        if (unindexed_number(callback.chosen_number)) end_on_damage();
        // Upgraded without a call, or called back and passed: store it.
        const bool dial = screen_number();
        if (!dial || call_back()) store_outcome();
    }
    (void)isam::stop_isam();
}

void report_save_failure() {
    log_event(event::user_not_updated, "");
    session::set_color(session::bright_red);
    session::door_print("\r\n Unable to save caller information!", bell::ring, line_end::new_line);
    session::door_print(" Please notify sysop, for manual upgrade.\r\n", bell::none,
                        line_end::new_line);
    // TRUXDOS.DAT leads to the caller's record; when something other than a
    // file stands in its place, the sysop is told what.
    const std::string trux = session::drop_dir_file("TRUXDOS.DAT");
    if (const char* kind = platform::not_a_file(trux.c_str()))
        session::local_write(trux + " is " + kind + ", not a file\r\n");
    session::press_any_key();
    finish_door();
}

}  // namespace door
