// Tunnel operations: the single registration cell, the two receive
// classification entry points, the transmit dispatch, and the binding of
// connection entries to tunnels.
#pragma once

#include <cstdint>

#include "pppox/dispatch.hpp"
#include "vok/vok.h"

namespace vok {

// The module's single ops cell; every instance's px_ops_holder points here
// once the first client has attached.
extern vok_pppox_ops *px_ops;

int pppox_ops_register(vok_t *vi, vok_pppox_ops *ops);
int pppox_ops_unregister(vok_t *vi);
int pppox_ops_registered(vok_t *vi, vok_pppox_ops *ops);
int pppox_assoc(vok_t *vi, uint32_t type, void *info, const vok_conn_tuple_t *tuple);
int vok_pppox_disassoc_tunnel(vok_t *vi, void *info);
int l2tp_assoc_tunnel(vok_t *vi, struct sk_buff *skb);

// For a PPTP receive path outside the engine: the classifier is shown the
// IPv4 packet behind an Ethernet header (one optional 802.1Q tag), the cell
// preset to that header's length (14 or 18).  0 with the cell untouched
// for any other frame and in the cases above; 0 with the header length in
// the cell when no classifier is registered.
int vok_pptp_rcv_classify(vok_t *vi, struct sk_buff *skb, uint32_t *offset);

} // namespace vok
