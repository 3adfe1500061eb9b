// Transmit into a tunnel: one algorithm for PPPoE, L2TP and PPTP, which
// differ only in their names and messages and in whose tunnel operations
// they accept.
#include "pppox/pppox_xmit.hpp"

#include "fastpath/frame_ops.hpp"
#include "net/frame.hpp"
#include "platform/log.h"
#include "platform/osl.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"
#include "pppox/l2tp_ops.hpp"
#include "pppox/tunnel_ops.hpp"

namespace vok {

namespace {

struct TunnelXmit {
    const char *name;           // reported in every message but the two "BAD" ones
    const char *validate_name;  // reported in the two "BAD" messages
    const char *slow_path_text; // the slow-path message, behind "name: "
    bool takes_l2tp_ops;        // the module's own L2TP operations, or a tunnel module's
};

constexpr TunnelXmit pppoe_xmit{"vok_pppoe_xmit", "_vok_pppoe_xmit_validate",
                                "_vok_pppoe_xmit_validate faild, go to slow path", false};
constexpr TunnelXmit l2tp_xmit{"vok_l2tp_xmit", "_vok_l2tp_xmit_validate",
                               "pass this pkt to slow path", true};
constexpr TunnelXmit pptp_xmit{"vok_pptp_xmit", "_vok_pptp_xmit_validate", "go to slow path", false};

// The registered operations fit the tunnel type.  The L2TP association
// registers vok_l2tp_ops over any other module's operations while entries
// of that module still hold its own pppox_info objects; handing one of
// those to the other kind's members would misread it.
VOK_FASTPATH bool ops_fit(const TunnelXmit &t, const vok_pppox_ops *ops)
{
    return (ops == &vok_l2tp_ops) == t.takes_l2tp_ops;
}

VOK_FASTPATH int slow_path(const TunnelXmit &t)
{
    printk("%s: %s\n", t.name, t.slow_path_text);
    return ZUTE_ERROR;
}

// The LAN frame's Ethernet header: one optional 802.1Q tag, IPv4 behind
// it.  Fills the transmit information and the view of the header (which
// the tunnel's validation leaves where it is); 0 when the frame may go on,
// else the result to return.
VOK_FASTPATH int lan_frame_read(const TunnelXmit &t, struct sk_buff *skb, vok_pppox_xmit_info &xi,
                                EtherView &eth)
{
    switch (ether_view_read(skb->data, skb_headlen(skb), eth)) {
    case EtherKind::ipv4:
        break;
    case EtherKind::tagged_other:
        return ZUTE_ERROR;
    case EtherKind::other:
    default:
        printk("%s: *** (ZUTE_ERROR). Invalid Ethernet or Vlan type\n", t.name);
        return ZUTE_ERROR;
    }
    xi.ether_type = ethertype_ipv4;
    xi.l2_hdr_len = eth.l3_offset;
    xi.prio = static_cast<uint16_t>(ether_rx_priority(eth));
    return 0;
}

// The connection's translation of the IPv4 packet behind the Ethernet
// header.  A packet that is not IPv4, or whose TCP or UDP header the frame
// cuts short, cannot be translated any more than another protocol can:
// false, nothing changed.
VOK_FASTPATH bool inner_translated(struct sk_buff *skb, const EtherView &eth, const vok_ipc_t *entry)
{
    Ipv4View ip;
    return ipv4_view_read(skb->data, eth.len, eth.l3_offset, ip) && ipv4_version(ip) == 4 &&
           transport_fits(ip) && vok_nat_action(ip.iph, entry) != 0;
}

VOK_FASTPATH bool validated(const TunnelXmit &t, vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry,
                            vok_pppox_xmit_info &xi)
{
    const vok_pppox_ops *ops = registered_ops(vi);
    if (!ops) {
        printk("%s: *** BAD vok_pppox_ops. px_ops=NULL\n", t.validate_name);
        return false;
    }
    if (!ops->pppox_xmit_validate) {
        printk("%s: *** BAD vok_pppox_ops. pppox_xmit_validate=NULL\n", t.validate_name);
        return false;
    }
    return ops_fit(t, ops) && ops->pppox_xmit_validate(entry->pppox_info, pskb, &xi) != 0;
}

// The frame is translated already: it cannot go back to the slow path.
VOK_FASTPATH bool encapsulated(const TunnelXmit &t, vok_t *vi, struct sk_buff **pskb,
                               vok_ipc_t *entry, vok_pppox_xmit_info &xi, struct net_device **dev)
{
    const vok_pppox_ops *ops = registered_ops(vi);
    return ops && ops_fit(t, ops) && ops->pppox_xmit_encapsulate &&
           ops->pppox_xmit_encapsulate(entry->pppox_info, pskb, dev, &xi) != 0 && *dev;
}

VOK_FASTPATH int tunnel_xmit(const TunnelXmit &t, vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry)
{
    if (!vi || !pskb || !*pskb || !entry || !entry->pppox_info) {
        printk("%s: *** Exit (ZUTE_ERROR). invalid arg *** \n", t.name);
        return ZUTE_ERROR;
    }
    vok_pppox_xmit_info xi{};
    EtherView eth;
    if (int rc = lan_frame_read(t, *pskb, xi, eth))
        return rc;
    if (!validated(t, vi, pskb, entry, xi))
        return slow_path(t);
    if (!inner_translated(*pskb, eth, entry)) {
        printk("%s: *** nat action fails\n", t.name);
        return ZUTE_ERROR;
    }
    struct net_device *dev = nullptr;
    if (!encapsulated(t, vi, pskb, entry, xi, &dev)) {
        printk("%s: *** discarding the packet\n", t.name);
        osl_pktfree(vi->osh, *pskb, 1);
        return 0;
    }
    vok_dev_xmit(vi, *pskb, dev, xi.prio);
    entry->towan++;
    return 0;
}

} // namespace

VOK_FASTPATH int vok_pppoe_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry)
{
    return tunnel_xmit(pppoe_xmit, vi, pskb, entry);
}

VOK_FASTPATH int vok_l2tp_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry)
{
    return tunnel_xmit(l2tp_xmit, vi, pskb, entry);
}

VOK_FASTPATH int vok_pptp_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry)
{
    return tunnel_xmit(pptp_xmit, vi, pskb, entry);
}

} // namespace vok
