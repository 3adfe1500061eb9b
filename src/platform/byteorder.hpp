// Network-order field access.  Every read and write of a header field goes
// through these helpers: they are safe at any alignment (the compiler turns
// them into single word accesses where it can prove alignment).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vok {

constexpr uint16_t bswap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t bswap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

constexpr bool host_is_little_endian() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

// Host <-> network order conversion of values.
constexpr uint16_t hton16(uint16_t v) { return host_is_little_endian() ? bswap16(v) : v; }
constexpr uint32_t hton32(uint32_t v) { return host_is_little_endian() ? bswap32(v) : v; }
constexpr uint16_t ntoh16(uint16_t v) { return hton16(v); }
constexpr uint32_t ntoh32(uint32_t v) { return hton32(v); }

// Fields of unknown alignment: accesses through these types are made
// with whatever the target needs for any alignment (one access on x86,
// lwl/lwr or byte accesses on MIPS), never a library call, and with single
// aligned accesses wherever the compiler knows the pointer's alignment.
// may_alias: a header field is read as the bytes it is.  Declared with
// typedef: clang keeps the type's own alignment for an alias-declaration
// (`using`) carrying aligned(1), and its word accesses would then assume
// an aligned address.
typedef uint16_t unaligned_u16 __attribute__((aligned(1), may_alias));
typedef uint32_t unaligned_u32 __attribute__((aligned(1), may_alias));
typedef uint64_t unaligned_u64 __attribute__((aligned(1), may_alias));

// A field exactly as it is stored (network order kept): for the cache keys,
// which hold values as they stand in the headers.  Inline at every
// optimisation level: they are on the path of every frame.
[[gnu::always_inline]] inline uint16_t load_raw16(const uint8_t *p)
{
    return *reinterpret_cast<const unaligned_u16 *>(p);
}
[[gnu::always_inline]] inline uint32_t load_raw32(const uint8_t *p)
{
    return *reinterpret_cast<const unaligned_u32 *>(p);
}
[[gnu::always_inline]] inline uint64_t load_raw64(const uint8_t *p)
{
    return *reinterpret_cast<const unaligned_u64 *>(p);
}
[[gnu::always_inline]] inline void store_raw16(uint8_t *p, uint16_t v)
{
    *reinterpret_cast<unaligned_u16 *>(p) = v;
}
[[gnu::always_inline]] inline void store_raw32(uint8_t *p, uint32_t v)
{
    *reinterpret_cast<unaligned_u32 *>(p) = v;
}
[[gnu::always_inline]] inline void store_raw64(uint8_t *p, uint64_t v)
{
    *reinterpret_cast<unaligned_u64 *>(p) = v;
}

// Numeric value of a big-endian field.
[[gnu::always_inline]] inline uint16_t load_be16(const uint8_t *p) { return ntoh16(load_raw16(p)); }
[[gnu::always_inline]] inline uint32_t load_be32(const uint8_t *p) { return ntoh32(load_raw32(p)); }
[[gnu::always_inline]] inline void store_be16(uint8_t *p, uint16_t v) { store_raw16(p, hton16(v)); }
[[gnu::always_inline]] inline void store_be32(uint8_t *p, uint32_t v) { store_raw32(p, hton32(v)); }

// The bytes of a record's field that starts `Offset` bytes into it, with
// their alignment told to the compiler: a record is as aligned as its type,
// so the field's offset says how aligned the field is, and the accessors
// above read its words and halfwords with single loads where that allows.
template <class Record, size_t Offset>
[[gnu::always_inline]] inline const uint8_t *record_bytes_at(const Record &r)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(&r);
    return static_cast<const uint8_t *>(
        __builtin_assume_aligned(base + Offset, alignof(Record), Offset % alignof(Record)));
}

} // namespace vok
