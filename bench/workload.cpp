// bench/workload.cpp - making the benchmark's user records and keys.
#include "bench/workload.h"

#include <cstring>

#include "pager/bytes.h"

namespace bench {

namespace {

// The bytes no field of the benchmark sets: printable, as a real record's
// city, password, dates and counters would be.
const record& filler() {
    // Built once, on the first call; later calls return the same array, so records differ only in
    // the fields written over it.
    static const record f = [] {
        record r{};
        uint64_t h = 0x5eed;
        for (size_t k = 0; k < r.size(); ++k) {
            h = mix(h + k);
            r[k] = uint8_t(' ' + h % 95);
        }
        return r;
    }();
    return f;
}

void put_letters(uint8_t* out, int16_t count, uint64_t h) {
    for (int16_t k = 0; k < count; ++k) {
        out[k] = uint8_t('A' + h % 26);
        h /= 26;
        // Once h is used up, the rest would all be 'A', so a new value is drawn from the place
        // reached: h = 27 gives 'B', 'B', then letters of mix(78).
        if (h == 0) h = mix(uint64_t(k) + 77);
    }
}

void put_phone(uint8_t* out, uint64_t h) {
    // "(999)999-9999", then the NUL.
    char text[14];
    // Each call takes the lowest decimal digit off h, so 1234567 becomes (765)432-1000.
    const auto d = [&h]() {
        const char c = char('0' + h % 10);
        h /= 10;
        return c;
    };
    text[0] = '(';
    for (int k = 1; k <= 3; ++k) text[k] = d();
    text[4] = ')';
    for (int k = 5; k <= 7; ++k) text[k] = d();
    text[8] = '-';
    for (int k = 9; k <= 12; ++k) text[k] = d();
    text[13] = '\0';
    std::memcpy(out, text, sizeof text);
}

void put_names(uint32_t i, uint8_t* first, uint8_t* surname) {
    std::memset(first, ' ', size_t(name_bytes));
    std::memset(surname, ' ', size_t(name_bytes));
    const uint64_t h = mix(i);
    // The low bits choose a length of 5 to 12; the shift drops them before the letters are drawn.
    put_letters(surname, int16_t(5 + h % 8), h >> 8);
    put_letters(first, 4, mix(h));
    // The record number makes the name unique: at most 10 digits after the
    // four letters.
    char digits[12];
    int16_t n = 0;
    uint32_t v = i;
    // Runs at least once, so that record 0 still gets its digit.
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int16_t k = 0; k < n; ++k) first[4 + k] = uint8_t(digits[n - 1 - k]);
}

}  // namespace

uint64_t mix(uint64_t x) {
    // splitmix64's finaliser.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

int16_t initial_level(uint32_t i) {
    return int16_t(lowest_level + mix(uint64_t(i) ^ 0x1e7e1) % level_span);
}

void make_record(uint32_t i, int16_t level, uint8_t* out) {
    // The filler covers the whole record, so it must go in before the fields.
    std::memcpy(out, filler().data(), size_t(record_bytes));
    put_names(i, out + first_offset, out + surname_offset);
    put_phone(out + home_phone_offset, mix(uint64_t(i) * 3 + 1));
    put_phone(out + business_phone_offset, mix(uint64_t(i) * 3 + 2));
    set_record_level(out, level);
}

void make_user_key(uint32_t i, uint8_t* out) {
    // The arguments are swapped against the record's layout: the surname leads the key.
    put_names(i, out + name_bytes, out);
}

int16_t record_level(const uint8_t* rec) { return isam::get_i16(rec + level_offset); }

void set_record_level(uint8_t* rec, int16_t level) { isam::put_i16(rec + level_offset, level); }

int16_t other_level(int16_t old, uint64_t draw) {
    // The step is 1 to 89, never a full turn of 90, so the level must change: old 95 with draw 10
    // steps 11 and wraps to 16.
    const int16_t step = int16_t(1 + draw % (level_span - 1));
    return int16_t(lowest_level + (old - lowest_level + step) % level_span);
}

key_sample make_sample(uint32_t count, uint64_t seed) {
    key_sample s;
    s.numbers.resize(sample_size);
    s.keys.resize(sample_size);
    for (uint32_t k = 0; k < sample_size; ++k) {
        // count must not be 0; a number may be drawn more than once.
        s.numbers[k] = uint32_t(mix(seed * 0x100000001ull + k) % count);
        make_user_key(s.numbers[k], s.keys[k].data());
    }
    return s;
}

}  // namespace bench
