// Incremental Internet checksum update (RFC 1624, eqn. 3) and the UDP
// zero-checksum rule: the one place for both, used by the routed path and
// the tunnel paths alike.
//
// All values are taken exactly as they stand in the packet (loaded with
// load_raw16/load_raw32) and the result is stored back the same way: the
// one's complement sum is the same in either byte order as long as a
// checksum is written in the order in which its words were read.
//
// Each replaced field enters the arithmetic as one unfolded sum of 16-bit
// words: those of the complement of its old value and those of its new
// value (CsumChange).  A checksum after one or two changes is the running
// sum ~HC plus the changes, folded once and complemented.  That is the
// one's complement sum RFC 1624 asks for, with the same result, bit for
// bit, as summing each field through an 8-byte scratch with csum_partial
// and folding after each field: both sums are congruent modulo 0xFFFF, and
// both fold to zero only when every word is zero (the checksum tests hold
// the two against each other).  The sums stay far below 2^32: at most 7
// words of 0xFFFF.
#pragma once

#include <cstdint>

namespace vok {

// Folds a 32-bit partial sum to 16 bits: upper plus lower half, then the
// carry of that addition added back in.  Not complemented.
//
// Adding the sum to itself with its halves swapped forms upper + lower in
// the upper half, and the carry out of the lower half's addition (which is
// the same upper + lower) lands there as well: the upper half of the total
// is the folded sum.  Three instructions where the plain form takes six.
[[gnu::always_inline]] inline uint16_t csum_fold16(uint32_t sum)
{
    const uint32_t halves_swapped = (sum << 16) | (sum >> 16);
    return static_cast<uint16_t>((sum + halves_swapped) >> 16);
}

// The two 16-bit words of a 32-bit value, added (in memory order, like
// every value here).
[[gnu::always_inline]] inline uint32_t csum_words32(uint32_t v)
{
    return (v & 0xffffu) + (v >> 16);
}

// ~old + new of one replaced field, as an unfolded sum of 16-bit words.
// An address change enters both the transport checksum (through the
// pseudo-header) and the IPv4 header checksum; one change serves the two.
struct CsumChange {
    uint32_t sum;
};

[[gnu::always_inline]] inline CsumChange csum_change16(uint16_t old_v, uint16_t new_v)
{
    return CsumChange{uint32_t{static_cast<uint16_t>(~old_v)} + new_v};
}

// ~old + new is added as one 32-bit one's complement sum (the carry out
// added back in), and then its two halves: congruent modulo 0xFFFF to the
// sum of the four 16-bit words, and zero only when all four are, so every
// checksum made from it comes out the same, bit for bit, in fewer steps.
[[gnu::always_inline]] inline CsumChange csum_change32(uint32_t old_v, uint32_t new_v)
{
    uint32_t sum = ~old_v + new_v;
    sum += sum < new_v ? 1u : 0u;
    return CsumChange{csum_words32(sum)};
}

// The checksum that covers a field after it changed: HC' = ~(~HC + ~m + m').
// The IPv4 header checksum after an address change.
[[gnu::always_inline]] inline uint16_t csum_update(uint16_t hc, CsumChange field)
{
    return static_cast<uint16_t>(~csum_fold16(uint32_t{static_cast<uint16_t>(~hc)} + field.sum));
}

// The checksum that covers two fields after both changed: a TCP or UDP
// checksum after a port and an address (which the segment's pseudo-header
// covers) were translated.
[[gnu::always_inline]] inline uint16_t csum_update2(uint16_t hc, CsumChange first, CsumChange second)
{
    return csum_update(hc, CsumChange{first.sum + second.sum});
}

// A UDP checksum of zero means that the sender computed none: such a
// datagram is translated without touching it.
[[gnu::always_inline]] inline bool udp_has_checksum(uint16_t field) { return field != 0; }

// A computed UDP checksum of zero is sent as 0xFFFF (the other one's
// complement zero), since zero on the wire means "no checksum".
[[gnu::always_inline]] inline uint16_t udp_checksum_on_wire(uint16_t computed)
{
    return computed == 0 ? static_cast<uint16_t>(0xffffu) : computed;
}

} // namespace vok
