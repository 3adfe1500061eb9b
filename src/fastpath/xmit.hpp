// The one transmit sequence, shared by the routed, bridged and tunnel paths.
#pragma once

#include <cstdint>

#include "fastpath/frame_ops.hpp"
#include "platform/atomic.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "vok/vok.h"

namespace vok {

// Packets that vok_dev_xmit freed because no driver took them, since load.
uint32_t vok_dev_xmit_drops();

// The two ways the sequence ends with the packet in its own hands: the
// last reference is its own (the OS layer takes the packet and frees it),
// or no driver took the packet (freed the same way and counted).
void xmit_release(vok_t *vi, struct sk_buff *skb);
void xmit_drop(vok_t *vi, struct sk_buff *skb);

// The body of vok_dev_xmit, for the per-frame paths that call it inline.
[[gnu::always_inline]] inline void dev_xmit_sequence(vok_t *vi, struct sk_buff *skb,
                                                     struct net_device *dev, uint32_t prio)
{
    if (!dev || !dev->hard_start_xmit) {
        xmit_drop(vi, skb);
        return;
    }
    skb->priority = prio;
    skb->dev = dev;
    skb_reset_mac_header(skb);

    // While this reference is held, a free by the driver only drops its own.
    atomic_inc(&skb->users);
    if (dev->hard_start_xmit(skb, dev) == NETDEV_TX_BUSY) {
        // Busy means the driver did not take the packet: nobody else will
        // free it, whatever its user count says.
        xmit_drop(vi, skb);
        return;
    }
    // One atomic step: a completion that drops the driver's reference can
    // come before it (we then see 1 and free) or after it (the driver's
    // reference is then the last one), never between a test and a decrement.
    if (!atomic_add_unless(&skb->users, -1, 1))
        xmit_release(vi, skb);
}

} // namespace vok
