// session/door_info.h - the caller and session data of one run: what the
// BBS's drop file (DOOR.SYS) says about the caller on line, the three values
// the door sets from its configuration, and the session times. One instance,
// door_info, lives for the whole run; every part of the door reads it by
// field name. It also carries the 141-byte record of the BBS file
// TRUXDOS.DAT.
//
// Text fields are zero-terminated character arrays one longer than the most
// characters they hold; longer input is cut to fit. Use set_text() to fill
// one and text() to read one as a string_view.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace session {

template <size_t N> using text_field = std::array<char, N + 1>;

// Copies at most N characters of s into the field, always terminating it.
template <size_t M>
void set_text(std::array<char, M>& field, std::string_view s) {
    size_t n = s.size() < M - 1 ? s.size() : M - 1;
    if (n) std::memcpy(field.data(), s.data(), n);
    field[n] = '\0';
}
// The field's text up to its terminator.
template <size_t M>
std::string_view text(const std::array<char, M>& field) {
    size_t n = 0;
    while (n < M && field[n] != '\0') ++n;
    return {field.data(), n};
}

// TRUXDOS.DAT: the BBS's record of the session, of which the door uses the
// caller's user key. Layout (bytes, nothing else is interpreted):
//   offset size  field
//      0    48   the BBS's own data
//     48    32   user key of the caller's record in the USERS file set
//     80    61   the BBS's own data
constexpr size_t truxdos_size = 141;
constexpr size_t truxdos_user_key_offset = 48;
constexpr size_t truxdos_user_key_size = 32;
static_assert(truxdos_user_key_offset + truxdos_user_key_size <= truxdos_size);

struct session_info {
    // Set by the door from its configuration before open_session runs.
    text_field<49> drop_dir{};        // holds DOOR.SYS and TRUXDOS.DAT; no trailing separator
    uint16_t drop_dir_given = 0;      // the configured directory's length when drop_dir cut it
    text_field<59> bbs_name{};        // "Returning to %s." on exit
    uint8_t pcboard = 0;              // 1: PCBoard wording, no DUMMYLOK.DAT node test

    // Filled by read_drop_file (the DOOR.SYS line in brackets).
    int16_t local_mode = 0;           // [1] port 0: caller at the local console, nothing sent remotely
    int16_t com_port = 0;             // [1] 0 COM1, 1 COM2, ...
    uint32_t baud = 0;                // [2] caller's connect rate, shown on the status line
    int16_t data_bits = 0;            // [3]
    int16_t node = 0;                 // [4] node number; may be forced to 0 by the node rules
    uint32_t port_speed = 0;          // [5] rate the port is programmed to
    int16_t screen_on = 0;            // [6]
    int16_t printer_on = 0;           // [7]
    int16_t page_bell = 0;            // [8] read by the door's error beep
    int16_t caller_alarm = 0;         // [9]
    text_field<32> user_name{};       // [10] caller's full name
    text_field<25> first_name{};      // first word of user_name, capitalised ("John")
    text_field<25> last_name{};       // second word, capitalised; empty for a one-word name
    text_field<30> city{};            // [11]
    text_field<15> home_phone{};      // [12] as the BBS stores it
    text_field<17> business_phone{};  // [13] as the BBS stores it
    text_field<20> password{};        // [14] caller's BBS password: never shown in the clear
    int16_t security_level = 0;       // [15]
    int32_t times_on = 0;             // [16] number of calls
    text_field<9> last_call_date{};   // [17]
    int16_t minutes_left = 0;         // [19] minutes left when the door started
    int16_t ansi = 0;                 // [20] caller's terminal takes ANSI sequences
    int16_t page_length = 0;          // [21] lines per page; 0 never stops
    int16_t expert = 0;               // [22]
    text_field<9> expiration_date{};  // [25] subscription end date
    int32_t record_number = 0;        // [26]
    int32_t uploads = 0;              // [28]
    int32_t downloads = 0;            // [29]
    int32_t download_k_today = 0;     // [30]
    int32_t download_k_max = 0;       // [31]
    text_field<8> birth_date{};       // [32]
    text_field<49> main_dir{};        // [33] BBS main directory: its ISAM files, DUMMYLOK.DAT
    text_field<49> gen_dir{};         // [34]
    text_field<15> sysop_name{};      // [35] first word of the sysop's name
    // The optional tail, lines 36 to 52.
    text_field<31> alias{};           // [36]
    text_field<11> event_time{};      // [37] stored as read, line end included
    int16_t default_color = 14;       // [41]
    int16_t time_credit = 0;          // [42] minutes added to the time left; the sysop and chat change it
    text_field<11> new_files_date{};  // [43] stored as read, line end included
    int16_t files_max = 0;            // [46]
    int16_t files_today = 0;          // [47]
    int32_t upload_k_total = 0;       // [48]
    int32_t download_k_total = 0;     // [49]
    int32_t doors_opened = 0;         // [51]
    int32_t messages_left = 0;        // [52]

    // Session values, set by open_session and the input loops.
    int64_t session_start = 0;        // calendar seconds: base of the session time limit
    text_field<5> start_time_text{};  // "HH:MM", local time at start
    int64_t last_activity = 0;        // calendar seconds: start of the current wait for input

    // TRUXDOS.DAT as read_truxdos left it.
    std::array<uint8_t, truxdos_size> truxdos_record{};
};

extern session_info door_info;

inline std::span<const uint8_t, truxdos_user_key_size> truxdos_user_key() {
    return std::span<const uint8_t, truxdos_user_key_size>(
        door_info.truxdos_record.data() + truxdos_user_key_offset, truxdos_user_key_size);
}

}  // namespace session
