// Registration of tunnel operations, receive classification, transmit
// dispatch and the binding of connection entries to tunnels.
#include "pppox/tunnel_ops.hpp"

#include "net/frame.hpp"
#include "platform/bh_guard.hpp"
#include "platform/log.h"
#include "platform/module.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"
#include "pppox/pppox_xmit.hpp"
#include "status/counters.hpp"
#include "tables/conn_cache.hpp"

namespace vok {

// Connects the forwarding path to whichever tunnel module has registered its operations.
// Registration writes through the instance's holder pointer, and both classifiers read the
// operations back for each frame. On transmit, the type stored in a connection entry by the
// association selects the transmitter, which in turn uses the entry's pppox_info.
MODULE_STATE vok_pppox_ops *px_ops;

namespace {

struct TunnelKind {
    int (*xmit)(vok_t *, struct sk_buff **, vok_ipc_t *);
    Hit sent;
    Hit failed;
};

// Indexed directly by pppox_type, so the order of the rows must match the numbering of the types.
constexpr TunnelKind tunnel_kinds[] = {
    {vok_pppoe_xmit, Hit::px_pppoe_xmited, Hit::px_pppoe_fail},
    {vok_l2tp_xmit, Hit::px_l2tp_xmited, Hit::px_l2tp_fail},
    {vok_pptp_xmit, Hit::px_pptp_xmited, Hit::px_pptp_fail},
};

// A classifier reads the frame in place: a frame that is not wholly in the
// buffer's linear part is not shown to it (and takes the normal path).
VOK_FASTPATH bool frame_is_classifiable(const struct sk_buff *skb, const uint32_t *offset)
{
    // A non-zero data_len means part of the packet lies outside the linear part, where reading
    // skb->len bytes from skb->data would run past it.
    return skb && offset && skb->data_len == 0;
}

} // namespace

// The result is 0 whether or not anything was stored; pppox_ops_registered tells whether the
// operations are in place.
int pppox_ops_register(vok_t *vi, vok_pppox_ops *ops)
{
    if (ops && vi && vi->px_ops_holder)
        *vi->px_ops_holder = ops;
    return 0;
}

int pppox_ops_unregister(vok_t *vi)
{
    if (vi && vi->px_ops_holder)
        *vi->px_ops_holder = nullptr;
    return 0;
}

int pppox_ops_registered(vok_t *vi, vok_pppox_ops *ops)
{
    return registered_ops(vi) == ops ? 1 : 0;
}

int pppox_assoc(vok_t *vi, uint32_t type, void *info, const vok_conn_tuple_t *tuple)
{
    if (!tuple)
        return ZUTE_ERROR;
    BhGuard bh;
    vok_ipc_t *e = ipc_lkup(vi, tuple->sip, tuple->dip, tuple->proto, tuple->sp, tuple->dp);
    if (!e)
        return ZUTE_ERROR;
    // The entry keeps the pointer itself, so the object behind it must stay valid until the tunnel
    // is disassociated or the entry is gone.
    e->pppox_info = info;
    e->pppox_type = type;
    return 0;
}

int vok_pppox_disassoc_tunnel(vok_t *vi, void *info)
{
    static const char fn[] = "_vok_pppox_disassoc_tunnel";
    if (!info) {
        printk("%s: exit: *** Error *** invalid context pointer\n", fn);
        return ZUTE_ERROR;
    }
    if (!vi || !vi->ipc_tbl) {
        printk("%s: exit:  *** Error *** invalid IP cache pointer\n", fn);
        return ZUTE_ERROR;
    }
    BhGuard bh;
    ipc_for_each(vi->ipc_tbl, [info](vok_ipc_t &e) {
        if (e.pppox_info == info)
            e.pppox_info = nullptr;
        // True continues the walk: several connections may share one tunnel, and each of them has
        // to lose the pointer. The type stays, but tunnel_xmit refuses an entry whose pppox_info
        // is null.
        return true;
    });
    return 0;
}

VOK_FASTPATH int vok_pppox_rcv_classify(vok_t *vi, struct sk_buff *skb, uint32_t *offset)
{
    vok_pppox_ops *ops = registered_ops(vi);
    if (!ops || !ops->pppox_rcv_classify || !frame_is_classifiable(skb, offset))
        return 0;
    *offset = 0;
    return ops->pppox_rcv_classify(skb->data, skb->len, offset);
}

VOK_FASTPATH int vok_pptp_rcv_classify(vok_t *vi, struct sk_buff *skb, uint32_t *offset)
{
    EtherView eth;
    if (!frame_is_classifiable(skb, offset) ||
        ether_view_read(skb->data, skb->len, eth) != EtherKind::ipv4)
        return 0;
    *offset = eth.l3_offset;
    vok_pppox_ops *ops = registered_ops(vi);
    if (!ops || !ops->pppox_rcv_classify)
        return 0;
    // The classifier sees the packet without its Ethernet header: a tagged frame of 118 bytes is
    // passed as 100 bytes starting at offset 18.
    return ops->pppox_rcv_classify(skb->data + eth.l3_offset, skb->len - eth.l3_offset, offset);
}

VOK_FASTPATH int vok_pppox_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry)
{
    if (!entry)
        return ZUTE_ERROR;
    // Guards the table index: with three rows, types 0 to 2 pass and 3 is counted as unknown.
    if (entry->pppox_type >= sizeof tunnel_kinds / sizeof tunnel_kinds[0]) {
        hit(Hit::px_unknown_proto);
        return ZUTE_ERROR;
    }
    const TunnelKind &kind = tunnel_kinds[entry->pppox_type];
    int rc = kind.xmit(vi, pskb, entry);
    // A result of 0 means the frame was consumed, so one discarded after a failed encapsulation
    // also counts under `sent`.
    hit(rc == 0 ? kind.sent : kind.failed);
    return rc;
}

} // namespace vok
