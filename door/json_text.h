// door/json_text.h - the BBS's texts (CP437 bytes: names, log lines, the
// values of its files) as JSON strings, for the machine-readable reports of
// the door's set-up check and of the sysop's tool.
#pragma once
#include <string>
#include <string_view>

namespace door {

// A JSON string, quotes included: each CP437 byte as the character the
// door's local screen shows for it (in UTF-8), the control bytes as \u
// escapes, '"' and '\' escaped.
std::string json_text(std::string_view cp437);

}  // namespace door
