// Connection rewrite: one address and one port of a TCP or UDP packet
// replaced by the entry's translation, both checksums updated
// incrementally, and the last-use stamp.
#include "fastpath/nat.hpp"

#include "fastpath/checksum_update.hpp"
#include "fastpath/frame.hpp"
#include "platform/byteorder.hpp"
#include "platform/jiffies.h"
#include "platform/section.hpp"

namespace vok {

namespace {

// Which address and port a translation replaces (offsets in the IPv4 and
// the transport header).
struct NatSide {
    uint32_t addr_offset;
    uint32_t port_offset;
};

constexpr NatSide nat_source{12, 0};
constexpr NatSide nat_destination{16, 2};

// Source translation wins: an entry translates one side only.
VOK_FASTPATH const NatSide *nat_side_of(uint32_t action)
{
    if (action & VOK_ACT_SNAT)
        return &nat_source;
    if (action & VOK_ACT_DNAT)
        return &nat_destination;
    return nullptr;
}

// The values a translation replaces, read before anything is written.
struct NatChange {
    uint16_t old_port;
    uint16_t new_port;
    uint32_t old_addr;
    uint32_t new_addr;
};

VOK_FASTPATH uint16_t nat_transport_checksum(uint16_t hc, const NatChange &c)
{
    return csum_update16_32(hc, c.old_port, c.new_port, c.old_addr, c.new_addr);
}

VOK_FASTPATH void nat_tcp_checksum(uint8_t *th, const NatChange &c)
{
    uint8_t *field = th + 16;
    store_raw16(field, nat_transport_checksum(load_raw16(field), c));
}

VOK_FASTPATH void nat_udp_checksum(uint8_t *th, const NatChange &c)
{
    uint8_t *field = th + 6;
    const uint16_t hc = load_raw16(field);
    if (!udp_has_checksum(hc))
        return;
    store_raw16(field, udp_checksum_on_wire(nat_transport_checksum(hc, c)));
}

} // namespace

VOK_FASTPATH int vok_nat_action(uint8_t *iph, const vok_ipc_t *entry)
{
    uint8_t *th = iph + (iph[0] & 0x0fu) * 4u;
    const uint8_t proto = iph[9];
    if (proto != ipproto_tcp && proto != ipproto_udp)
        return 0;
    const NatSide *side = nat_side_of(entry->action);
    if (!side)
        return 1;

    uint8_t *addr = iph + side->addr_offset;
    uint8_t *port = th + side->port_offset;
    const NatChange change{load_raw16(port), entry->nat_port, load_raw32(addr), entry->nat_ip};

    if (proto == ipproto_tcp)
        nat_tcp_checksum(th, change);
    else
        nat_udp_checksum(th, change);
    store_raw16(port, change.new_port);
    store_raw16(iph + 10, csum_update32(load_raw16(iph + 10), change.old_addr, change.new_addr));
    store_raw32(addr, change.new_addr);
    return 1;
}

VOK_FASTPATH void vok_stamp(vok_ipc_t *entry)
{
    const uint32_t now = static_cast<uint32_t>(jiffies);
    entry->live = now;
    if (entry->brcp)
        entry->brcp->live = now;
}

} // namespace vok
