// The terminal's key sequences decoded to PC key codes, and the CP437
// glyphs a UTF-8 terminal is sent.
#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/linux/cp437.h"
#include "platform/linux/keys.h"

namespace {

using platform::posix::decode_key;
using platform::posix::key_status;
namespace key = platform::key;

// The bytes are a std::string so that their size can be compared with the count the decoder says
// it used.
struct key_case {
    const char* what;
    std::string bytes;
    int16_t code;
};

// Keys without a character are 256 plus the PC scan code: F5 is 256 + 63 = 319. In sequences such
// as 1;5A the second number carries the modifier, 5 for Ctrl and 2 for Shift. When adding rows,
// note that \x takes every hex digit that follows, so ESC before a digit or a letter a to f needs
// a split literal.
const key_case key_cases[] = {
    {"xterm F1", "\x1bOP", key::f1},
    {"xterm F4", "\x1bOS", key::f4},
    {"vt220 F1", "\x1b[11~", key::f1},
    {"Linux console F1", "\x1b[[A", key::f1},
    {"Linux console F5", "\x1b[[E", key::f5},
    {"F5", "\x1b[15~", 319},
    {"F6", "\x1b[17~", key::f6},
    {"F8", "\x1b[19~", 322},
    {"F10", "\x1b[21~", 324},
    {"xterm Ctrl-F10", "\x1b[21;5~", 359},
    {"rxvt Ctrl-F10", "\x1b[21^", 359},
    {"Shift-F1 (xterm CSI form)", "\x1b[1;2P", 256 + 84},
    {"Home, xterm", "\x1b[H", 327},
    {"Home, SS3", "\x1bOH", 327},
    {"Home, tmux and screen", "\x1b[1~", 327},
    {"Home, rxvt", "\x1b[7~", 327},
    {"End, xterm", "\x1b[F", 335},
    {"End, SS3", "\x1bOF", 335},
    {"End, tmux and screen", "\x1b[4~", 335},
    {"End, rxvt", "\x1b[8~", 335},
    {"PgUp", "\x1b[5~", key::pgup},
    {"PgDn", "\x1b[6~", 337},
    {"Ins", "\x1b[2~", key::ins},
    {"Del", "\x1b[3~", key::del},
    {"Up", "\x1b[A", 328},
    {"Up, application mode", "\x1bOA", 328},
    {"Down", "\x1b[B", 336},
    {"Down, application mode", "\x1bOB", 336},
    {"Left", "\x1b[D", key::left},
    {"Right", "\x1b[C", key::right},
    {"Ctrl-Home", "\x1b[1;5H", 256 + 119},
    {"Ctrl-Up", "\x1b[1;5A", 256 + 141},
    {"Shift-Up is Up", "\x1b[1;2A", 328},
    {"Alt-x", "\x1bx", 256 + 45},
    {"Shift-Tab", "\x1b[Z", 256 + 15},
    {"Backspace's DEL is the PC back space", "\x7f", 8},
    {"Ctrl-H stays 8", "\b", 8},
    {"Ctrl-C is a plain key", "\x03", 3},
    {"Enter", "\r", 13},
    {"letter", "a", 'a'},
    {"CP437 byte from an 8-bit terminal", "\x82", 0x82},
};

TEST(key_decoder, terminal_sequences_give_pc_key_codes) {
    for (const key_case& c : key_cases) {
        auto r = decode_key(c.bytes, false, false);
        EXPECT_EQ(r.status, key_status::key) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
        // The whole sequence must be used up, or its remaining bytes would be decoded as further
        // keys.
        EXPECT_EQ(r.used, c.bytes.size()) << c.what;
    }
}

TEST(key_decoder, a_lone_esc_waits_then_is_the_esc_key) {
    // One ESC may be the key or the start of a sequence. The last argument settles it: false means
    // more bytes may follow, true that none will.
    EXPECT_EQ(decode_key("\x1b", false, false).status, key_status::incomplete);
    auto r = decode_key("\x1b", false, true);
    EXPECT_EQ(r.status, key_status::key);
    EXPECT_EQ(r.code, 27);
    // Two ESCs: the first is the key, the second starts over.
    r = decode_key("\x1b\x1b[A", false, false);
    EXPECT_EQ(r.code, 27);
    // Using one byte leaves ESC [ A in the input, which then decodes as Up.
    EXPECT_EQ(r.used, 1);
    // Prefixes of sequences wait for their rest.
    for (const char* prefix : {"\x1b[", "\x1b[2", "\x1b[21;", "\x1bO", "\x1b[["})
        EXPECT_EQ(decode_key(prefix, false, false).status, key_status::incomplete) << prefix + 1;
}

// Here used says how many bytes are discarded, which can be fewer than were given.
struct drop_case {
    const char* what;
    std::string bytes;
    size_t used;
};

// Bytes after the bad sequence must survive: the first row drops the 5 bytes up to the tilde and
// keeps the x, and the last drops 3 and keeps the carriage return, which is Enter.
const drop_case drop_cases[] = {
    {"unknown number", "\x1b[99~x", 5},
    {"unknown final", "\x1b[5z", 4},
    {"mouse-style private sequence", "\x1b[?1;2c", 7},
    {"focus report", "\x1b[I", 3},
    {"unknown SS3", "\x1bOz", 3},
    {"unknown Linux console key", "\x1b[[Z", 4},
    {"ESC before a symbol", "\x1b!", 2},
    {"sequence broken by a control", "\x1b[1\r", 3},
};

TEST(key_decoder, unknown_sequences_are_dropped_whole) {
    for (const drop_case& c : drop_cases) {
        auto r = decode_key(c.bytes, false, false);
        EXPECT_EQ(r.status, key_status::dropped) << c.what;
        EXPECT_EQ(r.used, c.used) << c.what;
    }
    // An unfinished sequence with nothing more coming goes too, whole.
    auto r = decode_key("\x1b[21;", false, true);
    // Unlike a lone ESC, which becomes a key when nothing follows, a started sequence yields no
    // key.
    EXPECT_EQ(r.status, key_status::dropped);
    EXPECT_EQ(r.used, 5);
}

TEST(key_decoder, utf8_keyboard_input_becomes_cp437) {
    // The second argument selects UTF-8 input: two bytes form U+00E9, which is 0x82 in CP437. With
    // it false, as in the key table, 0x82 passes through unchanged.
    auto r = decode_key("\xc3\xa9", true, false);   // e acute
    EXPECT_EQ(r.code, 0x82);
    EXPECT_EQ(r.used, 2);
    // A lead byte without its continuation may have been split between reads, so it waits; a
    // continuation byte without a lead can never become valid and is dropped.
    EXPECT_EQ(decode_key("\xc3", true, false).status, key_status::incomplete);
    EXPECT_EQ(decode_key("\xe2\x82\xac", true, false).status, key_status::dropped);   // euro: none
    EXPECT_EQ(decode_key("\xa9", true, false).status, key_status::dropped);           // stray byte
}

struct glyph_case {
    uint8_t ch;
    const char* utf8;
    char ascii;
};
constexpr glyph_case glyph_cases[] = {
    {0x01, "\u263a", '?'}, {0x18, "\u2191", '^'}, {0x19, "\u2193", 'v'}, {0x1b, "\u2190", '<'},
    {0x7f, "\u2302", '?'}, {0x82, "\u00e9", '?'}, {0xb3, "\u2502", '|'}, {0xc9, "\u2554", '+'},
    {0xcd, "\u2550", '-'}, {0xdb, "\u2588", '#'}, {0xe1, "\u00df", '?'}, {0xff, "\u00a0", ' '},
    {'A', "A", 'A'},
};

TEST(cp437, bytes_map_to_their_glyphs) {
    for (const glyph_case& c : glyph_cases) {
        EXPECT_EQ(platform::posix::cp437_utf8(c.ch), std::string_view(c.utf8)) << int(c.ch);
        EXPECT_EQ(platform::posix::cp437_ascii(c.ch), c.ascii) << int(c.ch);
        // The round trip holds only if no other byte claims the same code point; 0xe1, for
        // example, must come back from U+00DF.
        EXPECT_EQ(platform::posix::cp437_from_code_point(platform::posix::cp437_code_point(c.ch)), c.ch)
            << int(c.ch);
    }
}

// The arguments are in order of precedence, LC_ALL, LC_CTYPE, then LANG, and the first that is
// neither null nor empty decides alone. The spellings UTF-8, utf8 and utf-8 all count, and with
// none set the answer is false.
TEST(cp437, the_locale_decides_utf8) {
    using platform::posix::locale_is_utf8;
    EXPECT_TRUE(locale_is_utf8(nullptr, nullptr, "en_US.UTF-8"));
    EXPECT_TRUE(locale_is_utf8(nullptr, "C.utf8", "C"));
    EXPECT_FALSE(locale_is_utf8("C", "en_US.UTF-8", "en_US.UTF-8"));   // LC_ALL wins
    EXPECT_TRUE(locale_is_utf8("", "", "de_DE.utf-8"));                 // empty ones skipped
    EXPECT_FALSE(locale_is_utf8(nullptr, nullptr, nullptr));
}

}  // namespace
