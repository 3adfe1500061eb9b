// What the fast path calls in the tunnel code: the registered operations,
// the receive classification and the transmit dispatch.  The fast path
// reaches the tunnel code through this header alone.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// The registered operations as seen through an instance.  An instance
// without a holder (the kernel instance before the first client) sees
// nothing registered.
[[gnu::always_inline]] inline vok_pppox_ops *registered_ops(const vok_t *vi)
{
    return (vi && vi->px_ops_holder) ? *vi->px_ops_holder : nullptr;
}

// The registered classifier's answer for the whole frame, the cell preset
// to 0: non-zero when the frame belongs to a tunnel, *offset then holding
// the offset of the inner IPv4 header from the frame's first byte.  0 with
// the cell untouched when nothing (or no classifier) is registered, and
// for a missing packet or cell or a frame not wholly in the linear part.
int vok_pppox_rcv_classify(vok_t *vi, struct sk_buff *skb, uint32_t *offset);

// Dispatch of a tunnel-bound connection's frame: 0 consumed, -1 slow path
// (frame unchanged and still at *pskb).
int vok_pppox_xmit(vok_t *vi, struct sk_buff **pskb, vok_ipc_t *entry);

} // namespace vok
