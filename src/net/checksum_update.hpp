// Incremental Internet checksum update (RFC 1624, eqn. 3) and the UDP
// zero-checksum rule: the one place for both, used by the routed path and
// the tunnel paths alike.
//
// All values are taken exactly as they stand in the packet (loaded with
// load_raw16/load_raw32) and the result is stored back the same way: the
// one's complement sum is the same in either byte order as long as a
// checksum is written in the order in which its words were read.
//
// Each replaced field enters the arithmetic through an 8-byte scratch that
// holds the complement of its old value and its new value, each as a 32-bit
// word, summed with csum_partial from the running sum and folded.
#pragma once

#include <cstdint>

#include "platform/checksum.h"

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

// The scratch of one replaced field: ~old and new, a 16-bit field's values
// zero-extended.  An address change enters both the transport checksum
// (through the pseudo-header) and the IPv4 header checksum; one scratch
// serves the two.
struct CsumScratch {
    uint32_t words[2];
};

[[gnu::always_inline]] inline CsumScratch csum_scratch16(uint16_t old_v, uint16_t new_v)
{
    return CsumScratch{{static_cast<uint16_t>(~old_v), new_v}};
}

[[gnu::always_inline]] inline CsumScratch csum_scratch32(uint32_t old_v, uint32_t new_v)
{
    return CsumScratch{{~old_v, new_v}};
}

// start + ~old + new, folded to 16 bits.
[[gnu::always_inline]] inline uint16_t csum_sum_replaced(uint32_t start, const CsumScratch &s)
{
    return csum_fold16(csum_partial(s.words, sizeof s.words, start));
}

// The checksum that covers a field after it changed: HC' = ~(~HC + ~m + m').
// The IPv4 header checksum after an address change.
[[gnu::always_inline]] inline uint16_t csum_update(uint16_t hc, const CsumScratch &field)
{
    return static_cast<uint16_t>(~csum_sum_replaced(static_cast<uint16_t>(~hc), field));
}

// The checksum that covers two fields after both changed: a TCP or UDP
// checksum after a port and an address (which the segment's pseudo-header
// covers) were translated.  The port's partial sum is carried into the
// address's without being complemented.
[[gnu::always_inline]] inline uint16_t csum_update2(uint16_t hc, const CsumScratch &first,
                                                    const CsumScratch &second)
{
    const uint16_t first_sum = csum_sum_replaced(static_cast<uint16_t>(~hc), first);
    return static_cast<uint16_t>(~csum_sum_replaced(first_sum, second));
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
