// platform/linux/cp437.h - the PC character set on a Linux terminal. The
// door's screen holds CP437 bytes; a UTF-8 terminal is sent each as its
// Unicode glyph (the smiley of 1, the arrows of 24-27, the box drawing of
// 179-218), any other terminal a plain ASCII stand-in, so that no byte
// meant as a character ever reaches the terminal as a control.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform::posix {

// The Unicode code point of a CP437 character (0 shows as a blank).
char32_t cp437_code_point(uint8_t ch);
// Its UTF-8 form, 1 to 3 bytes.
std::string_view cp437_utf8(uint8_t ch);
// A printable ASCII stand-in: the byte itself for 32-126.
char cp437_ascii(uint8_t ch);
// The CP437 byte showing a code point, or -1 when it has none. Used for
// what a UTF-8 terminal's keyboard sends.
int16_t cp437_from_code_point(char32_t cp);

// True when the locale (LC_ALL, else LC_CTYPE, else LANG) names UTF-8.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

}  // namespace platform::posix
