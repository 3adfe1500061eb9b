// The module's L2TP operations: receive classification of tunnelled frames,
// and validation and encapsulation of LAN frames of bound connections.
#include "pppox/l2tp_ops.hpp"

#include <cstring>

#include "net/checksum_update.hpp"
#include "net/frame.hpp"
#include "platform/bh_guard.hpp"
#include "platform/byteorder.hpp"
#include "platform/checksum.h"
#include "platform/ip.h"
#include "platform/log.h"
#include "platform/netdevice.h"
#include "platform/route.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"
#include "pppox/l2tp_peers.hpp"

namespace vok {

vok_pppox_ops vok_l2tp_ops = {_rcv_classify, _xmit_validate, _xmit_encapsulate, nullptr};

namespace {

constexpr uint32_t ipv4_hdr_len = 20;
constexpr uint32_t udp_hdr_len = 8;
constexpr uint8_t ppp_ipv4_hdr[4] = {0xff, 0x03, 0x00, 0x21};

// ---- session record and route --------------------------------------------

VOK_FASTPATH uint16_t record_flags(const vok_l2tp_tunnel_t &t) { return ntoh16(t.l2tp_flags); }

// A record as the association builds it: a version 2 data session whose
// header length agrees with its flags, a PPP header of 1, 2 or 4 octets,
// carried in UDP.  Anything else cannot be encapsulated safely.
VOK_FASTPATH bool record_is_sound(const vok_l2tp_tunnel_t &t)
{
    const uint16_t flags = record_flags(t);
    return l2tp_is_v2_data(flags) && t.l2tp_hdr_len == l2tp_header_len(flags) &&
           (t.ppp_hdr_len == 1 || t.ppp_hdr_len == 2 || t.ppp_hdr_len == 4) &&
           t.proto == ipproto_udp;
}

// The route to the session's peer, held for the lifetime of this object
// only: every return path of its user gives it back.
class HeldRoute {
public:
    explicit HeldRoute(const vok_l2tp_tunnel_t &t)
    {
        rt_key key{};
        key.daddr = t.daddr;
        key.saddr = t.saddr;
        key.tos = t.tos;
        key.proto = t.proto;
        key.sport = t.sport;
        key.dport = t.dport;
        if (ip_route_output_key(&rt_, &key) != 0)
            rt_ = nullptr;
    }
    ~HeldRoute() { ip_rt_put(rt_); }
    HeldRoute(const HeldRoute &) = delete;
    HeldRoute &operator=(const HeldRoute &) = delete;

    // A route whose device can carry the frame: a VLAN device must have a
    // real device underneath.
    bool usable() const
    {
        return rt_ && rt_->dev && (!is_vlan_dev(rt_->dev) || egress_of_vlan() != nullptr);
    }
    const rtable *operator->() const { return rt_; }
    rtable *get() const { return rt_; }

    uint32_t ether_len() const
    {
        return is_vlan_dev(rt_->dev) ? eth_hdr_len + vlan_tag_len : eth_hdr_len;
    }
    struct net_device *egress() const
    {
        return is_vlan_dev(rt_->dev) ? egress_of_vlan() : rt_->dev;
    }

private:
    struct net_device *egress_of_vlan() const
    {
        const struct vlan_dev_info *v = vlan_dev_info(rt_->dev);
        return v ? v->real_dev : nullptr;
    }

