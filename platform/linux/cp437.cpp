// platform/linux/cp437.cpp - the CP437 table and its UTF-8 forms.
#include "platform/linux/cp437.h"

#include <array>
#include <cstring>

namespace platform::posix {
namespace {

// Code points of bytes 0-31, 127 and 128-255; 32-126 are ASCII.
constexpr std::array<char32_t, 32> low = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
// Indexed by the byte less 128: byte 130 is high[2], 0x00E9. The order is the mapping itself, and
// cp437_from_code_point turns a found index back into a byte the same way.
constexpr std::array<char32_t, 128> high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

struct utf8_form {
    std::array<char, 4> bytes{};
    uint8_t len = 0;
};

// Has no four-byte form, which is enough because the code points in both tables lie below 0x10000.
// For example 0x00E9 becomes C3 A9, and 0x2588 becomes E2 96 88.
constexpr utf8_form encode(char32_t cp) {
    utf8_form f;
    if (cp < 0x80) {
        f.bytes[0] = char(cp);
        f.len = 1;
    } else if (cp < 0x800) {
        f.bytes[0] = char(0xC0 | (cp >> 6));
        f.bytes[1] = char(0x80 | (cp & 0x3F));
        f.len = 2;
    } else {
        f.bytes[0] = char(0xE0 | (cp >> 12));
        f.bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
        f.bytes[2] = char(0x80 | (cp & 0x3F));
        f.len = 3;
    }
    return f;
}

constexpr char32_t code_point_of(uint8_t ch) {
    if (ch < 32) return low[ch];
    // Byte 127 falls between the two tables, so its glyph is given here and again in the reverse
    // lookup; the two must agree.
    if (ch == 127) return 0x2302;
    if (ch > 127) return high[size_t(ch - 128)];
    return ch;
}

constexpr std::array<utf8_form, 256> make_forms() {
    std::array<utf8_form, 256> forms{};
    for (int i = 0; i < 256; ++i) forms[size_t(i)] = encode(code_point_of(uint8_t(i)));
    return forms;
}

// Worked out at compile time and kept for the life of the program, so the views cp437_utf8 hands
// out never dangle.
constexpr std::array<utf8_form, 256> forms = make_forms();

bool names_utf8(const char* v) {
    if (!v) return false;
    for (const char* p = v; *p; ++p) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        // The tests run left to right and stop at the first mismatch, so the terminating zero ends
        // them before anything past it is read.
        if (lower(p[0]) == 'u' && lower(p[1]) == 't' && lower(p[2]) == 'f') {
            const char* q = p + 3;
            if (*q == '-' || *q == '_') ++q;
            if (q[0] == '8') return true;
        }
    }
    return false;
}

}  // namespace

char32_t cp437_code_point(uint8_t ch) { return code_point_of(ch); }

std::string_view cp437_utf8(uint8_t ch) {
    const utf8_form& f = forms[ch];
    return std::string_view(f.bytes.data(), f.len);
}

// Chosen by code point rather than by byte, so byte 0, whose table entry is 0x0020, comes out as a
// blank like 255.
char cp437_ascii(uint8_t ch) {
    if (ch >= 32 && ch < 127) return char(ch);
    char32_t cp = code_point_of(ch);
    switch (cp) {
    case 0x2190: case 0x25C4: return '<';
    case 0x2192: case 0x25BA: return '>';
    case 0x2191: case 0x25B2: return '^';
    case 0x2193: case 0x25BC: return 'v';
    case 0x2500: case 0x2550: return '-';
    case 0x2502: case 0x2551: return '|';
    case 0x0020: case 0x00A0: return ' ';
    default: break;
    }
    // The straight lines were taken by the switch above; what is left of the box drawing range is
    // corners, tees and crossings.
    if (cp >= 0x2500 && cp < 0x2580) return '+';
    // The bound reaches just past 0x25A0, so the square of byte 254 counts as a block too.
    if (cp >= 0x2580 && cp < 0x25A1) return '#';
    return '?';
}

// Control codes give -1, since neither table holds a value below 0x20: a code point of 13 is not
// taken for the note glyph of byte 13.
int16_t cp437_from_code_point(char32_t cp) {
    if (cp >= 32 && cp < 127) return int16_t(cp);
    if (cp == 0x2302) return 127;
    for (int i = 128; i < 256; ++i)
        if (high[size_t(i - 128)] == cp) return int16_t(i);
    for (int i = 1; i < 32; ++i)
        if (low[size_t(i)] == cp) return int16_t(i);
    return -1;
}

// The first of the three that is set and not empty decides, as setlocale
// would take it.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
    // A variable that is set hides the later ones even when it does not name UTF-8: LC_ALL=C with
    // LANG=en_US.UTF-8 gives false.
    for (const char* v : {lc_all, lc_ctype, lang})
        if (v && *v) return names_utf8(v);
    return false;
}

}  // namespace platform::posix
