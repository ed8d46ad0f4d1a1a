// door/config.h - the door's configuration file, ZINTRA.CNF. Its first three
// lines belong to the session (drop-file directory, BBS name, PCBoard flag)
// and are read before the session opens; the eleven settings behind them
// are the door's own policy and are read once the session is up.
//
// The file is read with formatted-input rules: a text item is one word, a
// number item a decimal integer with an optional sign, any white space
// (blanks, line ends) between items. An item that cannot be read as its
// type leaves its setting at its start value and the next item is read from
// the same place, so the settings behind it shift. Nothing is validated.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace door {

constexpr size_t dial_prefix_max = 12;        // characters of dial_prefix kept
constexpr size_t config_item_count = 14;      // items of the file, the first three the session's

// Where an item was taken from: the offset in the text where it was looked
// for (after the white space before it), and whether it was there in its
// type. An item not read keeps its start value; the next item is looked for
// at the same place.
struct config_item_place {
    size_t offset = 0;
    bool read = false;
};

// The configuration file between its two reads: its text (line ends as LF,
// cut at a Ctrl-Z), the read position, and where each item was read (by
// item number - 1), for the set-up check's report.
struct config_file {
    std::string text;
    size_t pos = 0;
    std::array<config_item_place, config_item_count> places{};
};

struct door_config {
    std::string local_area_code;     // the BBS's area code, three digits
    int16_t highest_level = 0;       // callers above it are turned away
    int16_t verified_level = 0;      // level after a passed verification
    int16_t nocall_level = 0;        // level when the number is on the no-call list
    int16_t auto_level = 0;          // level of the long-distance and zone upgrades
    std::string dial_prefix;         // modem dial command, at most 12 characters
    int16_t long_distance_ok = 0;    // 0: numbers outside the local list are not dialled
    int16_t connect_delay = 0;       // seconds to wait after carrier before reading the modem
    int16_t hang_up_at_end = 0;      // nonzero: end with a callback notice and a hang-up
    int16_t dial_attempts = 0;       // dialling attempts when no carrier comes
    int16_t zone_dial_ok = 0;        // 0: zone numbers are upgraded without a call

    config_file source;              // what read_config left for read_settings
};

extern door_config config;

// Opens the file at path and reads its first three lines into door_info
// (drop_dir, bbs_name, pcboard), leaving the rest in config.source. When the
// file cannot be read it writes "\n\nCould Not Read <path>\n" to standard
// output (and, when path names no regular file, a line saying what it is)
// and ends the process with status 1; it returns only after reading.
void read_config(const char* path);

// read_config without the message and the exit: false when the file cannot
// be read (door_info and config unchanged). found is the path as found on
// this system.
bool load_config(const char* path, std::string& found);

// Reads the eleven settings from what read_config left into config and
// closes the file. With keep_source the text and the places of the items
// stay in config.source for a report.
void read_settings(bool keep_source = false);

}  // namespace door
