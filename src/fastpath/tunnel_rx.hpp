// Tunnel-receive fast path: a frame claimed by the tunnel classification is
// checked, translated, stripped of its outer headers, given a new Ethernet
// header and sent.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// `offset` is the offset of the inner IPv4 header from the frame's first
// byte, as the tunnel classification reported it.  0 when consumed (sent,
// counted in the entry's tolan and in px_xmited); ZUTE_ERROR when refused,
// with bytes, length and data pointer as they came.  Refusals and their
// counters: inner header past the frame or not version 4
// (px_ipver_unknown); inner fragment (none); multicast destination
// (px_ip_mcast); neither TCP nor UDP, or its header cut short
// (px_unknown_transproto); TCP FIN, SYN or RST (px_tcp_rxvd_flags); no
// connection entry (px_ipcp_notfound); an entry without egress device, or
// too little room in front of the inner packet for the new Ethernet
// header (none).
int vok_pppox_forward(vok_t *vi, struct sk_buff *skb, uint32_t offset);

} // namespace vok
