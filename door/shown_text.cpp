// door/shown_text.cpp - CP437 text for the sysop's terminal (see
// shown_text.h).
#include "door/shown_text.h"

#include <cstdio>

#include "platform/linux/cp437.h"
#include "platform/platform.h"

namespace door {

std::string shown_text(std::string_view s, bool utf8) {
    std::string out;
    for (char ch : s) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the test for
        // controls below.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            // An escape is four characters and the closing null, five bytes in all: 0x07 becomes
            // \x07.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(c));
            out += buf;
        } else if (c < 0x80) {
            out += ch;
        } else if (utf8) {
            out += platform::posix::cp437_utf8(c);
        } else {
            out += platform::posix::cp437_ascii(c);
        }
    }
    return out;
}

// Looks up the three variables anew at each call and leaves their order of precedence to
// locale_is_utf8.
bool terminal_shows_utf8() {
    return platform::posix::locale_is_utf8(platform::process->env("LC_ALL"),
                                           platform::process->env("LC_CTYPE"),
                                           platform::process->env("LANG"));
}

}  // namespace door
