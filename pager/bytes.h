// pager/bytes.h - the byte helpers every on-disk structure of the engine is
// encoded and decoded with. Integers are little-endian, except the record
// position that ends a key of a duplicates index, which is stored most
// significant byte first so that plain byte comparison orders it
// (get_be32 / put_be32).
#pragma once
#include <cstdint>

namespace isam {

inline uint16_t get_u16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline int16_t get_i16(const uint8_t* p) {
    return int16_t(get_u16(p));
}
inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t get_i32(const uint8_t* p) {
    return int32_t(get_u32(p));
}
inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_i16(uint8_t* p, int16_t v) {
    put_u16(p, uint16_t(v));
}
inline void put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void put_i32(uint8_t* p, int32_t v) {
    put_u32(p, uint32_t(v));
}
// Most significant byte first.
inline int32_t get_be32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}
inline void put_be32(uint8_t* p, int32_t v) {
    uint32_t u = uint32_t(v);
    p[0] = uint8_t(u >> 24);
    p[1] = uint8_t(u >> 16);
    p[2] = uint8_t(u >> 8);
    p[3] = uint8_t(u);
}

}  // namespace isam
