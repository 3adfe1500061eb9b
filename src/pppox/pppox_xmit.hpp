// Transmit of a tunnel-bound connection's frame: validate with the
// registered operations, translate, encapsulate, send.  One algorithm for
// the three tunnel types.  0: consumed (sent, or discarded after a failed
// encapsulation); ZUTE_ERROR: slow path, frame unchanged.  A LAN packet
// behind an IPv4 type that is not IPv4 version 4 with a whole TCP or UDP
// header is refused like another protocol, as one the translation cannot
// handle ("nat action fails"), after validation.
#pragma once

#include "vok/vok.h"

namespace vok {

int vok_pppoe_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry);
int vok_l2tp_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry);
int vok_pptp_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry);

} // namespace vok
