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

// Non-zero when the frame belongs to a tunnel; *offset then holds the offset
// of the inner IPv4 header from the frame's first byte.
int vok_pppox_rcv_classify(vok_t *vi, struct sk_buff *skb, uint32_t *offset);
int vok_pptp_rcv_classify(vok_t *vi, struct sk_buff *skb, uint32_t *offset);
// Dispatch of a tunnel-bound connection's frame: 0 consumed, -1 slow path
// (frame unchanged and still at *pskb).
int vok_pppox_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry);

} // namespace vok