    rtable *rt_ = nullptr;
};

// Octets of tunnel headers behind the outer Ethernet header.
VOK_FASTPATH uint32_t tunnel_hdrs_len(const vok_l2tp_tunnel_t &t)
{
    return t.ppp_hdr_len + t.l2tp_hdr_len + ipv4_hdr_len + udp_hdr_len;
}

// Total length of the outer IPv4 packet that the frame becomes.  Summed in
// 32 bits, so that a frame too long for the 16-bit length fields is seen
// instead of wrapping round to a small length.
VOK_FASTPATH uint32_t tunnel_ip_len(const struct sk_buff *skb, const vok_l2tp_tunnel_t &t,
                                    const vok_pppox_xmit_info &xi)
{
    return tunnel_hdrs_len(t) + (skb->len - xi.l2_hdr_len);
}

constexpr uint32_t ipv4_len_max = 0xffff;

// The LAN Ethernet header is replaced by the tunnel's: the packet grows at
// its front by the difference, which must be head room.
VOK_FASTPATH bool has_room_for_tunnel(const struct sk_buff *skb, const vok_l2tp_tunnel_t &t,
                                      const vok_pppox_xmit_info &xi, const HeldRoute &route)
{
    const uint32_t front = tunnel_hdrs_len(t) + route.ether_len();
    const uint32_t needed = front > xi.l2_hdr_len ? front - xi.l2_hdr_len : 0;
    return skb_headroom(skb) >= needed;
}

VOK_FASTPATH bool xmit_args_are_sound(const void *info, struct sk_buff **pskb,
                                      const vok_pppox_xmit_info *xi)
{
    return info && pskb && *pskb && xi && (*pskb)->len >= xi->l2_hdr_len &&
           record_is_sound(*static_cast<const vok_l2tp_tunnel_t *>(info));
}

// ---- building the tunnel headers -----------------------------------------

// Flags, Length (L bit), Tunnel ID, Session ID, then zeroed Ns and Nr (S
// bit) and an Offset Size of 2 followed by two zero pad octets (O bit), so
// that a decoder finds the PPP header right behind.  `msg_len` is the whole
// L2TP message.
VOK_FASTPATH void l2tp_header_write(uint8_t *h, const vok_l2tp_tunnel_t &t, uint32_t msg_len)
{
    const uint16_t flags = record_flags(t);
    std::memset(h, 0, t.l2tp_hdr_len);
    store_raw16(h, t.l2tp_flags);
    uint8_t *ids = h + 2;
    if (flags & l2tp_flag_length) {
        store_be16(h + 2, static_cast<uint16_t>(msg_len));
        ids = h + 4;
    }
    store_raw16(ids, t.tunnel_id);
    store_raw16(ids + 2, t.session_id);
    uint8_t *rest = ids + 4;
    if (flags & l2tp_flag_sequence)
        rest += 4;
    if (flags & l2tp_flag_offset)
        store_be16(rest, 2);
}

VOK_FASTPATH void udp_header_write(uint8_t *udp, const vok_l2tp_tunnel_t &t, uint32_t udp_len)
{
    store_raw16(udp, t.sport);
    store_raw16(udp + 2, t.dport);
    store_be16(udp + 4, static_cast<uint16_t>(udp_len));
    store_raw16(udp + 6, 0);
}

VOK_FASTPATH void ipv4_header_write(uint8_t *iph, const vok_l2tp_tunnel_t &t, HeldRoute &route,
                                    uint32_t total_len)
{
    iph[0] = 0x45;
    iph[1] = t.tos;
    store_be16(iph + 2, static_cast<uint16_t>(total_len));
    store_raw16(iph + 4, 0);
    store_raw16(iph + 6, 0);
    iph[8] = static_cast<uint8_t>(route->hoplimit);
    iph[9] = t.proto;
    store_raw16(iph + 10, 0);
    store_raw32(iph + 12, route->rt_src);
    store_raw32(iph + 16, route->rt_dst);
    __ip_select_ident(iph, route.get(), 0);
}

// The UDP checksum with the pseudo-header of the addresses that the IPv4
// header in front carries: those are the ones the peer checks against.
VOK_FASTPATH void udp_checksum_write(const struct sk_buff *skb, const uint8_t *iph, uint8_t *udp,
                                     uint32_t udp_len)
{
    uint8_t pseudo[12];
    std::memcpy(pseudo, iph + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = iph[9];
    store_be16(pseudo + 10, static_cast<uint16_t>(udp_len));
    const int udp_offset = static_cast<int>(udp - skb->data);
    uint32_t sum = skb_checksum(skb, udp_offset, static_cast<int>(udp_len), 0);
    sum = csum_partial(pseudo, sizeof pseudo, sum);
    store_raw16(udp + 6, udp_checksum_on_wire(csum_fold(sum)));
}

VOK_FASTPATH void ether_header_write(uint8_t *eth, const HeldRoute &route, uint16_t prio)
{
    std::memcpy(eth, route->neigh_ha, ETH_ALEN);
    std::memcpy(eth + ETH_ALEN, route->dev->dev_addr, ETH_ALEN);
    if (is_vlan_dev(route->dev)) {
        const uint16_t vid = vlan_dev_info(route->dev)->vlan_id & 0x0fffu;
        store_be16(eth + 12, ethertype_8021q);
        store_be16(eth + 14, vlan_tci(prio & 0x7u, vid));
        store_be16(eth + 16, ethertype_ipv4);
    } else {
        store_be16(eth + 12, ethertype_ipv4);
    }
}

} // namespace

// ---- the operations ------------------------------------------------------

VOK_FASTPATH int _rcv_classify(const uint8_t *frame, uint32_t len, uint32_t *offset)
{
    // The readers take writable pointers for the frame paths that go on to
    // change a frame; nothing is written here.
    uint8_t *f = const_cast<uint8_t *>(frame);
    EtherView eth;
    if (!frame || !offset || ether_view_read(f, len, eth) != EtherKind::ipv4)
        return 0;
    Ipv4View ip;
    if (!ipv4_view_read(f, len, eth.l3_offset, ip) || ipv4_version(ip) != 4)
        return 0;
    // A fragment's payload is not a whole tunnel message: reassembly is the
    // slow path's.
    if (ipv4_is_fragment(ip) || ipv4_protocol(ip) != ipproto_udp || !transport_fits(ip))
        return 0;
    if (load_be16(ip.th + 2) != l2tp_udp_port && load_be16(ip.th) != l2tp_udp_port)
        return 0;

    const uint32_t l2tp_off = static_cast<uint32_t>(ip.th - frame) + udp_hdr_len;
    if (len - l2tp_off < 2)
        return 0;
    const uint16_t flags = load_be16(frame + l2tp_off);
    if (!l2tp_is_v2_data(flags))
        return 0;
    if (flags & l2tp_flag_length) {
        if (len - l2tp_off < 4 || l2tp_off + load_be16(frame + l2tp_off + 2) != len)
            return 0;
    }
    const uint32_t ppp_off = l2tp_off + l2tp_header_len(flags);
    if (ppp_off > len || len - ppp_off < sizeof ppp_ipv4_hdr ||
        std::memcmp(frame + ppp_off, ppp_ipv4_hdr, sizeof ppp_ipv4_hdr) != 0)
        return 0;
    if (!l2tp_peer_is_bound(ipv4_saddr(ip), ipv4_daddr(ip), transport_sport(ip), transport_dport(ip)))
        return 0;
    *offset = ppp_off + sizeof ppp_ipv4_hdr;
    return 1;
}

// Only a missing route and an oversized packet are reported here; the
// other refusals (an unsound record, a session with sequence numbers, too
// little head room) leave it to the caller's slow-path message, and the
// association has already warned of the S bit.
VOK_FASTPATH int _xmit_validate(void *info, struct sk_buff **pskb, vok_pppox_xmit_info *xi)
{
    static const char fn[] = "_xmit_validate";
    if (!xmit_args_are_sound(info, pskb, xi))
        return 0;
    const auto &t = *static_cast<const vok_l2tp_tunnel_t *>(info);
    // Ns and Nr are the slow path's to count: frames sent with zeros would
    // be dropped by a peer that enforces sequencing.
    if (record_flags(t) & l2tp_flag_sequence)
        return 0;
    HeldRoute route(t);
    if (!route.usable()) {
        printk("%s: *** ip_route_output_key failed \n", fn);
        return 0;
    }
    const struct sk_buff *skb = *pskb;
    const uint32_t tunnel_len = tunnel_ip_len(skb, t, *xi);
    const unsigned mtu = route->dev->mtu;
    if (mtu < tunnel_len || tunnel_len > ipv4_len_max) {
        printk("%s: *** l2tp pkt len bigger then tunnel network MTU (%d:%d:%d)\n", fn,
               static_cast<int>(skb->len), static_cast<int>(tunnel_len), static_cast<int>(mtu));
        return 0;
    }
    // Known here, so that the frame takes the slow path unchanged instead of
    // being discarded after its translation.
    return has_room_for_tunnel(skb, t, *xi, route) ? 1 : 0;
}

// Fails without a message, the packet untouched, on an unsound record, a
// frame too long for the IPv4 length field or too little head room; the
// caller reports the discarded frame.
VOK_FASTPATH int _xmit_encapsulate(void *info, struct sk_buff **pskb, struct net_device **dev,
                                   vok_pppox_xmit_info *xi)
{
    static const char fn[] = "_xmit_encapsulate";
    if (!dev || !xmit_args_are_sound(info, pskb, xi))
        return 0;
    const auto &t = *static_cast<const vok_l2tp_tunnel_t *>(info);
    HeldRoute route(t);
    if (!route.usable()) {
        printk("%s: *** ip_route_output_key failed \n", fn);
        return 0;
    }
    struct sk_buff *skb = *pskb;
    if (tunnel_ip_len(skb, t, *xi) > ipv4_len_max || !has_room_for_tunnel(skb, t, *xi, route))
        return 0;
    const uint16_t flags = record_flags(t);
    if (flags & l2tp_flag_sequence)
        printk("%s\t*** WARNING: S bit is present ***\n", fn);
    if (flags & l2tp_flag_offset)
        printk("%s\t*** WARNING: O bit is present ***\n", fn);

    skb_pull(skb, xi->l2_hdr_len);
    std::memcpy(skb_push(skb, t.ppp_hdr_len), t.ppp_hdr, t.ppp_hdr_len);
    uint8_t *l2tp = skb_push(skb, t.l2tp_hdr_len);
    l2tp_header_write(l2tp, t, skb->len);
    uint8_t *udp = skb_push(skb, udp_hdr_len);
    const uint32_t udp_len = skb->len;
    udp_header_write(udp, t, udp_len);
    uint8_t *iph = skb_push(skb, ipv4_hdr_len);
    ipv4_header_write(iph, t, route, skb->len);
    udp_checksum_write(skb, iph, udp, udp_len);
    ip_send_check(iph);
    ether_header_write(skb_push(skb, route.ether_len()), route, xi->prio);

    *dev = route.egress();
    return 1;
}

} // namespace vok
