// L2TP association: the session record learnt from an outgoing L2TP data
// packet, and its binding to the connection entry of the packet it carries.
#include "pppox/l2tp_assoc.hpp"

#include <cstring>

#include "net/frame.hpp"
#include "platform/bh_guard.hpp"
#include "platform/byteorder.hpp"
#include "platform/log.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"
#include "pppox/l2tp_ops.hpp"
#include "pppox/l2tp_peers.hpp"
#include "pppox/tunnel_ops.hpp"
#include "tables/conn_cache.hpp"

namespace vok {

namespace {

constexpr uint32_t udp_hdr_len = 8;

// The layers of an outgoing L2TP data packet, each known to lie inside the
// packet's data.
struct L2tpPacket {
    Ipv4View outer;
    const uint8_t *l2tp;
    uint16_t flags;
    uint32_t l2tp_hdr_len;
    const uint8_t *ppp;
    uint32_t ppp_hdr_len;
    Ipv4View inner;
};

// Length of the PPP header in front of an IPv4 packet: a lone compressed
// protocol field 21 directly followed by an IPv4 header, FF 03 00 21, or
// 00 21; 0 for anything else (LCP, other protocols, too short).
VOK_FASTPATH uint32_t ppp_ipv4_hdr_len(const uint8_t *ppp, uint32_t avail)
{
    if (avail >= 2 && ppp[0] == 0x21 && (ppp[1] >> 4) == 4)
        return 1;
    if (avail >= 4 && ppp[0] == 0xff && ppp[1] == 0x03 && ppp[2] == 0x00 && ppp[3] == 0x21)
        return 4;
    if (avail >= 2 && ppp[0] == 0x00 && ppp[1] == 0x21)
        return 2;
    return 0;
}

VOK_FASTPATH uint32_t offset_in(const struct sk_buff *skb, const uint8_t *p)
{
    return static_cast<uint32_t>(p - skb->data);
}

// The outer IPv4 header must lie inside the packet's linear data, where
// the headers are read in place.
VOK_FASTPATH bool network_header_offset(const struct sk_buff *skb, uint32_t *offset)
{
    const unsigned char *nh = skb->network_header;
    if (!nh || nh < skb->data || nh > skb->data + skb_headlen(skb))
        return false;
    *offset = offset_in(skb, nh);
    return true;
}

VOK_FASTPATH bool l2tp_packet_read(struct sk_buff *skb, L2tpPacket &p)
{
    uint32_t nh;
    if (!skb || !network_header_offset(skb, &nh) ||
        !ipv4_view_read(skb->data, skb_headlen(skb), nh, p.outer))
        return false;
    if (ipv4_protocol(p.outer) != ipproto_udp || !transport_fits(p.outer))
        return false;
    const uint8_t *udp = p.outer.th;
    if (load_be16(udp + 2) != l2tp_udp_port && load_be16(udp) != l2tp_udp_port)
        return false;

    uint32_t avail = p.outer.th_avail - udp_hdr_len;
    p.l2tp = udp + udp_hdr_len;
    if (avail < 2)
        return false;
    p.flags = load_be16(p.l2tp);
    if (!l2tp_is_v2_data(p.flags))
        return false;
    p.l2tp_hdr_len = l2tp_header_len(p.flags);
    if (avail < p.l2tp_hdr_len)
        return false;
    avail -= p.l2tp_hdr_len;
    p.ppp = p.l2tp + p.l2tp_hdr_len;
    p.ppp_hdr_len = ppp_ipv4_hdr_len(p.ppp, avail);
    if (p.ppp_hdr_len == 0)
        return false;
    const uint32_t inner = offset_in(skb, p.ppp) + p.ppp_hdr_len;
    return ipv4_view_read(skb->data, skb_headlen(skb), inner, p.inner) &&
           ipv4_version(p.inner) == 4 && transport_fits(p.inner);
}

// The outer TOS octet, or an IPv6 header's traffic class; 0 for any other
// version.
VOK_FASTPATH uint8_t outer_tos(const Ipv4View &v)
{
    switch (ipv4_version(v)) {
    case 4:
        return v.iph[1];
    case 6:
        return static_cast<uint8_t>(((v.iph[0] & 0x0fu) << 4) | (v.iph[1] >> 4));
    default:
        return 0;
    }
}

VOK_FASTPATH void record_fill(const struct sk_buff *skb, const L2tpPacket &p, vok_l2tp_tunnel_t &rec)
{
    static const char fn[] = "_vok_init_pppol2tp_tunnel";
    std::memset(&rec, 0, sizeof rec);
    rec.dev = skb->dev;
    rec.saddr = ipv4_saddr(p.outer);
    rec.daddr = ipv4_daddr(p.outer);
    rec.proto = ipv4_protocol(p.outer);
    rec.tos = outer_tos(p.outer);
    rec.prio = static_cast<uint16_t>(rec.tos >> 5);
    rec.sport = transport_sport(p.outer);
    rec.dport = transport_dport(p.outer);

    rec.l2tp_flags = load_raw16(p.l2tp);
    const uint8_t *ids = p.l2tp + ((p.flags & l2tp_flag_length) ? 4 : 2);
    rec.tunnel_id = load_raw16(ids);
    rec.session_id = load_raw16(ids + 2);
    rec.l2tp_hdr_len = p.l2tp_hdr_len;
    if (p.flags & l2tp_flag_sequence)
        printk("%s: *** WARNING: S bit is present ***\n", fn);
    if (p.flags & l2tp_flag_offset)
        printk("%s: *** WARNING: O bit is present ***\n", fn);

    std::memcpy(rec.ppp_hdr, p.ppp, p.ppp_hdr_len);
    rec.ppp_hdr_len = p.ppp_hdr_len;
}

// One section from the lookup to the registration: forwarding never sees
// an entry with a half-copied record.
VOK_FASTPATH int bind_in_section(vok_t *vi, uint32_t type, const vok_l2tp_tunnel_t &rec,
                                 const vok_conn_tuple_t &tuple, L2tpPeerReserve &peer)
{
    BhGuard bh;
    if (!vi || !vi->ipc_tbl)
        return ZUTE_ERROR;
    vok_ipc_t *e = ipc_lkup_tunnelled(vi, tuple);
    if (!e)
        return ZUTE_ERROR;
    e->l2tp_tunnel = rec;
    e->pppox_type = type;
    e->pppox_info = &e->l2tp_tunnel;
    l2tp_peer_bind(e, peer);
    if (vi->enabled && !vi->fn.pppox_ops_registered(vi, &vok_l2tp_ops))
        vi->fn.pppox_ops_register(vi, &vok_l2tp_ops);
    return 0;
}

} // namespace

VOK_FASTPATH void _vok_init_pppol2tp_tunnel(struct sk_buff *skb, vok_l2tp_tunnel_t *rec)
{
    if (!rec)
        return;
    L2tpPacket p;
    if (!l2tp_packet_read(skb, p)) {
        std::memset(rec, 0, sizeof *rec);
        return;
    }
    record_fill(skb, p, *rec);
}

VOK_FASTPATH int _vok_l2tp_bind_tunnel(vok_t *vi, uint32_t type, const vok_l2tp_tunnel_t *rec,
                                       const vok_conn_tuple_t *tuple)
{
    if (!rec || !tuple)
        return ZUTE_ERROR;
    // Memory for a peer not seen yet is obtained before the section.
    L2tpPeerReserve peer = l2tp_peer_reserve(*rec);
    const int result = bind_in_section(vi, type, *rec, *tuple, peer);
    l2tp_peer_reserve_release(peer);
    return result;
}

VOK_FASTPATH int vok_l2tp_assoc_tunnel(vok_t *vi, struct sk_buff *skb)
{
    L2tpPacket p;
    if (!l2tp_packet_read(skb, p))
        return ZUTE_ERROR;
    vok_l2tp_tunnel_t rec;
    record_fill(skb, p, rec);
    const vok_conn_tuple_t tuple{ipv4_saddr(p.inner), ipv4_daddr(p.inner), transport_sport(p.inner),
                                 transport_dport(p.inner), ipv4_protocol(p.inner)};
    _vok_l2tp_bind_tunnel(vi, VOK_PPPOX_L2TP, &rec, &tuple);
    return 0;
}

int l2tp_assoc_tunnel(vok_t *vi, struct sk_buff *skb)
{
    vok_l2tp_assoc_tunnel(vi, skb);
    return 0;
}

} // namespace vok
