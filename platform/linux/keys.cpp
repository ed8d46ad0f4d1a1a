// platform/linux/keys.cpp - the terminal key decoder (see keys.h).
#include "platform/linux/keys.h"

#include <array>

#include "platform/console.h"
#include "platform/linux/cp437.h"

namespace platform::posix {
namespace {

// Decodes one key from the front of the pending terminal bytes and reports how many of them it
// used, keeping no state between calls. decode_key looks at the first byte or two and hands ESC [
// to decode_csi, ESC O to decode_ss3 and, in UTF-8 mode, bytes from 0x80 up to decode_utf8. The
// escape decoders look the final byte or number up in the scan code tables, and with_mods picks
// the column for the modifiers held. An incomplete result uses no bytes, so the same prefix must
// be passed in again with more bytes behind it, or with timed_out set to settle it.
constexpr size_t max_sequence = 32;

// Modifier bits as xterm numbers them, less one.
constexpr int mod_shift = 1, mod_alt = 2, mod_ctrl = 4;

key_result key(int16_t code, size_t used) { return {key_status::key, code, uint8_t(used)}; }
key_result dropped(size_t used) { return {key_status::dropped, 0, uint8_t(used)}; }
key_result incomplete() { return {key_status::incomplete, 0, 0}; }

// PC scan codes of a key plain and with Shift, Ctrl and Alt.
struct scan_set {
    uint8_t plain, shift, ctrl, alt;
};
// Indexed from 0 for F1. The last two rows, F11 and F12, do not continue the numbering of the ten
// before them, so the codes must come from the table and not from arithmetic.
constexpr scan_set f_keys[12] = {
    {59, 84, 94, 104}, {60, 85, 95, 105},  {61, 86, 96, 106},   {62, 87, 97, 107},
    {63, 88, 98, 108}, {64, 89, 99, 109},  {65, 90, 100, 110},  {66, 91, 101, 111},
    {67, 92, 102, 112}, {68, 93, 103, 113}, {133, 135, 137, 139}, {134, 136, 138, 140},
};
constexpr scan_set home_key{71, 71, 119, 151}, up_key{72, 72, 141, 152}, pgup_key{73, 73, 132, 153},
    left_key{75, 75, 115, 155}, right_key{77, 77, 116, 157}, end_key{79, 79, 117, 159},
    down_key{80, 80, 145, 154}, pgdn_key{81, 81, 118, 161}, ins_key{82, 82, 146, 162},
    del_key{83, 83, 147, 163};

// One column is chosen even when several modifiers are held: Ctrl wins over Alt, and Alt over
// Shift. F1 with Ctrl and Shift (mods 5) gives 256 + 94 = 350. Bits above these three are ignored.
int16_t with_mods(const scan_set& k, int mods) {
    uint8_t scan = mods & mod_ctrl ? k.ctrl : mods & mod_alt ? k.alt : mods & mod_shift ? k.shift : k.plain;
    return int16_t(256 + scan);
}

// Alt with a letter or digit: the PC's scan code of that key, else 0.
int16_t alt_key(uint8_t c) {
    // In alphabetical order, though the values follow the keyboard's rows: 'a' gives 256 + 30 =
    // 286, the same as 'A'.
    constexpr std::array<uint8_t, 26> letters = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    if (c >= 'a' && c <= 'z') return int16_t(256 + letters[c - 'a']);
    if (c >= 'A' && c <= 'Z') return int16_t(256 + letters[c - 'A']);
    if (c >= '1' && c <= '9') return int16_t(256 + 120 + (c - '1'));
    if (c == '0') return int16_t(256 + 129);
    return 0;
}

// The key of a letter final (arrows, Home, End, F1-F4 as SS3 sends them).
const scan_set* letter_key(char f) {
    switch (f) {
    case 'A': return &up_key;
    case 'B': return &down_key;
    case 'C': return &right_key;
    case 'D': return &left_key;
    case 'H': return &home_key;
    case 'F': return &end_key;
    case 'P': return &f_keys[0];
    case 'Q': return &f_keys[1];
    case 'R': return &f_keys[2];
    case 'S': return &f_keys[3];
    default: return nullptr;
    }
}

// The key of ESC [ n ~ (vt220 numbering, rxvt's Home 7 and End 8).
const scan_set* tilde_key(int n) {
    switch (n) {
    case 1: case 7: return &home_key;
    case 2: return &ins_key;
    case 3: return &del_key;
    case 4: case 8: return &end_key;
    case 5: return &pgup_key;
    case 6: return &pgdn_key;
    // The numbering skips 16 and 22, so the offset grows by one after each gap: 15 is f_keys[4],
    // 17 is f_keys[5], 23 is f_keys[10].
    case 11: case 12: case 13: case 14: case 15: return &f_keys[n - 11];
    case 17: case 18: case 19: case 20: case 21: return &f_keys[n - 12];
    case 23: case 24: return &f_keys[n - 13];
    default: return nullptr;
    }
}

// Parameters "n;m" of a sequence: n (default 1) and the modifier bits of m.
struct params {
    int n = 1;
    int mods = 0;
    bool ok = true;
};

params parse_params(std::string_view body) {
    params p;
    // -1 marks a parameter that was not sent, so an empty body keeps n at 1 and mods at 0.
    std::array<int, 2> v{-1, -1};
    size_t idx = 0;
    for (char c : body) {
        if (c >= '0' && c <= '9') {
            if (idx < v.size()) v[idx] = (v[idx] < 0 ? 0 : v[idx]) * 10 + (c - '0');
            if (idx < v.size() && v[idx] > 999) p.ok = false;
        } else if (c == ';') {
            ++idx;
        } else {
            p.ok = false;   // private or intermediate bytes: not a key
        }
    }
    if (idx > 1) p.ok = false;
    if (v[0] >= 0) p.n = v[0];
    // The modifier parameter is sent as the bits plus one: "1;5" gives mods 4, which is Ctrl.
    if (v[1] >= 1) p.mods = v[1] - 1;
    return p;
}

key_result decode_csi(std::string_view in, bool timed_out) {
    // Linux console F1-F5: ESC [ [ A..E.
    if (in.size() >= 3 && in[2] == '[') {
        // This form has to be caught before the general scan, where the second '[' would count as
        // a final byte and leave the letter behind as a typed character.
        if (in.size() < 4) return timed_out ? dropped(in.size()) : incomplete();
        char f = in[3];
        if (f >= 'A' && f <= 'E') return key(with_mods(f_keys[f - 'A'], 0), 4);
        return dropped(4);
    }
    size_t i = 2;
    while (i < in.size()) {
        uint8_t b = uint8_t(in[i]);
        if (b >= 0x40 && b <= 0x7E) break;
        // The offending byte is not counted as used, so an ESC that interrupts a sequence starts
        // the next key. The length limit keeps an endless run of parameters from staying
        // incomplete, and keeps the count within uint8_t.
        if (b < 0x20 || b > 0x3F || i + 1 >= max_sequence) return dropped(i);   // broken off
        ++i;
    }
    if (i >= in.size()) return timed_out ? dropped(in.size()) : incomplete();
    char final = in[i];
    size_t used = i + 1;
    params p = parse_params(in.substr(2, i - 2));
    // The final byte is consumed too, so no tail of an unknown sequence turns up as typed text.
    if (!p.ok) return dropped(used);
    switch (final) {
    case '~':
    case '^':
    case '$':
    case '@': {
        const scan_set* k = tilde_key(p.n);
        if (!k) return dropped(used);
        int mods = p.mods;
        // ESC [ 3 ^ is Del with Ctrl: 256 + 147 = 403.
        if (final == '^' || final == '@') mods |= mod_ctrl;
        if (final == '$') mods |= mod_shift;
        return key(with_mods(*k, mods), used);
    }
    case 'Z': return key(int16_t(256 + 15), used);   // Shift-Tab
    default: break;
    }
    // The number before a letter final is not looked at, only the modifiers: ESC [ 1 ; 2 P is F1
    // with Shift, 256 + 84 = 340.
    if (const scan_set* k = letter_key(final)) return key(with_mods(*k, p.mods), used);
    return dropped(used);
}

key_result decode_ss3(std::string_view in, bool timed_out) {
    if (in.size() < 3) {
        if (!timed_out) return incomplete();
        return key(alt_key('O'), 2);   // ESC O alone is Alt-O
    }
    size_t i = 2;
    int mods = 0;
    // At most two modifier digits are read, at indexes 2 and 3; a third would be taken as the
    // final byte and dropped.
    while (i < in.size() && in[i] >= '0' && in[i] <= '9' && i < 4) {
        mods = mods * 10 + (in[i] - '0');
        ++i;
    }
    if (i >= in.size()) return timed_out ? dropped(in.size()) : incomplete();
    // Same plus-one form as in parse_params: ESC O 5 P becomes mods 4, F1 with Ctrl. No digits
    // leaves 0.
    if (mods > 0) --mods;
    char f = in[i];
    size_t used = i + 1;
    if (const scan_set* k = letter_key(f)) return key(with_mods(*k, mods), used);
    if (f == 'M') return key(13, used);                      // keypad Enter
    if (f >= 'p' && f <= 'y') return key(int16_t('0' + (f - 'p')), used);   // keypad digits
    constexpr std::string_view keypad_ops = "*+,-./";
    // The string's order matches the finals 'j' to 'o', so 'k' gives '+'.
    if (f >= 'j' && f <= 'o') return key(int16_t(keypad_ops[size_t(f - 'j')]), used);
    return dropped(used);
}

key_result decode_utf8(std::string_view in, bool timed_out) {
    uint8_t b = uint8_t(in[0]);
    // Counts the continuation bytes to follow. Stray continuation bytes and leads that cannot
    // begin valid UTF-8 (0xC0, 0xC1, above 0xF4) give 0 and are dropped singly.
    size_t need = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
    if (need == 0) return dropped(1);
    char32_t cp = b & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    for (size_t i = 1; i <= need; ++i) {
        if (i >= in.size()) return timed_out ? dropped(in.size()) : incomplete();
        uint8_t c = uint8_t(in[i]);
        // Drops only the bytes before the mismatch; the byte that broke the character is decoded
        // afresh.
        if ((c & 0xC0) != 0x80) return dropped(i);
        // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
        cp = cp << 6 | (c & 0x3F);
    }
    int16_t ch = cp437_from_code_point(cp);
    if (ch <= 0) return dropped(need + 1);
    return key(ch, need + 1);
}

}  // namespace

key_result decode_key(std::string_view in, bool utf8, bool timed_out) {
    if (in.empty()) return incomplete();
    uint8_t b = uint8_t(in[0]);
    if (b != 0x1B) {
        if (b == 0x7F) return key(8, 1);
        // A zero byte cannot be passed on as code 0, which is no key, so it becomes 259.
        if (b == 0) return key(int16_t(256 + 3), 1);   // Ctrl-@
        if (utf8 && b >= 0x80) return decode_utf8(in, timed_out);
        return key(b, 1);
    }
    if (in.size() == 1) return timed_out ? key(27, 1) : incomplete();
    uint8_t c = uint8_t(in[1]);
    if (c == '[') return decode_csi(in, timed_out);
    if (c == 'O') return decode_ss3(in, timed_out);
    // Uses just the first ESC. The second stays pending and may itself begin a sequence, so ESC
    // ESC [ A yields 27 and then the up arrow.
    if (c == 0x1B) return key(27, 1);   // ESC pressed twice
    if (int16_t alt = alt_key(c)) return key(alt, 2);
    return dropped(2);
}

}  // namespace platform::posix
