// Tunnel-receive fast path: the inner packet of a tunnelled frame is
// checked, looked up, translated, freed of the outer headers, given a new
// Ethernet header (tagged when its connection has a VLAN id) and sent.
#include "fastpath/tunnel_rx.hpp"

#include <cstring>

#include "fastpath/nat.hpp"
#include "fastpath/vlan_egress.hpp"
#include "fastpath/xmit.hpp"
#include "net/frame.hpp"
#include "platform/byteorder.hpp"
#include "platform/jiffies.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"
#include "status/counters.hpp"
#include "tables/conn_index.hpp"

namespace vok {

namespace {

// The frame can leave: its connection names an egress device, and the new
// header fits into the room the outer headers leave, topped up from the
// buffer's head room.  Known before anything changes, so that a frame that
// cannot leave is refused unchanged instead of being dropped after its
// translation and counted as sent.
VOK_FASTPATH bool egress_is_possible(const struct sk_buff *skb, uint32_t offset, const vok_ipc_t *e)
{
    const uint32_t needed = eth_hdr_len + (e->vid ? vlan_tag_len : 0);
    return e->txif && uint64_t{skb_headroom(skb)} + offset >= needed;
}

// dhost, shost, IPv4; then, for a connection with a VLAN id, the tag the
// VLAN step inserts (priority 0) and the count in the egress VLAN device.
VOK_FASTPATH void ether_header_build(vok_t *vi, struct sk_buff *skb, const vok_ipc_t *e)
{
    uint8_t *eth = skb_push(skb, eth_hdr_len);
    ether_addr_copy(eth, e->dhost);
    ether_addr_copy(eth + 6, e->shost);
    store_be16(eth + 12, ethertype_ipv4);
    if (e->vid) {
        const VlanArrival untagged{nullptr, false, 0};
        vlan_egress(vi, skb, untagged, Egress{e->txif, e->vid, VOK_ACT_TAG}, 0);
    }
}

} // namespace

VOK_FASTPATH int vok_pppox_forward(vok_t *vi, struct sk_buff *skb, uint32_t offset)
{
    Ipv4View ip;
    // An inner header that runs past the frame (its linear part) counts as
    // an unknown version, as it does on the routed path.
    if (!ipv4_view_read(skb->data, skb_headlen(skb), offset, ip) || ipv4_version(ip) != 4) {
        hit(Hit::px_ipver_unknown);
        return ZUTE_ERROR;
    }
    if (ipv4_is_fragment(ip))
        return ZUTE_ERROR;
    if (ipv4_dst_is_multicast(ip)) {
        hit(Hit::px_ip_mcast);
        return ZUTE_ERROR;
    }
    if (!transport_fits(ip)) {
        hit(Hit::px_unknown_transproto);
        return ZUTE_ERROR;
    }
    if (tcp_has_control_flags(ip)) {
        hit(Hit::px_tcp_rxvd_flags);
        return ZUTE_ERROR;
    }
    vok_ipc_t *e = ipc_find(
        vi, {ipv4_saddr(ip), ipv4_daddr(ip), transport_ports(ip), ipv4_protocol(ip)});
    if (!e) {
        hit(Hit::px_ipcp_notfound);
        return ZUTE_ERROR;
    }
    if (!egress_is_possible(skb, offset, e))
        return ZUTE_ERROR;

    nat_translate(ip.iph, ip.th, ipv4_protocol(ip), e);
    conn_stamp(e, static_cast<uint32_t>(jiffies));
    skb_pull(skb, offset);
    ether_header_build(vi, skb, e);
    vok_dev_xmit(vi, skb, e->txif, 0);
    e->tolan++;
    hit(Hit::px_xmited);
    return 0;
}

} // namespace vok
