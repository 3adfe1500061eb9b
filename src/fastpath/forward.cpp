// The per-frame entry.  The tests run in a fixed order, one per line; each
// refusal counts its one reason and returns at once, and nothing in the
// frame changes before the last test has passed.
//
// Every helper below is inlined into forward, so that the headers are read
// once and what they held stays in registers from the first test to the
// transmit; only the lookups, the tunnel paths, the checksum sums and the
// driver's transmit entry are calls.
#include "fastpath/forward.hpp"

#include <cstring>

#include "net/frame.hpp"
#include "fastpath/nat.hpp"
#include "fastpath/tunnel_rx.hpp"
#include "fastpath/vlan_egress.hpp"
#include "fastpath/xmit.hpp"
#include "platform/jiffies.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"
#include "pppox/dispatch.hpp"
#include "status/counters.hpp"
#include "tables/bridge_cache.hpp"
#include "tables/conn_cache.hpp"

namespace vok {

namespace {

// What the checks found out about one frame.
struct RxFrame {
    EtherView eth;
    VlanArrival arrival;
    uint32_t prio;
};

// Refusals are the exception on the path this function is laid out for;
// as a cold call they keep their code out of the way of accepted frames.
[[gnu::cold, gnu::noinline]] VOK_FASTPATH int refuse(Hit reason)
{
    hit(reason);
    return ZUTE_ERROR;
}

[[gnu::always_inline]] inline Hit ether_refusal(EtherKind kind)
{
    return kind == EtherKind::tagged_other ? Hit::ether_type_1q_unknown : Hit::ether_type_unknown;
}

// The tunnel classification answers 0 for every frame while no classifier
// is registered; the test spares the common router without tunnels a call.
[[gnu::always_inline]] inline bool tunnel_classifier_registered(const vok_t *vi)
{
    const vok_pppox_ops *ops = registered_ops(vi);
    return ops && ops->pppox_rcv_classify;
}

// A frame can only be finished for a device to send on, and, when it has
// to gain a tag, with the head room for it.  Tested before the frame
// changes; a frame that fails is refused as one whose Ethernet layer the
// fast path cannot build.
[[gnu::always_inline]] inline bool egress_is_possible(const struct sk_buff *skb,
                                                      const RxFrame &rx, const Egress &eg)
{
    const uint32_t room = vlan_egress_headroom(rx.arrival, eg.action);
    return eg.dev && (room == 0 || skb_headroom(skb) >= room);
}

[[gnu::always_inline]] inline void ether_addrs_write(uint8_t *frame, const vok_ipc_t *conn)
{
    std::memcpy(frame, conn->dhost, sizeof conn->dhost);
    std::memcpy(frame + 6, conn->shost, sizeof conn->shost);
}

[[gnu::always_inline]] inline int egress_send(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                              const Egress &eg)
{
    if (vlan_egress_needed(rx.arrival, eg.action))
        vlan_egress(vi, skb, rx.arrival, eg, rx.prio);
    hit(Hit::start_xmit);
    dev_xmit_sequence(vi, skb, eg.dev, rx.prio);
    return 0;
}

[[gnu::always_inline]] inline int forward_bridged(vok_t *vi, struct sk_buff *skb,
                                                  const RxFrame &rx, const vok_brc_t *dst)
{
    if (dst->txifp == rx.arrival.rxdev)
        return refuse(Hit::bridge_no_loopback);
    vok_brc_t *src = brc_lkup(vi, ether_src(rx.eth));
    if (!src)
        return refuse(Hit::brcp_notfound);
    const Egress eg{dst->txifp, dst->vid, dst->action};
    if (!egress_is_possible(skb, rx, eg))
        return refuse(Hit::ether_type_unknown);

    src->live = static_cast<uint32_t>(jiffies);
    return egress_send(vi, skb, rx, eg);
}

// The tunnel path sends or frees whatever buffer the reference holds when
// it returns; on ZUTE_ERROR it has left the frame as it was.
[[gnu::always_inline]] inline int forward_into_tunnel(vok_t *vi, struct sk_buff *skb,
                                                      vok_ipc_t *conn)
{
    if (!conn->pppox_info)
        return refuse(Hit::pxvalid_no_ppp);
    return vok_pppox_xmit(vi, &skb, conn);
}

[[gnu::always_inline]] inline int forward_routed(vok_t *vi, struct sk_buff *skb,
                                                 const RxFrame &rx)
{
    Ipv4View ip;
    if (!ipv4_view_read(rx.eth.frame, rx.eth.len, rx.eth.l3_offset, ip) || ipv4_version(ip) != 4)
        return refuse(Hit::unknown_ipver);
    if (ipv4_is_fragment(ip))
        return refuse(Hit::ip_frag);
    if (ipv4_dst_is_multicast(ip))
        return refuse(Hit::ip_mcast);
    if (!transport_fits(ip))
        return refuse(Hit::unknown_trans_protocol);
    if (tcp_has_control_flags(ip))
        return refuse(Hit::tcp_rsvd_flags);
    vok_ipc_t *conn = ipc_lkup(vi, ipv4_saddr(ip), ipv4_daddr(ip), ipv4_protocol(ip),
                               transport_sport(ip), transport_dport(ip));
    if (!conn)
        return refuse(Hit::ipcp_not_found);
    if (conn->pppox_valid)
        return forward_into_tunnel(vi, skb, conn);
    const Egress eg{conn->txif, conn->vid, conn->action};
    if (!egress_is_possible(skb, rx, eg))
        return refuse(Hit::ether_type_unknown);

    nat_translate(ip.iph, ip.th, ipv4_protocol(ip), conn);
    ether_addrs_write(rx.eth.frame, conn);
    conn_stamp(conn, static_cast<uint32_t>(jiffies));
    return egress_send(vi, skb, rx, eg);
}

} // namespace

VOK_FASTPATH int forward(vok_t *vi, struct sk_buff *skb, struct net_device *rxdev)
{
    if (!skb)
        return ZUTE_BADARG;
    hit(Hit::enter);
    if (skb_is_skip_marked(skb))
        return refuse(Hit::skipvok);
    uint32_t inner_offset = 0;
    if (tunnel_classifier_registered(vi) && vok_pppox_rcv_classify(vi, skb, &inner_offset)) {
        hit(Hit::pppox_forward);
        return vok_pppox_forward(vi, skb, inner_offset);
    }
    RxFrame rx;
    const EtherKind kind = ether_view_read(skb->data, skb_headlen(skb), rx.eth);
    if (kind != EtherKind::ipv4)
        return refuse(ether_refusal(kind));
    rx.prio = ether_rx_priority(rx.eth);
    rx.arrival = VlanArrival{rxdev, rx.eth.tagged, rx.eth.vid};
    if (ether_dst_is_group(rx.eth))
        return refuse(Hit::ether_mcast);
    if (const vok_brc_t *dst = brc_lkup(vi, ether_dst(rx.eth)))
        return forward_bridged(vi, skb, rx, dst);
    return forward_routed(vi, skb, rx);
}

} // namespace vok
