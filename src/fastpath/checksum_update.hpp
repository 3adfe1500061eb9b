// Incremental Internet checksum update (RFC 1624, eqn. 3) and the UDP
// zero-checksum rule: the one place for both, used by the routed path and
// the tunnel paths alike.
//
// All values are taken exactly as they stand in the packet (loaded with
// load_raw16/load_raw32) and the result is stored back the same way: the
// one's complement sum is the same in either byte order as long as a
// checksum is written in the order in which its words were read.
#pragma once

#include <cstdint>

#include "platform/checksum.h"

namespace vok {

// Folds a 32-bit partial sum to 16 bits: upper plus lower half, then the
// carry of that addition added back in.  Not complemented.
inline uint16_t csum_fold16(uint32_t sum)
{
    sum = (sum >> 16) + (sum & 0xffffu);
    sum += sum >> 16;
    return static_cast<uint16_t>(sum);
}

// start + ~old + new for a 16-bit field, folded.  The two values go through
// an 8-byte scratch, each zero-extended to 32 bits.
inline uint16_t csum_sum_replaced16(uint32_t start, uint16_t old_v, uint16_t new_v)
{
    const uint32_t scratch[2] = {static_cast<uint16_t>(~old_v), new_v};
    return csum_fold16(csum_partial(scratch, sizeof scratch, start));
}

// start + ~old + new for a 32-bit field, folded.
inline uint16_t csum_sum_replaced32(uint32_t start, uint32_t old_v, uint32_t new_v)
{
    const uint32_t scratch[2] = {~old_v, new_v};
    return csum_fold16(csum_partial(scratch, sizeof scratch, start));
}

// The checksum that covers a 32-bit field after it changed from old_v to
// new_v: HC' = ~(~HC + ~m + m').  The IPv4 header checksum after an address
// change.
inline uint16_t csum_update32(uint16_t hc, uint32_t old_v, uint32_t new_v)
{
    return static_cast<uint16_t>(~csum_sum_replaced32(static_cast<uint16_t>(~hc), old_v, new_v));
}

// The checksum that covers a 16-bit and a 32-bit field after both changed:
// a TCP or UDP checksum after a port and an address (which the segment's
// pseudo-header covers) were translated.  The port's partial sum is carried
// into the address's without being complemented.
inline uint16_t csum_update16_32(uint16_t hc, uint16_t old16, uint16_t new16, uint32_t old32,
                                 uint32_t new32)
{
    const uint16_t port_sum = csum_sum_replaced16(static_cast<uint16_t>(~hc), old16, new16);
    return static_cast<uint16_t>(~csum_sum_replaced32(port_sum, old32, new32));
}

// A UDP checksum of zero means that the sender computed none: such a
// datagram is translated without touching it.
inline bool udp_has_checksum(uint16_t field) { return field != 0; }

// A computed UDP checksum of zero is sent as 0xFFFF (the other one's
// complement zero), since zero on the wire means "no checksum".
inline uint16_t udp_checksum_on_wire(uint16_t computed)
{
    return computed == 0 ? static_cast<uint16_t>(0xffffu) : computed;
}

} // namespace vok
