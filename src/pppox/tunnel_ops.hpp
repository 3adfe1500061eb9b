// Tunnel operations: the single registration cell, the two receive
// classification entry points, the transmit dispatch, and the binding of
// connection entries to tunnels.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// The module's single ops cell; every instance's px_ops_holder points here
// once the first client has attached.
extern vok_pppox_ops *px_ops;

// The registered operations as seen through an instance.  An instance
// without a holder (the kernel instance before the first client) sees
// nothing registered.
inline vok_pppox_ops *registered_ops(const vok_t *vi)
{
    return (vi && vi->px_ops_holder) ? *vi->px_ops_holder : nullptr;
}

int pppox_ops_register(vok_t *vi, vok_pppox_ops *ops);
int pppox_ops_unregister(vok_t *vi);
int pppox_ops_registered(vok_t *vi, vok_pppox_ops *ops);
int pppox_assoc(vok_t *vi, uint32_t type, void *info, const vok_conn_tuple_t *tuple);
int vok_pppox_disassoc_tunnel(vok_t *vi, void *info);
int l2tp_assoc_tunnel(vok_t *vi, struct sk_buff *skb);

// The registered classifier's answer for the whole frame, the cell preset
// to 0: non-zero when the frame belongs to a tunnel, *offset then holding
// the offset of the inner IPv4 header from the frame's first byte.  0 with
// the cell untouched when nothing (or no classifier) is registered, and
// for a missing packet or cell or a frame not wholly in the linear part.
int vok_pppox_rcv_classify(vok_t *vi, struct sk_buff *skb, uint32_t *offset);
// For a PPTP receive path outside the engine: the classifier is shown the
// IPv4 packet behind an Ethernet header (one optional 802.1Q tag), the cell
// preset to that header's length (14 or 18).  0 with the cell untouched
// for any other frame and in the cases above; 0 with the header length in
// the cell when no classifier is registered.
int vok_pptp_rcv_classify(vok_t *vi, struct sk_buff *skb, uint32_t *offset);
// Dispatch of a tunnel-bound connection's frame: 0 consumed, -1 slow path
// (frame unchanged and still at *pskb).
int vok_pppox_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry);

} // namespace vok
