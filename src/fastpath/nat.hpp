// Connection rewrite: the cached address and port translation with
// incremental checksum updates, and the last-use stamp.
#pragma once

#include <cstdint>

#include "fastpath/frame_ops.hpp"
#include "net/checksum_update.hpp"
#include "net/frame.hpp"
#include "platform/byteorder.hpp"
#include "platform/jiffies.h"
#include "vok/vok.h"

namespace vok {

// Stamps the entry and its brcp bridge entry with the current jiffies.
void vok_stamp(vok_ipc_t *entry);

// The translation of a TCP (Proto 6) or UDP (17) packet whose transport
// header is at `th` and lies inside the frame:
// one address and one port replaced, the transport checksum and the IPv4
// header checksum updated incrementally.  vok_nat_action and forward share
// it; forward calls it inline with the headers it has read already.
template <uint8_t Proto>
[[gnu::always_inline]] inline void nat_translate_as(uint8_t *iph, uint8_t *th, const vok_ipc_t *entry)
{
    static_assert(Proto == ipproto_tcp || Proto == ipproto_udp);
    constexpr bool tcp = Proto == ipproto_tcp;
    const uint32_t action = entry->action;
    if (!(action & (VOK_ACT_SNAT | VOK_ACT_DNAT)))
        return;
    // Source translation wins: an entry translates one side only.
    const bool source = (action & VOK_ACT_SNAT) != 0;
    uint8_t *addr = iph + (source ? 12 : 16);
    uint8_t *port = th + (source ? 0 : 2);
    uint8_t *csum = th + (tcp ? 16 : 6);
    const uint32_t new_addr = entry->nat_ip;
    const uint16_t new_port = entry->nat_port;
    // The checksum updates work from the values as they arrived: each is
    // taken into its change before its field is overwritten.
    const CsumChange addr_change = csum_change32(load_raw32(addr), new_addr);
    const CsumChange port_change = csum_change16(load_raw16(port), new_port);
    store_raw32(addr, new_addr);
    store_raw16(port, new_port);

    const uint16_t hc = load_raw16(csum);
    if constexpr (tcp)
        store_raw16(csum, csum_update2(hc, port_change, addr_change));
    else if (udp_has_checksum(hc))
        store_raw16(csum, udp_checksum_on_wire(csum_update2(hc, port_change, addr_change)));
    store_raw16(iph + 10, csum_update(load_raw16(iph + 10), addr_change));
}

// The translation itself, for a packet already known to be TCP or UDP
// (`proto`), compiled once for each.
[[gnu::always_inline]] inline void nat_translate(uint8_t *iph, uint8_t *th, uint8_t proto,
                                                 const vok_ipc_t *entry)
{
    if (proto == ipproto_tcp)
        nat_translate_as<ipproto_tcp>(iph, th, entry);
    else
        nat_translate_as<ipproto_udp>(iph, th, entry);
}

// vok_stamp with the tick count given.
[[gnu::always_inline]] inline void conn_stamp(vok_ipc_t *entry, uint32_t now)
{
    entry->live = now;
    if (entry->brcp)
        entry->brcp->live = now;
}

} // namespace vok
