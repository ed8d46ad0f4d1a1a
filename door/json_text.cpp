// door/json_text.cpp - CP437 text as JSON strings (see json_text.h).
#include "door/json_text.h"

#include <cstdio>

#include "platform/linux/cp437.h"

namespace door {

std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, byte 0x82 would be negative without this cast and be escaped as a
        // control byte instead of reaching the CP437 branch.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            out += buf;
        } else if (c >= 0x80) {
            out += platform::posix::cp437_utf8(c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace door
