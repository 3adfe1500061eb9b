// L2TP association: an outgoing L2TP data packet of the kernel's own L2TP
// code teaches the engine the session it belongs to, and binds the LAN
// connection it carries to that session.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// Reads the outgoing L2TP packet whose outer IPv4 header is at
// skb->network_header (inside the packet's data) and binds the connection
// of its inner packet.  0 for an L2TP version 2 data packet carrying PPP
// with IPv4 TCP or UDP (bound or not), -1 for anything else, including a
// packet whose headers run past its data.  The packet is only read.
int vok_l2tp_assoc_tunnel(vok_t *vi, struct sk_buff *skb);

// Fills `rec` from a packet that vok_l2tp_assoc_tunnel accepts: outer
// addresses, ports, TOS, L2TP flags and identifiers, header lengths and
// the PPP header.  A packet it does not accept leaves `rec` cleared; a
// null `rec` is ignored.
void _vok_init_pppol2tp_tunnel(struct sk_buff *skb, vok_l2tp_tunnel_t *rec);

// Stores `rec` in the connection entry that the tunnelled packet of
// `tuple` belongs to (its source as translated when the entry translates
// the source), points its pppox_info at it with tunnel type `type`, records
// the session's peer, and registers vok_l2tp_ops when the instance is
// enabled and they are not registered.  0 bound, -1 not.
int _vok_l2tp_bind_tunnel(vok_t *vi, uint32_t type, const vok_l2tp_tunnel_t *rec,
                          const vok_conn_tuple_t *tuple);

} // namespace vok
