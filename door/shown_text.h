// door/shown_text.h - the BBS's texts (CP437 bytes: names, log lines, the
// values of its files) as a line of a report on the sysop's terminal, for
// the door's set-up check and modem test and for the sysop's tool.
// door/json_text.h gives the same texts for the machine-readable reports.
#pragma once
#include <string>
#include <string_view>

namespace door {

// Each character as the door's local screen shows it (in UTF-8, or its
// plain stand-in on another terminal), a control byte as a visible escape
// ("\x1B"), so that no byte of a name, a log line or a file's value
// reaches the terminal as a control.
std::string shown_text(std::string_view cp437, bool utf8);

// True when the locale (LC_ALL, else LC_CTYPE, else LANG) says the
// terminal shows UTF-8.
bool terminal_shows_utf8();

}  // namespace door
