// Network-order field access.  Every read and write of a header field goes
// through these helpers: they are safe at any alignment (the compiler turns
// them into single word accesses where it can prove alignment).
#pragma once

#include <cstdint>
#include <cstring>

namespace vok {

constexpr uint16_t bswap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t bswap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

constexpr bool host_is_little_endian()
{
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

// Host <-> network order conversion of values.
constexpr uint16_t hton16(uint16_t v) { return host_is_little_endian() ? bswap16(v) : v; }
constexpr uint32_t hton32(uint32_t v) { return host_is_little_endian() ? bswap32(v) : v; }
constexpr uint16_t ntoh16(uint16_t v) { return hton16(v); }
constexpr uint32_t ntoh32(uint32_t v) { return hton32(v); }

// Numeric value of a big-endian field.
inline uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A field exactly as it is stored (network order kept): for the cache keys,
// which hold values as they stand in the headers.
// Two bytes put together in memory order: compilers make one halfword
// load of it where they may (x86), and on strict-alignment targets two
// byte loads and a merge, where a 2-byte memcpy of unknown alignment goes
// through the stack.
[[gnu::always_inline]] inline uint16_t load_raw16(const uint8_t *p)
{
    return host_is_little_endian() ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                   : static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t load_raw32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_raw16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void store_raw32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

} // namespace vok
